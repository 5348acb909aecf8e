/*
 * ovra/export.h - symbol export and C linkage macros of libovra.
 *
 * libovra is built with hidden visibility; only declarations marked OVRA_API are part of
 * the shared library's interface.
 */
#ifndef OVRA_EXPORT_H
#define OVRA_EXPORT_H

#if defined(__GNUC__)
#define OVRA_API __attribute__((visibility("default")))
#else
#define OVRA_API
#endif

#ifdef __cplusplus
#define OVRA_BEGIN_DECLS extern "C" {
#define OVRA_END_DECLS }
#else
#define OVRA_BEGIN_DECLS
#define OVRA_END_DECLS
#endif

#endif /* OVRA_EXPORT_H */
