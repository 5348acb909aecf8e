/*
 * png_io.c - a small PNG reader and writer on zlib for the demo's pictures.
 */
#include "png_io.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

/* Converts between PNG files and RGBA pixels in memory. Reading loads the file, walks its chunks,
   joins the IDAT bodies, inflates them, undoes the row filters and widens the samples to four
   bytes per pixel. Writing goes the other way: rows get a zero filter byte, are deflated in one
   call and go out as IHDR, IDAT and IEND chunks. Once buffers are held, both directions leave
   through a done label that frees the temporaries, with the result staying -1 until the work has
   succeeded. */
static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

/* PNG integers have the most significant byte first: 00 00 01 02 gives 258. The casts come before
   the shifts because a byte of 0x80 or more shifted by 24 would overflow an int. */
static uint32_t load_be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

/* The whole file in memory. */
static uint8_t *read_file(const char *path, size_t *size)
{
    FILE *f = fopen(path, "rb");
    if (f == NULL)
        return NULL;
    uint8_t *data = NULL;
    size_t used = 0, room = 0;
    for (;;) {
        /* Growing must come before the read: with a full buffer fread would be asked for 0 bytes,
           return 0 and look like the end of the file. */
        if (used == room) {
            room = room ? room * 2 : 65536;
            uint8_t *grown = realloc(data, room);
            if (grown == NULL) {
                free(data);
                fclose(f);
                return NULL;
            }
            data = grown;
        }
        const size_t n = fread(data + used, 1, room - used, f);
        used += n;
        if (n == 0)
            break;
    }
    fclose(f);
    *size = used;
    return data;
}

/* Picks the neighbour closest to a + b - c, with ties going to a, then b. For a = 10, b = 20, c =
   12 the estimate is 18, the distances are 8, 2 and 6, and b wins. The tie order is part of the
   format, so changing it corrupts pictures. */
static int paeth(int a, int b, int c)
{
    const int p = a + b - c;
    const int pa = abs(p - a), pb = abs(p - b), pc = abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

/* Undoes the row filters in place: rows of 1 + row_bytes, bpp bytes per pixel. */
static int unfilter(uint8_t *data, uint32_t rows, size_t row_bytes, uint32_t bpp)
{
    const uint8_t *prior = NULL;
    for (uint32_t y = 0; y < rows; ++y) {
        uint8_t *row = data + y * (row_bytes + 1);
        const uint8_t type = row[0];
        uint8_t *px = row + 1;
        for (size_t i = 0; i < row_bytes; ++i) {
            /* Left, above and above-left bytes are already restored, since the work runs left to
               right and top down. Neighbours outside the picture count as 0. */
            const int a = i >= bpp ? px[i - bpp] : 0;
            const int b = prior != NULL ? prior[i] : 0;
            const int c = prior != NULL && i >= bpp ? prior[i - bpp] : 0;
            switch (type) {
            case 0: break;
            case 1: px[i] = (uint8_t)(px[i] + a); break;
            case 2: px[i] = (uint8_t)(px[i] + b); break;
            /* The sum is formed in int, so 200 and 100 average to 150; only the final addition
               wraps modulo 256. */
            case 3: px[i] = (uint8_t)(px[i] + (a + b) / 2); break;
            case 4: px[i] = (uint8_t)(px[i] + paeth(a, b, c)); break;
            default: return -1;
            }
        }
        prior = px;
    }
    return 0;
}

/* The outputs are set only on success, and the caller then owns the pixels and must free them. */
int png_read_rgba(const char *path, uint8_t **pixels, uint32_t *width, uint32_t *height)
{
    size_t size = 0;
    uint8_t *file = read_file(path, &size);
    if (file == NULL)
        return -1;
    int result = -1;
    uint8_t *idat = NULL, *raw = NULL;
    size_t idat_len = 0;
    uint32_t w = 0, h = 0, bpp = 0;
    if (size < 8 || memcmp(file, signature, 8) != 0)
        goto done;
    for (size_t at = 8; at + 12 <= size;) {
        const uint32_t len = load_be32(file + at);
        const uint8_t *type = file + at + 4, *body = file + at + 8;
        /* The loop condition guarantees 12 bytes for length, type and CRC, so this subtraction
           cannot wrap. */
        if (len > size - at - 12)
            goto done;
        if (memcmp(type, "IHDR", 4) == 0 && len == 13) {
            w = load_be32(body);
            h = load_be32(body + 4);
            /* 8 bits, grey, RGB or RGBA, deflate, adaptive filters, no interlace. */
            if (body[8] != 8 || (body[9] != 0 && body[9] != 2 && body[9] != 6) || body[10] ||
                body[11] || body[12])
                goto done;
            bpp = body[9] == 6 ? 4 : body[9] == 2 ? 3 : 1;
        } else if (memcmp(type, "IDAT", 4) == 0) {
            uint8_t *grown = realloc(idat, idat_len + len);
            if (grown == NULL)
                goto done;
            idat = grown;
            /* The IDAT bodies are pieces of one zlib stream, cut at arbitrary points, so they are
               joined before inflating. */
            memcpy(idat + idat_len, body, len);
            idat_len += len;
        } else if (memcmp(type, "IEND", 4) == 0) {
            break;
        }
        at += 12 + (size_t)len;
    }
    /* A zero size also catches a file without IHDR. At the upper limit the raw data takes 65537 *
       16384 bytes, which still fits in 32 bits. */
    if (w == 0 || h == 0 || w > 16384 || h > 16384 || idat == NULL)
        goto done;
    const size_t row_bytes = (size_t)w * bpp;
    uLongf raw_len = (uLongf)((row_bytes + 1) * h);
    raw = malloc(raw_len);
    /* raw_len goes in as the capacity and comes back as the bytes produced, so a stream that is
       too short is refused too. */
    if (raw == NULL || uncompress(raw, &raw_len, idat, (uLong)idat_len) != Z_OK ||
        raw_len != (row_bytes + 1) * h || unfilter(raw, h, row_bytes, bpp) != 0)
        goto done;
    uint8_t *out = malloc((size_t)w * h * 4);
    if (out == NULL)
        goto done;
    for (uint32_t y = 0; y < h; ++y) {
        const uint8_t *src = raw + y * (row_bytes + 1) + 1;
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t *d = out + ((size_t)y * w + x) * 4;
            const uint8_t *s = src + (size_t)x * bpp;
            d[0] = s[0];
            d[1] = bpp == 1 ? s[0] : s[1];
            d[2] = bpp == 1 ? s[0] : s[2];
            d[3] = bpp == 4 ? s[3] : 255;
        }
    }
    *pixels = out;
    *width = w;
    *height = h;
    result = 0;
done:
    free(raw);
    free(idat);
    free(file);
    return result;
}

static int write_chunk(FILE *f, const char *type, const uint8_t *body, uint32_t len)
{
    uint8_t head[8], tail[4];
    store_be32(head, len);
    memcpy(head + 4, type, 4);
    uLong crc = crc32(0, (const Bytef *)type, 4);
    /* The CRC covers type and body but not the length. The empty body is skipped because crc32
       returns its start value for a null buffer, which would discard the CRC of the type. */
    if (len > 0)
        crc = crc32(crc, body, len);
    store_be32(tail, (uint32_t)crc);
    return fwrite(head, 1, 8, f) == 8 && (len == 0 || fwrite(body, 1, len, f) == len) &&
                   fwrite(tail, 1, 4, f) == 4
               ? 0
               : -1;
}

int png_write_rgba(const char *path, const uint8_t *pixels, uint32_t width, uint32_t height,
                   uint32_t stride)
{
    const size_t row_bytes = (size_t)width * 4;
    const size_t raw_len = (row_bytes + 1) * height;
    uint8_t *raw = malloc(raw_len);
    uLongf packed_len = compressBound((uLong)raw_len);
    uint8_t *packed = malloc(packed_len);
    int result = -1;
    FILE *f = NULL;
    if (raw == NULL || packed == NULL)
        goto done;
    for (uint32_t y = 0; y < height; ++y) {
        raw[y * (row_bytes + 1)] = 0; /* no filter */
        /* Padding between rows is dropped: with width 3 and stride 16, 12 bytes are copied and 4
           skipped. */
        memcpy(raw + y * (row_bytes + 1) + 1, pixels + (size_t)y * stride, row_bytes);
    }
    if (compress2(packed, &packed_len, raw, (uLong)raw_len, 6) != Z_OK)
        goto done;
    uint8_t ihdr[13] = {0};
    store_be32(ihdr, width);
    store_be32(ihdr + 4, height);
    ihdr[8] = 8; /* bits per sample */
    ihdr[9] = 6; /* RGBA */
    f = fopen(path, "wb");
    if (f == NULL)
        goto done;
    if (fwrite(signature, 1, 8, f) == 8 && write_chunk(f, "IHDR", ihdr, 13) == 0 &&
        write_chunk(f, "IDAT", packed, (uint32_t)packed_len) == 0 &&
        write_chunk(f, "IEND", NULL, 0) == 0)
        result = 0;
done:
    /* Buffered data may reach the disk only in fclose, so its failure turns success back into -1. */
    if (f != NULL && fclose(f) != 0)
        result = -1;
    free(packed);
    free(raw);
    return result;
}
