/*
 * jpeg_io.c - a JPEG reader on libjpeg for the demo's photos, which turns a photo upright as
 * its Exif orientation says (as a phone's photos need). A build without libjpeg reads none
 * (DEMO_JPEG unset).
 */
#include "jpeg_io.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if DEMO_JPEG

#include <jpeglib.h>
#include <setjmp.h>

/* libjpeg reports a broken file through error_exit, which must not return: it jumps back. */
typedef struct jpeg_failure {
    struct jpeg_error_mgr mgr;
    jmp_buf back;
} jpeg_failure;

static void on_error(j_common_ptr info)
{
    jpeg_failure *failure = (jpeg_failure *)info->err;
    longjmp(failure->back, 1);
}

static void on_message(j_common_ptr info)
{
    (void)info; /* warnings about harmless oddities of a file stay quiet */
}

static uint32_t exif_get(const uint8_t *p, int little, int bytes)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= (uint32_t)p[little ? i : bytes - 1 - i] << (8 * i);
    return v;
}

/* The Exif orientation (1 to 8) of the file's APP1 segment, 1 when there is none. */
static int exif_orientation(j_decompress_ptr info)
{
    for (jpeg_saved_marker_ptr m = info->marker_list; m != NULL; m = m->next) {
        const uint8_t *d = m->data;
        const uint32_t n = m->data_length;
        if (m->marker != JPEG_APP0 + 1 || n < 14 || memcmp(d, "Exif\0\0", 6) != 0)
            continue;
        const uint8_t *tiff = d + 6;
        const uint32_t size = n - 6;
        const int little = tiff[0] == 'I' && tiff[1] == 'I';
        if (!little && !(tiff[0] == 'M' && tiff[1] == 'M'))
            return 1;
        const uint32_t ifd = exif_get(tiff + 4, little, 4);
        if (ifd > size - 2)
            return 1;
        const uint32_t entries = exif_get(tiff + ifd, little, 2);
        for (uint32_t e = 0; e < entries; ++e) {
            const uint64_t at = (uint64_t)ifd + 2 + 12 * (uint64_t)e;
            if (at + 12 > size)
                return 1;
            const uint8_t *entry = tiff + at;
            if (exif_get(entry, little, 2) == 0x0112 && exif_get(entry + 2, little, 2) == 3) {
                const uint32_t v = exif_get(entry + 8, little, 2);
                return v >= 1 && v <= 8 ? (int)v : 1;
            }
        }
        return 1;
    }
    return 1;
}

/* The picture turned upright as orientation says: a malloc'ed copy (null when there is no
 * memory), its size in width and height. */
static uint8_t *upright(const uint8_t *in, uint32_t *width, uint32_t *height, int orientation)
{
    const uint32_t w = *width, h = *height;
    const int swapped = orientation >= 5;
    const uint32_t ow = swapped ? h : w, oh = swapped ? w : h;
    uint8_t *out = malloc((size_t)w * h * 4);
    if (out == NULL)
        return NULL;
    for (uint32_t y = 0; y < oh; ++y)
        for (uint32_t x = 0; x < ow; ++x) {
            uint32_t sx = x, sy = y;
            switch (orientation) {
            case 2: sx = w - 1 - x; break;
            case 3:
                sx = w - 1 - x;
                sy = h - 1 - y;
                break;
            case 4: sy = h - 1 - y; break;
            case 5:
                sx = y;
                sy = x;
                break;
            case 6:
                sx = y;
                sy = h - 1 - x;
                break;
            case 7:
                sx = w - 1 - y;
                sy = h - 1 - x;
                break;
            case 8:
                sx = w - 1 - y;
                sy = x;
                break;
            default: break;
            }
            memcpy(out + ((size_t)y * ow + x) * 4, in + ((size_t)sy * w + sx) * 4, 4);
        }
    *width = ow;
    *height = oh;
    return out;
}

int jpeg_read_rgba(const char *path, uint8_t **pixels, uint32_t *width, uint32_t *height)
{
    FILE *f = fopen(path, "rb");
    if (f == NULL)
        return -1;
    struct jpeg_decompress_struct info;
    jpeg_failure failure;
    /* volatile: both are read after a longjmp out of libjpeg. */
    uint8_t *volatile out = NULL;
    uint8_t *volatile row = NULL;
    info.err = jpeg_std_error(&failure.mgr);
    failure.mgr.error_exit = on_error;
    failure.mgr.output_message = on_message;
    if (setjmp(failure.back) != 0) {
        jpeg_destroy_decompress(&info);
        fclose(f);
        free(out);
        free(row);
        return -1;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, f);
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&info, TRUE);
    const int orientation = exif_orientation(&info);
    info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&info);
    const uint32_t w = info.output_width, h = info.output_height;
    const uint32_t channels = (uint32_t)info.output_components;
    if (w == 0 || h == 0 || w > 16384 || h > 16384 || (channels != 1 && channels != 3))
        longjmp(failure.back, 1);
    out = malloc((size_t)w * h * 4);
    row = malloc((size_t)w * channels);
    if (out == NULL || row == NULL)
        longjmp(failure.back, 1);
    while (info.output_scanline < h) {
        const uint32_t y = info.output_scanline;
        JSAMPROW rows[1] = {row};
        if (jpeg_read_scanlines(&info, rows, 1) != 1)
            longjmp(failure.back, 1);
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t *d = out + ((size_t)y * w + x) * 4;
            const uint8_t *s = row + (size_t)x * channels;
            d[0] = s[0];
            d[1] = channels == 3 ? s[1] : s[0];
            d[2] = channels == 3 ? s[2] : s[0];
            d[3] = 255;
        }
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    fclose(f);
    free(row);
    uint32_t ow = w, oh = h;
    uint8_t *turned = orientation == 1 ? out : upright(out, &ow, &oh, orientation);
    if (turned != out)
        free(out);
    if (turned == NULL)
        return -1;
    *pixels = turned;
    *width = ow;
    *height = oh;
    return 0;
}

#else

int jpeg_read_rgba(const char *path, uint8_t **pixels, uint32_t *width, uint32_t *height)
{
    (void)path;
    (void)pixels;
    (void)width;
    (void)height;
    return -1;
}

#endif
