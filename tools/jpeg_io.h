/*
 * jpeg_io.h - reading the demo's JPEG photos, on libjpeg.
 */
#ifndef TOOLS_JPEG_IO_H
#define TOOLS_JPEG_IO_H

#include <stdint.h>

/* Reads the JPEG file at path into a malloc'ed RGBA picture (A = 255; grey files become
 * grey RGB), turned upright as the orientation of its Exif data says (a photo a phone took
 * sideways is stored sideways): 0, or -1 for a file that cannot be read or decoded, and in a
 * demo built without libjpeg. */
int jpeg_read_rgba(const char *path, uint8_t **pixels, uint32_t *width, uint32_t *height);

#endif /* TOOLS_JPEG_IO_H */
