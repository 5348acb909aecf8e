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

/* ---- Image operations, face image quality and head pose ---------------------------------
 *
 * The operations work on memory the caller owns and keep no state between calls, except
 * the head pose model that hp_init prepares. Source and destination images of a resize or
 * of the padding must not overlap. Every result is exact: fast (SIMD) paths give the same
 * bytes as the plain algorithm on every CPU.
 */

/*
 * Bilinear resize in 7-bit fixed point. dst's data, stride, width and height are set by the
 * caller; its pixels are written. Positions are source sizes times 128 divided by the
 * destination's (integer division) and every weighting rounds toward minus infinity; the
 * last column and row have no right or lower neighbour and repeat themselves. R, G and B are
 * interpolated, A is set to 255. Equal sizes copy the pixels unchanged, A included; the
 * padding behind the last row's last pixel is neither read nor written.
 * Result: 0, or -1 with "[libovra]Invalid args." logged at level 2 when src or dst is NULL,
 * dst's width or height is outside 1 to 512, or src's width or height is 0 (dst untouched).
 */
OVRA_API int img_resize_bl(const ovra_img *src, const ovra_img *dst);

/*
 * Nearest-neighbour resize: destination pixel (j, i) is source pixel
 * (j * src.width / dst.width, i * src.height / dst.height), all four bytes. Equal sizes copy
 * as img_resize_bl does. Any size; a destination of zero width or height writes nothing.
 * Result: 0, or -1 (nothing logged, dst untouched) when src or dst is NULL, when src is
 * empty but dst is not, or when the column table cannot be allocated.
 */
OVRA_API int img_resize_nn(const ovra_img *src, const ovra_img *dst);

/*
 * Grows src on both sides by ratio_x times its width and ratio_y times its height, then
 * clamps each edge to 0..1. src and dst may be the same record. NULL does nothing.
 */
OVRA_API void bbox_expand(const ovra_bbox *src, ovra_bbox *dst, float ratio_x, float ratio_y);

/*
 * Scales src about its centre by scale, limited so that the box fits the unit square, then
 * shifts it back inside 0..1 keeping its scaled size. src and dst may be the same record.
 * NULL does nothing.
 */
OVRA_API void fas_bbox_expand(const ovra_bbox *src, ovra_bbox *dst, float scale);

/*
 * Makes dst a view of the part of src under box (no copy): the corners are width * xmin,
 * width * xmax, height * ymin and height * ymax truncated toward zero (negative gives 0),
 * cut to 16 bits (sources are at most 65535 pixels each way), and dst keeps src's stride.
 * The view never reaches outside src: corners beyond its width or height are lowered to
 * them, and an inverted box (xmax < xmin or ymax < ymin) gives a view of zero width or
 * height. The view is valid while src's pixels are. NULL does nothing.
 */
OVRA_API void crop_image(const ovra_img *src, ovra_img *dst, const ovra_bbox *box);

/*
 * Fills the canvas dst (all height * stride bytes) with grey 128 and copies src into its
 * top-left corner, row by row.
 * Result: 0, or -1 with "[libovra]invalid input param." logged at level 2 (dst untouched)
 * when a descriptor or its data is NULL, when dst's width, height or stride is below src's
 * (a wider canvas with a smaller stride too), or when src's rows overlap (stride below
 * 4 * width).
 */
OVRA_API int img_padding(const ovra_img *src, const ovra_img *dst);

/* Scores of one recognised face, each 0 to 100 (100 best) unless stated. */
typedef struct ovra_fr_score {
    uint8_t pitch_score;
    uint8_t yaw_score;
    uint8_t roll_score;
    uint8_t angle_score;     /* mean of pitch_score and yaw_score */
    uint8_t fas_flag;        /* 1: the anti-spoofing check failed, no feature */
    uint8_t sharpness_score; /* written by ovra_iqa from here ... */
    uint8_t pose_score;
    uint8_t brightness_score;
    uint8_t symmetry_score;
    uint8_t aspect_score;
    uint8_t quality_score; /* ... to here */
    uint8_t reserved;
} ovra_fr_score;

/*
 * Rates a face picture: converts it to grey, cuts out the part around the landmarks (10
 * pixels beyond the eyes and mouth corners), scales the cut-out to 40 x 40, measures edge
 * strength around the eyes, nose and mouth, and writes sharpness, pose, brightness,
 * symmetry, aspect and overall quality into bytes 5 to 10 of result; the other bytes are
 * left as they are.
 * pixels: R, G, B, A bytes, rows packed (width * 4 bytes apart); landmarks: ten values, x
 * then y of the left eye, right eye, nose tip, left and right mouth corner, in pixels of
 * the picture; angles: yaw then pitch in degrees (roll, after them, is not read).
 * Result: 0 when the six scores were written; 255, with nothing written, when
 *   - pixels, landmarks, angles or result is NULL ("[libovra]Input is NULL!!\n" logged at
 *     level 2);
 *   - the cut-out is empty, because the landmarks lie outside the picture
 *     ("[libovra]Error! InterLinearFast: wrong input!\n" logged at level 2);
 *   - the cut-out is a single pixel, or the eye, nose and mouth regions hold no pixel of the
 *     40 x 40 face (landmarks in an order no face has): there is nothing to measure;
 *   - the working memory cannot be allocated.
 */
OVRA_API uint8_t ovra_iqa(const uint8_t *pixels, uint32_t width, uint32_t height,
                          const uint16_t *landmarks, const float *angles, ovra_fr_score *result);

/*
 * Prepares the process-wide head pose model (a four-point 3D face and its pseudo-inverse),
 * shared by every task that estimates head pose; one hp_free releases it for all of them.
 * hp_init, hp_free and hp_estimate_head_pose are called from one thread at a time (the
 * engine's worker).
 * Result: 0, also when it already was prepared ("[libovra]hp has been inited." logged at
 * level 0); -1 when it cannot be allocated.
 */
OVRA_API int hp_init(void);

/* Releases the head pose model; estimates fail until hp_init runs again. Result: 0. */
OVRA_API int hp_free(void);

/*
 * Estimates the head pose from five key points (ten values: x then y of the left eye, right
 * eye, nose tip, left and right mouth corner, image y pointing down) under an affine camera.
 * out receives three angles in degrees: nod + 90 (90 for a frontal face), turn, and tilt in
 * the image plane. width, the width of the points' image, must be non-zero and is not used
 * otherwise.
 * Result: 0; -1 with out untouched when points or out is NULL, width is 0, the model is not
 * prepared, or the key points are degenerate (they give no image x or no image y direction,
 * such as five identical points), so that out never receives angles that are not numbers.
 * Not reentrant: the model holds the estimate's scratch rows.
 */
OVRA_API int hp_estimate_head_pose(const uint16_t *points, uint32_t width, float *out);

OVRA_END_DECLS

#endif /* OVRA_H */
