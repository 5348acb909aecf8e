/*
 * ovra.h - the camera's NPU inference engine.
 *
 * Declares the image descriptor and the normalised box shared by every vision task; the
 * engine's entry points, task codes and records join it as they are built.
 */
#ifndef OVRA_H
#define OVRA_H

#include <stdint.h>

#include <ovra/export.h>

OVRA_BEGIN_DECLS

/*
 * An image view: 4 bytes per pixel in the order R, G, B, A. Pixel (x, y) starts at
 * data + y * stride + x * 4; stride is at least width * 4. The view never owns its pixels.
 */
typedef struct ovra_img {
    uint8_t *data;   /* first byte of the top-left pixel */
    uint32_t stride; /* bytes from one row to the next */
    uint32_t width;  /* pixels per row */
    uint32_t height; /* rows */
} ovra_img;

/* A box normalised to its image: 0 is the left (top) edge, 1 the right (bottom) edge. */
typedef struct ovra_bbox {
    float xmin;
    float ymin;
    float xmax;
    float ymax;
} ovra_bbox;

OVRA_END_DECLS

#endif /* OVRA_H */
