/*
 * demo_vision.c - object detection, face landmarks and face recognition on a sample frame,
 * as a camera application runs them, with emulated networks that find the sample's cartoon
 * faces.
 */
#include "demo_vision.h"

#include "demo_pictures.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The sample frame's flat colours (examples/frames/draw_frame.py). */
static const uint8_t skin[3] = {230, 185, 150}, eye[3] = {40, 70, 190}, nose[3] = {235, 120, 40},
                     mouth[3] = {150, 30, 50};

/* Sizes the detector's blob list and the result, thumbnail, landmark and aligned face arrays of
   demo_vision alike, so raising it grows them together. */
#define MAX_FACES 10
#define PI 3.14159265358979323846
#define ALIGNED 112
#define THUMB 64
/* The recognition step has its own, smaller limit. It sizes the boxes, landmarks, scores, features
   and face pictures, the pictures alone taking 5 * 96 * 120 * 4 = 230400 bytes. */
#define FR_FACES 5
#define FEATURE_FLOATS 512
#define PICTURE_W 96
#define PICTURE_H 120

/* Adds up the differences of the three colour channels and leaves alpha out. The sum must stay
   below the tolerance: (200, 170, 150) is 30 + 15 + 0 = 45 away from the skin colour and passes at
   60. */
static int near_colour(const uint8_t *p, const uint8_t c[3], int tolerance)
{
    return abs(p[0] - c[0]) + abs(p[1] - c[1]) + abs(p[2] - c[2]) < tolerance;
}

/* Rows are stepped by the stride, which may be larger than width * 4, so pixels must not be
   addressed by width alone. */
static const uint8_t *pixel(const ovra_img *img, uint32_t x, uint32_t y)
{
    return img->data + (size_t)y * img->stride + (size_t)x * 4;
}

/* ------------------------------------------------------------------- the detector */

typedef struct blob {
    /* Both corners are inclusive pixel positions, so a blob of one pixel has x0 == x1 and a width
       of 1. */
    uint32_t x0, y0, x1, y1, area;
} blob;

/* The skin blob at (x, y), flooded with a queue; seen marks its pixels. */
static blob flood(const ovra_img *in, uint8_t *seen, uint32_t *queue, uint32_t x, uint32_t y)
{
    blob b = {x, y, x, y, 0};
    uint32_t head = 0, tail = 0;
    queue[tail++] = y * in->width + x;
    /* A pixel is marked when it is queued, not when it is taken out. Each one therefore enters the
       queue at most once, and a queue of width * height entries cannot overflow. */
    seen[y * in->width + x] = 1;
    while (head < tail) {
        const uint32_t at = queue[head++], px = at % in->width, py = at / in->width;
        b.area++;
        b.x0 = px < b.x0 ? px : b.x0;
        b.x1 = px > b.x1 ? px : b.x1;
        b.y0 = py < b.y0 ? py : b.y0;
        b.y1 = py > b.y1 ? py : b.y1;
        /* Only the four direct neighbours connect, so two skin areas that touch at a corner stay
           separate blobs. */
        const int32_t dx[4] = {1, -1, 0, 0}, dy[4] = {0, 0, 1, -1};
        for (int k = 0; k < 4; ++k) {
            /* Signed 64-bit positions let a step left of column 0 or above row 0 come out as -1
               and be caught below, instead of wrapping round. */
            const int64_t nx = (int64_t)px + dx[k], ny = (int64_t)py + dy[k];
            if (nx < 0 || ny < 0 || nx >= in->width || ny >= in->height)
                continue;
            const uint32_t n = (uint32_t)ny * in->width + (uint32_t)nx;
            if (!seen[n] && near_colour(pixel(in, (uint32_t)nx, (uint32_t)ny), skin, 60)) {
                seen[n] = 1;
                queue[tail++] = n;
            }
        }
    }
    return b;
}

/* A face fills about pi / 4 of its box; the score says how well the blob does. */
static float blob_score(const blob *b)
{
    /* The corners are inclusive, hence the 1 added to each side. */
    const float box = (float)(b->x1 - b->x0 + 1) * (float)(b->y1 - b->y0 + 1);
    const float fill = (float)b->area / box;
    /* A fill of 0.785 would give 1.0 and is capped at 0.99 below; a solid rectangle fills 1.0 and
       scores 0.785, a half-filled box about 0.715. */
    const float s = 1.0f - fabsf(fill - 0.785f);
    return s > 0.99f ? 0.99f : s;
}

/* Scans the picture row by row, floods each skin blob it meets for the first time, sorts the blobs
   it keeps by score and writes them into four outputs: boxes, classes, scores and the number of
   detections. */
int32_t demo_detector_outputs(const ovra_img *in, ovra_host_npu_output *o, uint32_t n)
{
    /* The box output needs four floats for each score slot. With this checked, a detection index
       below o[2].count is within bounds for the first three outputs. */
    if (n < 4 || o[1].count != o[2].count || o[0].count < 4 * o[2].count || o[3].count < 1)
        return 1;
    const size_t pixels = (size_t)in->width * in->height;
    uint8_t *seen = calloc(pixels, 1);
    uint32_t *queue = malloc(pixels * sizeof *queue);
    blob found[MAX_FACES];
    uint32_t count = 0;
    /* If either buffer could not be allocated the scan does not run, and the outputs then report
       zero detections. */
    for (uint32_t y = 0; seen != NULL && queue != NULL && y < in->height; ++y)
        for (uint32_t x = 0; x < in->width; ++x) {
            /* Pixels of an earlier blob are skipped by their mark, so every blob is flooded once,
               from its topmost row. */
            if (seen[(size_t)y * in->width + x] || !near_colour(pixel(in, x, y), skin, 60))
                continue;
            const blob b = flood(in, seen, queue, x, y);
            /* Blobs under 200 pixels are dropped as specks. Once the list is full, later blobs are
               still flooded but not kept, so the limit favours those found first in the scan, not
               those with the best score. */
            if (b.area >= 200 && count < MAX_FACES && count < o[2].count)
                found[count++] = b;
        }
    free(queue);
    free(seen);
    /* The detection stage gives its detections by falling score. */
    for (uint32_t i = 1; i < count; ++i)
        for (uint32_t j = i; j > 0 && blob_score(&found[j]) > blob_score(&found[j - 1]); --j) {
            /* The comparison is strict, so blobs of equal score keep the order in which the scan
               found them. */
            const blob t = found[j];
            found[j] = found[j - 1];
            found[j - 1] = t;
        }
    /* Slots past the last detection stay zero, so nothing from an earlier content of the outputs
       shows there. */
    memset(o[0].values, 0, o[0].count * sizeof(float));
    memset(o[1].values, 0, o[1].count * sizeof(float));
    memset(o[2].values, 0, o[2].count * sizeof(float));
    for (uint32_t i = 0; i < count; ++i) {
        float *box = o[0].values + 4 * i; /* ymin, xmin, ymax, xmax */
        box[0] = (float)found[i].y0 / (float)in->height;
        box[1] = (float)found[i].x0 / (float)in->width;
        /* The far edges are exclusive: a blob over columns 10 to 19 of a 100 pixel wide input
           gives 0.10 to 0.20. */
        box[2] = (float)(found[i].y1 + 1) / (float)in->height;
        box[3] = (float)(found[i].x1 + 1) / (float)in->width;
        o[1].values[i] = 0; /* the class the description maps to faces */
        o[2].values[i] = blob_score(&found[i]);
    }
    o[3].values[0] = (float)count;
    return 0;
}

/* ------------------------------------------------------------ the landmark network */

typedef struct spot {
    /* Running sums while pixels are added; the centre is x / n and y / n, so n must be checked for
       zero first. */
    double x, y;
    uint32_t n;
} spot;

static void add(spot *s, double x, double y)
{
    s->x += x;
    s->y += y;
    s->n++;
}

static void put(float *v, int index, double x, double y, const ovra_img *in)
{
    /* The half moves the point to the middle of its pixel: column 9 of a 100 pixel wide crop
       becomes 0.095. */
    v[2 * index] = (float)((x + 0.5) / in->width);
    v[2 * index + 1] = (float)((y + 0.5) / in->height);
}

/* Goes over the crop three times: for the centre of all eye pixels and of the nose, for each eye
   on its own, and for the mouth corners. The outputs are written only after all of these were
   found, so an early return of 0 leaves every value as it was. */
int32_t demo_landmark_outputs(const ovra_img *in, ovra_host_npu_output *o, uint32_t n)
{
    /* 98 landmarks of two floats each, x before y. */
    if (n < 1 || o[0].count != 196)
        return 1;
    /* The eyes split at the middle of all eye pixels. */
    spot all = {0, 0, 0}, left = {0, 0, 0}, right = {0, 0, 0}, tip = {0, 0, 0};
    for (uint32_t y = 0; y < in->height; ++y)
        for (uint32_t x = 0; x < in->width; ++x) {
            const uint8_t *p = pixel(in, x, y);
            if (near_colour(p, eye, 90))
                add(&all, x, y);
            else if (near_colour(p, nose, 50))
                add(&tip, x, y);
        }
    if (all.n < 4 || tip.n == 0)
        return 0;
    /* The mean column of all eye pixels. It falls between two eyes of similar size, and it needs
       the whole first pass before any pixel can be given to a side. */
    const double middle = all.x / all.n;
    for (uint32_t y = 0; y < in->height; ++y)
        for (uint32_t x = 0; x < in->width; ++x)
            if (near_colour(pixel(in, x, y), eye, 90))
                add(x < middle ? &left : &right, x, y);
    if (left.n == 0 || right.n == 0)
        return 0;
    const double lx = left.x / left.n, ly = left.y / left.n, rx = right.x / right.n,
                 ry = right.y / right.n;
    /* The mouth corners are its pixels farthest along the eye line either way. */
    const double ex = rx - lx, ey = ry - ly, elen = sqrt(ex * ex + ey * ey);
    /* The limits start crossed over, so hi is still below lo after the loop if no mouth pixel was
       seen. */
    double lo = 1e9, hi = -1e9, m0x = 0, m0y = 0, m1x = 0, m1y = 0;
    for (uint32_t y = 0; y < in->height; ++y)
        for (uint32_t x = 0; x < in->width; ++x) {
            if (!near_colour(pixel(in, x, y), mouth, 60))
                continue;
            /* The pixel's position measured along the eye line. With level eyes this is just x,
               and the corners are the leftmost and rightmost mouth pixels; with a tilted face the
               measure tilts along. */
            const double t = (x * ex + y * ey) / elen;
            if (t < lo) {
                lo = t;
                m0x = x;
                m0y = y;
            }
            if (t > hi) {
                hi = t;
                m1x = x;
                m1y = y;
            }
        }
    if (hi < lo || elen == 0)
        return 0;
    float *v = o[0].values;
    /* The other landmarks on an oval about the nose tip, turned with the eye line. */
    const double nx = tip.x / tip.n, ny = tip.y / tip.n, c = ex / elen, s = ey / elen;
    for (int i = 0; i < 98; ++i) {
        /* The oval scales with the distance between the eyes: at 20 pixels its half axes are 26
           and 32. Landmark 0 then lies 26 pixels from the nose tip along the eye line. */
        const double a = 2 * PI * i / 98, ox = 1.3 * elen * cos(a), oy = 1.6 * elen * sin(a);
        double x = nx + ox * c - oy * s, y = ny + ox * s + oy * c;
        /* A large or off-centre face can push the oval over the crop's edge; clamping keeps the
           normalised values between 0 and 1. */
        x = x < 0 ? 0 : x > in->width - 1 ? in->width - 1 : x;
        y = y < 0 ? 0 : y > in->height - 1 ? in->height - 1 : y;
        put(v, i, x, y, in);
    }
    /* These five replace oval points written by the loop above, so they must come after it. */
    put(v, 96, lx, ly, in);
    put(v, 97, rx, ry, in);
    put(v, 54, nx, ny, in);
    put(v, 76, m0x, m0y, in);
    put(v, 82, m1x, m1y, in);
    return 0;
}

/* The whole chain on the frame: a face recognition task of kind 0 (detector, landmarks, gates,
 * pictures, anti-spoofing, features). Writes each face picture with its box and key points
 * drawn, prints the scores and compares the first two faces' features. */
static int demo_recognition(const ovra_frame *frame, const char *out_dir)
{
    /* Static storage keeps these large arrays off the stack. It also means that a second call
       starts with the first call's contents and that two calls must not overlap. */
    static ovra_bbox boxes[FR_FACES], picture_boxes[FR_FACES];
    static ovra_flm marks[FR_FACES], picture_marks[FR_FACES];
    static ovra_fr_score scores[FR_FACES];
    static float features[FR_FACES][FEATURE_FLOATS];
    static uint8_t pictures[FR_FACES * PICTURE_W * PICTURE_H * 4];

    /* The task takes the first loaded detector of networks 0, 2, 4 and 5; the emulated one
     * that finds the sample's faces is obj_detection (4), so mot (0) is unloaded first. */
    ovra_net_param mot = {OVRA_NET_MOT, 0, 0};
    ovra_proc_task(OVRA_TASK_UNLOAD, &mot);

    ovra_fr_param fr;
    /* Zeroing first leaves each field that is not set below at 0. */
    memset(&fr, 0, sizeof fr);
    fr.type = OVRA_FR_ALL;
    fr.det_thresh = 0.5f;
    fr.bbox = boxes;
    fr.out_bbox = picture_boxes;
    fr.flm = marks;
    fr.out_flm = picture_marks;
    fr.scores = scores;
    /* Goes in as the room in the arrays above and is read after the task as the number of faces
       found. */
    fr.face_num = FR_FACES;
    fr.check_angle = 1;
    fr.check_fas = 1;
    /* Copies the frame's description, not its pixels. The buffer still belongs to demo_vision,
       which frees it once this step has returned. */
    fr.in_buf = *frame;
    fr.face_buf.buf.virt = pictures;
    fr.face_buf.buf.size = sizeof pictures;
    fr.face_buf.stride = PICTURE_W * 4;
    fr.face_buf.width = PICTURE_W;
    fr.face_buf.height = PICTURE_H;
    fr.feature_buf.virt = features;
    fr.feature_buf.size = sizeof features;
    if (ovra_proc_task(OVRA_TASK_FR, &fr) != 0) {
        printf("face recognition failed\n");
        return -1;
    }
    printf("face recognition (kind 0, model version %u): %u faces, mask 0x%x\n", fr.model_version,
           fr.face_num, fr.face_mask);
    int failures = 0;
    for (uint16_t i = 0; i < fr.face_num; ++i) {
        const ovra_fr_score *s = &scores[i];
        printf("    face %u: box (%.3f, %.3f)-(%.3f, %.3f), %s\n", i, boxes[i].xmin, boxes[i].ymin,
               boxes[i].xmax, boxes[i].ymax,
               s->fas_flag ? "failed the anti-spoofing check, no feature" : "live");
        printf("      pose scores: pitch %u yaw %u roll %u angle %u\n", s->pitch_score,
               s->yaw_score, s->roll_score, s->angle_score);
        printf("      quality: sharpness %u pose %u brightness %u symmetry %u aspect %u, "
               "overall %u\n",
               s->sharpness_score, s->pose_score, s->brightness_score, s->symmetry_score,
               s->aspect_score, s->quality_score);
        /* The face pictures lie one after another in a single block, each 96 * 120 * 4 = 46080
           bytes. */
        uint8_t *picture = pictures + (size_t)i * PICTURE_W * PICTURE_H * 4;
        /* Drawing changes the picture in place. The task has finished by now, so the marks cannot
           affect its scores or features. */
        demo_draw_box(picture, PICTURE_W, PICTURE_H, &picture_boxes[i]);
        for (int k = 0; k < 5; ++k)
            demo_draw_point(picture, PICTURE_W, PICTURE_H, picture_marks[i].points[k][0],
                            picture_marks[i].points[k][1], 2);
        failures += demo_write_picture(out_dir, "face_picture", i, picture, PICTURE_W, PICTURE_H,
                                       PICTURE_W * 4) != 0;
    }
    /* A face that failed the anti-spoofing check has no feature, so both faces must have passed
       before their features are compared. */
    if (fr.face_num >= 2 && !scores[0].fas_flag && !scores[1].fas_flag)
        printf("    similarity of faces 0 and 1: %.3f; of face 0 with itself: %.3f\n",
               ovra_cmp_face_feature(features[0], features[1], sizeof features[0]),
               ovra_cmp_face_feature(features[0], features[0], sizeof features[0]));
    /* A run that finds no face counts as failed even if nothing else went wrong. */
    return failures == 0 && fr.face_num > 0 ? 0 : -1;
}

/* Detection gives the boxes, the landmark task takes the face boxes from it, and recognition then
   starts over from the bare frame. A picture that cannot be written or a failed landmark task is
   counted and the run goes on; a failed detection ends it, since the later steps would have
   nothing to show. */
int demo_vision(const char *frame_path, const char *out_dir)
{
    if (demo_make_dir(out_dir) != 0)
        return -1;
    ovra_frame frame;
    uint8_t *annotated = NULL;
    uint32_t width = 0, height = 0;
    if (demo_read_picture(frame_path, &annotated, &width, &height) != 0)
        return -1;
    /* The frame gets its own copy of the pixels. Boxes and key points are drawn into annotated
       only, so the landmark and recognition tasks still read an unmarked picture. */
    if (demo_frame_of(annotated, width, height, &frame) != 0) {
        free(annotated);
        return -1;
    }
    printf("frame %s: %u x %u\n", frame_path, frame.width, frame.height);
    int failures = 0;

    static ovra_od_result results[MAX_FACES];
    static uint8_t thumbs[MAX_FACES * THUMB * THUMB * 4];
    ovra_od_param od = {OVRA_NET_OBJ_DETECTION, 0.5f, results, MAX_FACES, frame, {{0}, 0, 0, 0}, 0};
    od.thumb.buf.virt = thumbs;
    od.thumb.buf.size = sizeof thumbs;
    od.thumb.stride = THUMB * 4;
    od.thumb.width = THUMB;
    od.thumb.height = THUMB;
    /* Like the result count, this is the room on the way in and the number of thumbnails when read
       back below. */
    od.thumb_num = MAX_FACES;
    if (ovra_proc_task(OVRA_TASK_OD, &od) != 0) {
        printf("object detection failed\n");
        ovra_free_buffer(&frame.buf);
        free(annotated);
        return -1;
    }
    printf("object detection: %u results, %u thumbnails\n", od.num, od.thumb_num);
    static ovra_bbox faces[MAX_FACES];
    uint16_t face_num = 0;
    for (uint16_t i = 0; i < od.num; ++i) {
        const ovra_od_result *r = &results[i];
        printf("    (%.3f, %.3f)-(%.3f, %.3f) score %.2f class %d\n", r->xmin, r->ymin, r->xmax,
               r->ymax, r->score, r->class);
        const ovra_bbox box = {r->xmin, r->ymin, r->xmax, r->ymax};
        demo_draw_box(annotated, frame.width, frame.height, &box);
        /* Class 2 is the one taken as a face here, though the emulated detector writes class index
           0: the task reports mapped classes. Other classes get a box drawn but go no further. */
        if (r->class == 2)
            faces[face_num++] = (ovra_bbox){r->xmin, r->ymin, r->xmax, r->ymax};
    }
    for (uint16_t i = 0; i < od.thumb_num; ++i)
        failures +=
            demo_write_picture(out_dir, "face_thumb", i, thumbs + (size_t)i * THUMB * THUMB * 4,
                               THUMB, THUMB, THUMB * 4) != 0;

    static ovra_flm flm[MAX_FACES];
    static uint8_t aligned[MAX_FACES * ALIGNED * ALIGNED * 4];
    ovra_flm_param lm;
    memset(&lm, 0, sizeof lm);
    lm.bbox = faces;
    lm.flm = flm;
    lm.face_num = face_num;
    lm.in_buf = frame;
    lm.align_buf.buf.virt = aligned;
    lm.align_buf.buf.size = sizeof aligned;
    lm.align_buf.stride = ALIGNED * 4;
    lm.align_buf.width = ALIGNED;
    lm.align_buf.height = ALIGNED;
    /* With no faces the task is not started; lm.face_num is then 0 already and the loop below does
       nothing. */
    if (face_num > 0 && ovra_proc_task(OVRA_TASK_FLM, &lm) != 0) {
        printf("face landmarks failed\n");
        ++failures;
        /* The count was set before the call, so it is cleared here to keep the loop below from
           printing landmarks that were not produced. */
        lm.face_num = 0;
    }
    printf("face landmarks: %u of %u faces\n", lm.face_num, face_num);
    for (uint16_t i = 0; i < lm.face_num; ++i) {
        const ovra_flm *f = &flm[i];
        printf("    face %u: yaw %.1f pitch %.1f roll %.1f, front %.2f back %.2f, eyes (%u, %u) "
               "(%u, %u), nose (%u, %u), mouth (%u, %u) (%u, %u)\n",
               i, f->yaw, f->pitch, f->roll, f->front_score, f->back_score, f->points[0][0],
               f->points[0][1], f->points[1][0], f->points[1][1], f->points[2][0], f->points[2][1],
               f->points[3][0], f->points[3][1], f->points[4][0], f->points[4][1]);
        /* The key points are pixel positions in the whole frame, so they can be drawn without
           scaling. */
        for (int k = 0; k < 5; ++k)
            demo_draw_point(annotated, frame.width, frame.height, f->points[k][0], f->points[k][1],
                            4);
        failures += demo_write_picture(out_dir, "aligned_face", i,
                                       aligned + (size_t)i * ALIGNED * ALIGNED * 4, ALIGNED,
                                       ALIGNED, ALIGNED * 4) != 0;
    }
    /* Written after the landmark loop so that the copy carries both boxes and key points; the
       index of -1 leaves the number out of the file name. */
    failures += demo_write_picture(out_dir, "frame_annotated", -1, annotated, frame.width,
                                   frame.height, frame.width * 4) != 0;
    failures += demo_recognition(&frame, out_dir) != 0;
    /* Every task that reads the frame has returned by now, so its NPU memory can go. */
    ovra_free_buffer(&frame.buf);
    free(annotated);
    /* Success needs at least one face with landmarks as well as no counted failure. */
    return failures == 0 && lm.face_num > 0 ? 0 : -1;
}
