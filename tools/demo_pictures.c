/*
 * demo_pictures.c - reading, drawing and writing the demo's pictures.
 */
#include "demo_pictures.h"

#include "jpeg_io.h"
#include "png_io.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

/* The length test comes first because s + n - m would point before the string if the name were
   shorter than the ending. Case is ignored, so "A.JPG" matches ".jpg". */
static int ends_with(const char *s, const char *end)
{
    const size_t n = strlen(s), m = strlen(end);
    return n >= m && strcasecmp(s + n - m, end) == 0;
}

int demo_read_picture(const char *path, uint8_t **pixels, uint32_t *width, uint32_t *height)
{
    /* Only the name picks the reader, not the file's content: every name without a JPEG ending
       goes to the PNG reader. */
    const int jpeg = ends_with(path, ".jpg") || ends_with(path, ".jpeg");
    const int r = jpeg ? jpeg_read_rgba(path, pixels, width, height)
                       : png_read_rgba(path, pixels, width, height);
    if (r != 0)
        printf("cannot read %s (8-bit PNG%s files only)\n", path,
#if DEMO_JPEG
               " and JPEG"
#else
               "; this demo is built without libjpeg"
#endif
        );
    return r;
}

uint8_t *demo_scale_picture(const uint8_t *pixels, uint32_t src_width, uint32_t src_height,
                            uint32_t width, uint32_t height)
{
    uint8_t *out = malloc((size_t)width * height * 4);
    if (out == NULL)
        return NULL;
    for (uint32_t y = 0; y < height; ++y) {
        /* Output row y averages source rows y0 up to but not including y1. As one row's y1 is the
           next row's y0, shrinking neither skips nor repeats a source row: from 5 rows to 2, they
           cover 0-1 and 2-4. The products are 64-bit so that they cannot wrap before the division. */
        const uint32_t y0 = (uint32_t)((uint64_t)y * src_height / height);
        uint32_t y1 = (uint32_t)((uint64_t)(y + 1) * src_height / height);
        /* Keeps at least one row in the range, so the pixel count n below is never zero, even if
           the target is taller than the source. */
        y1 = y1 > y0 ? y1 : y0 + 1;
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t x0 = (uint32_t)((uint64_t)x * src_width / width);
            uint32_t x1 = (uint32_t)((uint64_t)(x + 1) * src_width / width);
            x1 = x1 > x0 ? x1 : x0 + 1;
            uint64_t sum[4] = {0, 0, 0, 0};
            for (uint32_t sy = y0; sy < y1; ++sy) {
                const uint8_t *p = pixels + ((size_t)sy * src_width + x0) * 4;
                for (uint32_t sx = x0; sx < x1; ++sx, p += 4)
                    for (int c = 0; c < 4; ++c)
                        sum[c] += p[c];
            }
            const uint64_t n = (uint64_t)(x1 - x0) * (y1 - y0);
            uint8_t *d = out + ((size_t)y * width + x) * 4;
            /* Adding n / 2 rounds to the nearest value instead of down: a sum of 7 over 2 pixels
               gives 4, not 3. */
            for (int c = 0; c < 4; ++c)
                d[c] = (uint8_t)((sum[c] + n / 2) / n);
        }
    }
    return out;
}

int demo_frame_of(const uint8_t *pixels, uint32_t width, uint32_t height, ovra_frame *frame)
{
    memset(frame, 0, sizeof *frame);
    frame->buf.size = width * height * 4;
    /* The allocation reads its size from buf, so that is set first. */
    if (ovra_alloc_buffer(&frame->buf, 1) != 0) {
        printf("no NPU memory for a %u x %u frame\n", width, height);
        return -1;
    }
    memcpy(frame->buf.virt, pixels, frame->buf.size);
    /* Must follow the copy: it pushes the pixels out of the CPU cache to the memory the NPU reads. */
    ovra_flush_cache(frame->buf.virt, frame->buf.size);
    frame->stride = width * 4;
    frame->width = width;
    frame->height = height;
    return 0;
}

static void paint(uint8_t *px, uint32_t w, uint32_t h, int x, int y, const uint8_t c[3])
{
    /* Negative values are rejected before the casts, so the drawing functions can pass coordinates
       outside the picture. */
    if (x < 0 || y < 0 || (uint32_t)x >= w || (uint32_t)y >= h)
        return;
    uint8_t *p = px + ((size_t)y * w + (uint32_t)x) * 4;
    memcpy(p, c, 3);
    p[3] = 255;
}

void demo_draw_box(uint8_t *px, uint32_t w, uint32_t h, const ovra_bbox *r)
{
    static const uint8_t green[3] = {40, 220, 60};
    /* The - 1 makes the far edge inclusive: 0.25 to 0.75 of a width of 640 gives columns 160 to
       479. */
    const int x0 = (int)(r->xmin * w), x1 = (int)(r->xmax * w) - 1;
    const int y0 = (int)(r->ymin * h), y1 = (int)(r->ymax * h) - 1;
    /* The second pass moves each side one pixel inward, so the line thickens without growing past
       the box. */
    for (int t = 0; t < 2; ++t) {
        for (int x = x0; x <= x1; ++x) {
            paint(px, w, h, x, y0 + t, green);
            paint(px, w, h, x, y1 - t, green);
        }
        for (int y = y0; y <= y1; ++y) {
            paint(px, w, h, x0 + t, y, green);
            paint(px, w, h, x1 - t, y, green);
        }
    }
}

void demo_draw_point(uint8_t *px, uint32_t w, uint32_t h, int x, int y, int size)
{
    static const uint8_t red[3] = {255, 30, 30};
    for (int d = -size; d <= size; ++d) {
        paint(px, w, h, x + d, y, red);
        paint(px, w, h, x, y + d, red);
    }
}

int demo_write_picture(const char *dir, const char *name, int index, const uint8_t *px, uint32_t w,
                       uint32_t h, uint32_t stride)
{
    char path[512];
    /* A negative index selects the name without a number. */
    if (index >= 0)
        snprintf(path, sizeof path, "%s/%s_%d.png", dir, name, index);
    else
        snprintf(path, sizeof path, "%s/%s.png", dir, name);
    if (png_write_rgba(path, px, w, h, stride) != 0) {
        printf("    cannot write %s\n", path);
        return -1;
    }
    printf("    wrote %s\n", path);
    return 0;
}

int demo_make_dir(const char *dir)
{
    /* An existing path counts as success, which lets the demo run again into the same directory.
       Missing parent directories are not made, so they end in the error. */
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
        printf("cannot make %s: %s\n", dir, strerror(errno));
        return -1;
    }
    return 0;
}
