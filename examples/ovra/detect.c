/*
 * detect.c - one object detection on a picture with libovra.
 *
 * Starts the inference engine on the models of a model directory, loads the object
 * detector (network 4), runs one detection task on a PNG picture, prints what it found,
 * then unloads the detector and stops the engine. On a PC the engine runs the host NPU
 * emulator, whose sample models (examples/models) give fixed outputs: the same detections
 * for every picture. On the camera the same code runs the real detector.
 *
 *     cc -std=c11 detect.c $(pkg-config --cflags --libs ovra libpng) -o detect
 *     ./detect examples/models examples/frames/two_faces.png
 */
#define _POSIX_C_SOURCE 200809L

#include <ovra.h>

#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_RESULTS 10

/* Reads a PNG file into a frame of NPU memory, 4 bytes a pixel in the order R, G, B, A. */
static int read_frame(const char *path, ovra_frame *frame)
{
    png_image png;
    memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path)) {
        fprintf(stderr, "detect: %s: %s\n", path, png.message);
        return -1;
    }
    png.format = PNG_FORMAT_RGBA;
    memset(frame, 0, sizeof *frame);
    frame->width = png.width;
    frame->height = png.height;
    frame->stride = png.width * 4;
    frame->buf.size = PNG_IMAGE_SIZE(png);
    /* Memory the NPU reads without a copy when the frame has the model's input geometry. */
    if (ovra_alloc_buffer(&frame->buf, 1) != 0) {
        png_image_free(&png);
        fprintf(stderr, "detect: no NPU memory for a %u x %u frame\n", png.width, png.height);
        return -1;
    }
    if (!png_image_finish_read(&png, NULL, frame->buf.virt, (png_int_32)frame->stride, NULL)) {
        fprintf(stderr, "detect: %s: %s\n", path, png.message);
        ovra_free_buffer(&frame->buf);
        return -1;
    }
    /* The CPU wrote the pixels: write them back from its cache before the NPU reads them. */
    ovra_flush_cache(frame->buf.virt, frame->buf.size);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: detect MODEL_DIR PICTURE.png\n");
        return 2;
    }
    /* The engine reads its models from /overlay/plugins, or from OVRA_PLUGIN_DIR. */
    setenv("OVRA_PLUGIN_DIR", argv[1], 1);
    printf("libovra %s (headers %s), models from %s\n", ovra_version(), OVRA_VERSION_STRING,
           argv[1]);

    ovra_frame frame;
    if (read_frame(argv[2], &frame) != 0)
        return 1;

    int status = 1;
    if (ovra_ctx_init(OVRA_TASK_FLAG_LOAD | OVRA_TASK_FLAG_UNLOAD | OVRA_TASK_FLAG_OD) != 0) {
        fprintf(stderr, "detect: the engine did not start\n");
        ovra_free_buffer(&frame.buf);
        return 1;
    }
    ovra_net_param detector = {OVRA_NET_OBJ_DETECTION, 0, 0};
    if (ovra_proc_task(OVRA_TASK_LOAD, &detector) != 0) {
        fprintf(stderr, "detect: cannot load the detector (network %u) from %s\n",
                OVRA_NET_OBJ_DETECTION, argv[1]);
        goto stop;
    }
    printf("detector loaded: input %u x %u; picture %s: %u x %u\n", detector.width, detector.height,
           argv[2], frame.width, frame.height);

    ovra_od_result results[MAX_RESULTS];
    ovra_od_param od;
    memset(&od, 0, sizeof od);
    od.net_id = OVRA_NET_OBJ_DETECTION;
    od.score_thresh = 0.5f;
    od.results = results;
    od.num = MAX_RESULTS;
    od.frame = frame; /* no thumbnails: od.thumb stays empty */
    if (ovra_proc_task(OVRA_TASK_OD, &od) != 0) {
        fprintf(stderr, "detect: the detection task failed\n");
    } else {
        printf("%u detections with a score of at least %.2f:\n", od.num, od.score_thresh);
        for (uint16_t i = 0; i < od.num; ++i) {
            const ovra_od_result *r = &results[i];
            /* Engine class ids 0 to 5; class 2 is a face. */
            printf("  class %d%-7s score %.2f  box (%.3f, %.3f)-(%.3f, %.3f), "
                   "pixels (%u, %u)-(%u, %u)\n",
                   r->class, r->class == 2 ? " (face)" : "", r->score, r->xmin, r->ymin, r->xmax,
                   r->ymax, (unsigned)(r->xmin * frame.width), (unsigned)(r->ymin * frame.height),
                   (unsigned)(r->xmax * frame.width), (unsigned)(r->ymax * frame.height));
        }
        status = 0;
    }
    ovra_proc_task(OVRA_TASK_UNLOAD, &detector);
stop:
    ovra_ctx_deinit();
    ovra_free_buffer(&frame.buf);
    return status;
}
