/*
 * talo/export.h - symbol export and C linkage macros of libtalo.
 *
 * libtalo is built with hidden visibility; only declarations marked TALO_API are part of
 * the shared library's interface.
 */
#ifndef TALO_EXPORT_H
#define TALO_EXPORT_H

#if defined(__GNUC__)
#define TALO_API __attribute__((visibility("default")))
#else
#define TALO_API
#endif

#ifdef __cplusplus
#define TALO_BEGIN_DECLS extern "C" {
#define TALO_END_DECLS }
#else
#define TALO_BEGIN_DECLS
#define TALO_END_DECLS
#endif

#endif /* TALO_EXPORT_H */
