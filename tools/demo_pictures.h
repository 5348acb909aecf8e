/*
 * demo_pictures.h - what the demo's steps share for their pictures: photos read from PNG or
 * JPEG files, frames in NPU memory, boxes and key points drawn, PNG files written.
 */
#ifndef TOOLS_DEMO_PICTURES_H
#define TOOLS_DEMO_PICTURES_H

#include <ovra.h>

#include <stdint.h>

/* Reads a PNG or JPEG file (by its name's ending) into a malloc'ed RGBA picture, a JPEG file
 * turned upright as its Exif orientation says: 0, or -1 with the cause printed. */
int demo_read_picture(const char *path, uint8_t **pixels, uint32_t *width, uint32_t *height);

/* A malloc'ed copy of an RGBA picture of packed rows scaled to width x height (no larger
 * than it), each pixel the mean of the pixels it covers; null when there is no memory. */
uint8_t *demo_scale_picture(const uint8_t *pixels, uint32_t src_width, uint32_t src_height,
                            uint32_t width, uint32_t height);

/* Copies an RGBA picture of packed rows into NPU memory as a frame, flushed, as the camera's
 * capture hands one over: 0, or -1 with the cause printed. ovra_free_buffer releases it. */
int demo_frame_of(const uint8_t *pixels, uint32_t width, uint32_t height, ovra_frame *frame);

/* Draws a box (normalised to the picture) two pixels wide in green, and a key point as a red
 * cross of arm size, into an RGBA picture of packed rows; whatever falls outside is left out. */
void demo_draw_box(uint8_t *pixels, uint32_t width, uint32_t height, const ovra_bbox *box);
void demo_draw_point(uint8_t *pixels, uint32_t width, uint32_t height, int x, int y, int size);

/* Writes an RGBA picture as dir/name.png, or dir/name_index.png for an index of 0 or more,
 * and prints its path: 0, or -1 with the cause printed. */
int demo_write_picture(const char *dir, const char *name, int index, const uint8_t *pixels,
                       uint32_t width, uint32_t height, uint32_t stride);

/* Makes the directory dir unless it exists: 0, or -1 with the cause printed. */
int demo_make_dir(const char *dir);

#endif /* TOOLS_DEMO_PICTURES_H */
