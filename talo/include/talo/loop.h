/*
 * talo/loop.h - the event loop of libtalo and its diagnostic printer.
 */
#ifndef TALO_LOOP_H
#define TALO_LOOP_H

#include <talo/export.h>

TALO_BEGIN_DECLS

/*
 * Prints "[name()]:[line]:text" to standard output, where text is format expanded with the
 * arguments and cut to 498 characters. No newline is added. Returns 0, or -1 (printing
 * nothing) when name or format is null.
 */
TALO_API int inetd_debug(const char *name, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

TALO_END_DECLS

#endif /* TALO_LOOP_H */
