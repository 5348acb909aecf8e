/*
 * jpeg_io.c - a JPEG reader on libjpeg for the demo's photos. A build without libjpeg reads
 * none (DEMO_JPEG unset).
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
    jpeg_read_header(&info, TRUE);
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
    *pixels = out;
    *width = w;
    *height = h;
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
