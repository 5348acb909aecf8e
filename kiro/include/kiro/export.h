/*
 * kiro/export.h - symbol export and C linkage macros of libkiro.
 *
 * libkiro is built with hidden visibility; only declarations marked KIRO_API are part of
 * the shared library's interface.
 */
#ifndef KIRO_EXPORT_H
#define KIRO_EXPORT_H

#if defined(__GNUC__)
#define KIRO_API __attribute__((visibility("default")))
#else
#define KIRO_API
#endif

#ifdef __cplusplus
#define KIRO_BEGIN_DECLS extern "C" {
#define KIRO_END_DECLS }
#else
#define KIRO_BEGIN_DECLS
#define KIRO_END_DECLS
#endif

#endif /* KIRO_EXPORT_H */
