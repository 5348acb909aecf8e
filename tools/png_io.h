/*
 * png_io.h - reading and writing the demo's pictures as PNG files, on zlib.
 *
 * Only what the demo needs: 8-bit grey, RGB or RGBA pictures without interlacing are read
 * (every row filter), RGBA pictures are written. Pixels are R, G, B, A bytes in packed rows.
 */
#ifndef TOOLS_PNG_IO_H
#define TOOLS_PNG_IO_H

#include <stdint.h>

/* Reads path into a malloc'ed RGBA picture (A = 255 for RGB and grey files, grey ones as
 * grey RGB): 0, or -1 for a file that cannot be read or is not such a PNG picture. */
int png_read_rgba(const char *path, uint8_t **pixels, uint32_t *width, uint32_t *height);

/* Writes an RGBA picture whose rows are stride bytes apart: 0, or -1. */
int png_write_rgba(const char *path, const uint8_t *pixels, uint32_t width, uint32_t height,
                   uint32_t stride);

#endif /* TOOLS_PNG_IO_H */
