/*
 * demo_faces.c - the real chain on photos: face recognition tasks of kind 0 through
 * ovra_proc_task, as a camera application runs them, with the real networks on the host NPU.
 */
#include "demo_faces.h"

#include "demo_pictures.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_FACES 5 /* a task never reports more */
#define FEATURE_FLOATS 512
#define PICTURE_W 120
#define PICTURE_H 150
/* Larger inputs are not copied at all, and such a face gets no aligned picture. */
#define MAX_INPUT_SIDE 256 /* the recognition input the demo keeps a copy of */
/* Faces beyond this number are still printed and written as pictures, but are left out of the
   matrix. */
#define MAX_ENTRIES 16     /* faces in the similarity matrix */
/* Only quoted in the printed text; the verdict itself comes from the task's fas_flag. */
#define FAS_THRESHOLD 0.75 /* the engine's anti-spoofing gate */

/* What the networks saw during one task, in the order they ran. */
static struct {
    float fas_scores[MAX_FACES];
    uint32_t fas_count;
    uint8_t aligned[MAX_FACES][MAX_INPUT_SIDE * MAX_INPUT_SIDE * 4];
    uint32_t aligned_w, aligned_h, aligned_count;
} seen;

/* Picks networks by the start of the model's file name and stores their data in seen while a task
   runs. If it is not called, the counts stay 0: faces print as not rated and no aligned pictures
   are written. */
int32_t demo_faces_observe(const char *model_path, const ovra_img *input,
                           ovra_host_npu_output *outputs, uint32_t output_count, void *user)
{
    (void)user;
    const char *file = strrchr(model_path, '/');
    file = file != NULL ? file + 1 : model_path;
    /* The score is the second output value, so an output with fewer than two values is skipped.
       Results beyond MAX_FACES are dropped to stay inside the array. */
    if (strncmp(file, "fas.", 4) == 0 && output_count >= 1 && outputs[0].count >= 2 &&
        seen.fas_count < MAX_FACES)
        seen.fas_scores[seen.fas_count++] = outputs[0].values[1];
    if (strncmp(file, "face_recognition.", 17) == 0 && seen.aligned_count < MAX_FACES &&
        input->width <= MAX_INPUT_SIDE && input->height <= MAX_INPUT_SIDE) {
        uint8_t *to = seen.aligned[seen.aligned_count++];
        /* Goes row by row because the input's stride may be larger than its width. The copy is
           packed at four bytes per pixel, which is why write_aligned passes aligned_w * 4 as its
           stride. */
        for (uint32_t y = 0; y < input->height; ++y)
            memcpy(to + (size_t)y * input->width * 4, input->data + (size_t)y * input->stride,
                   (size_t)input->width * 4);
        /* One size serves all the copies, and the last input stored sets it. */
        seen.aligned_w = input->width;
        seen.aligned_h = input->height;
    }
    return 0; /* the outputs stay the networks' own */
}

/* One photo's task: the record and the arrays it points at. */
typedef struct face_task {
    ovra_fr_param p;
    ovra_bbox boxes[MAX_FACES], picture_boxes[MAX_FACES];
    ovra_flm marks[MAX_FACES], picture_marks[MAX_FACES];
    ovra_fr_score scores[MAX_FACES];
    float features[MAX_FACES][FEATURE_FLOATS];
    uint8_t pictures[MAX_FACES * PICTURE_W * PICTURE_H * 4];
} face_task;

/* A face of the similarity matrix. */
typedef struct entry {
    char name[96];
    float feature[FEATURE_FLOATS];
} entry;

/* Runs one task with the chosen checks and leaves its results in t and the networks' data in seen.
   Both are cleared first, so nothing from an earlier frame remains, not even after a failure. */
static int run_task(face_task *t, const ovra_frame *frame, int check_angle, int check_fas)
{
    memset(t, 0, sizeof *t);
    memset(&seen, 0, sizeof seen);
    ovra_fr_param *p = &t->p;
    p->type = OVRA_FR_ALL;
    p->det_thresh = 0.5f;
    p->bbox = t->boxes;
    p->out_bbox = t->picture_boxes;
    p->flm = t->marks;
    p->out_flm = t->picture_marks;
    p->scores = t->scores;
    /* Goes in as the room in the arrays; after the task the rest of the code reads it as the
       number of faces reported. */
    p->face_num = MAX_FACES;
    p->check_angle = (uint8_t)check_angle;
    p->check_fas = (uint8_t)check_fas;
    /* Copies only the frame record. The buffer stays with demo_picture, which frees it after the
       three tasks. */
    p->in_buf = *frame;
    p->face_buf.buf.virt = t->pictures;
    p->face_buf.buf.size = sizeof t->pictures;
    p->face_buf.stride = PICTURE_W * 4;
    p->face_buf.width = PICTURE_W;
    p->face_buf.height = PICTURE_H;
    p->feature_buf.virt = t->features;
    p->feature_buf.size = sizeof t->features;
    if (ovra_proc_task(OVRA_TASK_FR, p) != 0) {
        printf("  the face recognition task failed (see the log records)\n");
        return -1;
    }
    return 0;
}

/* The index of the face of t with this box, or -1: the tasks on one frame find the same
 * faces with the same boxes, whatever their gates keep. */
static int find_face(const face_task *t, const ovra_bbox *box)
{
    for (uint16_t i = 0; i < t->p.face_num; ++i) {
        const ovra_bbox *b = &t->boxes[i];
        /* Box coordinates are fractions of the frame, so this tolerance is far below one pixel: at
           a width of 4000 it is 0.004 pixels. */
        if (fabsf(b->xmin - box->xmin) < 1e-6f && fabsf(b->ymin - box->ymin) < 1e-6f &&
            fabsf(b->xmax - box->xmax) < 1e-6f && fabsf(b->ymax - box->ymax) < 1e-6f)
            return i;
    }
    return -1;
}

/* The three tasks of one frame: as a camera runs it (angle gates and anti-spoofing), without
 * the angle gates (the anti-spoofing verdict of every face), and without either check (the
 * features of every face the detector and the landmark task found). */
typedef struct frame_tasks {
    face_task gated, spoof_checked, open;
    float fas_scores[MAX_FACES]; /* per face of spoof_checked, in its order */
    uint32_t fas_count;
} frame_tasks;

/* Takes i as an index into the open task. The other two tasks may have dropped faces and so number
   them differently, which is why they are searched by box. */
static void print_face(const frame_tasks *t, uint16_t i, uint32_t width, uint32_t height)
{
    const face_task *o = &t->open;
    const ovra_bbox *b = &o->boxes[i];
    const ovra_flm *m = &o->marks[i];
    const ovra_fr_score *s = &o->scores[i];
    /* The box is scaled from fractions to pixels: an xmin of 0.25 in a frame 800 wide prints as
       200. The key points below are already pixel positions and are printed as they are. */
    printf("  face %u: box (%.0f, %.0f)-(%.0f, %.0f), %.0f x %.0f pixels\n", i, b->xmin * width,
           b->ymin * height, b->xmax * width, b->ymax * height, (b->xmax - b->xmin) * width,
           (b->ymax - b->ymin) * height);
    printf("    key points: eyes (%u, %u) (%u, %u), nose (%u, %u), mouth (%u, %u) (%u, %u)\n",
           m->points[0][0], m->points[0][1], m->points[1][0], m->points[1][1], m->points[2][0],
           m->points[2][1], m->points[3][0], m->points[3][1], m->points[4][0], m->points[4][1]);
    printf("    pose: yaw %.1f, pitch %.1f, roll %.1f degrees; face class: front %.2f, back %.2f\n",
           m->yaw, m->pitch, m->roll, m->front_score, m->back_score);
    printf("    pose scores: pitch %u, yaw %u, roll %u, angle %u\n", s->pitch_score, s->yaw_score,
           s->roll_score, s->angle_score);
    printf("    quality: sharpness %u, pose %u, brightness %u, symmetry %u, aspect %u; "
           "overall %u\n",
           s->sharpness_score, s->pose_score, s->brightness_score, s->symmetry_score,
           s->aspect_score, s->quality_score);
    const int gated = find_face(&t->gated, b);
    if (gated >= 0)
        printf("    angle gates: passed\n");
    else
        printf("    angle gates: DROPPED (a camera's task with check_angle drops this face: "
               "yaw and pitch must lie within 20 degrees)\n");
    const int checked = find_face(&t->spoof_checked, b);
    /* Covers a face the task did not report as well as one for which no score was stored. The
       first test also keeps -1 from turning into a huge unsigned index. */
    if (checked < 0 || (uint32_t)checked >= t->fas_count) {
        printf("    anti-spoofing: not rated\n");
        return;
    }
    const float fas = t->fas_scores[checked];
    /* Relies on the engine's flag and does not compare the score again, so the printed verdict is
       the one the task acted on. */
    if (t->spoof_checked.scores[checked].fas_flag)
        printf("    anti-spoofing: score %.3f, not above %.2f: MARKED AS A SPOOF (fas_flag 1; "
               "with check_fas the face gets no feature)\n",
               fas, FAS_THRESHOLD);
    else
        printf("    anti-spoofing: score %.3f, above %.2f: a live face\n", fas, FAS_THRESHOLD);
}

/* The face pictures, with their boxes and key points drawn. */
static int write_pictures(face_task *t, const char *out_dir, const char *stem)
{
    int failures = 0;
    char name[128];
    for (uint16_t i = 0; i < t->p.face_num; ++i) {
        /* The pictures lie one after another, 120 * 150 * 4 = 72000 bytes each, so picture 2
           starts at byte 144000. */
        uint8_t *picture = t->pictures + (size_t)i * PICTURE_W * PICTURE_H * 4;
        demo_draw_box(picture, PICTURE_W, PICTURE_H, &t->picture_boxes[i]);
        for (int k = 0; k < 5; ++k)
            demo_draw_point(picture, PICTURE_W, PICTURE_H, t->picture_marks[i].points[k][0],
                            t->picture_marks[i].points[k][1], 2);
        snprintf(name, sizeof name, "%s_face_picture", stem);
        /* The comparison adds exactly 1 per failed write, whatever error value comes back, and the
           remaining pictures are still tried. */
        failures +=
            demo_write_picture(out_dir, name, i, picture, PICTURE_W, PICTURE_H, PICTURE_W * 4) != 0;
    }
    return failures;
}

/* The aligned faces the recognition network read, one per face with a feature. */
static int write_aligned(const char *out_dir, const char *stem)
{
    int failures = 0;
    char name[128];
    snprintf(name, sizeof name, "%s_aligned_face", stem);
    for (uint32_t k = 0; k < seen.aligned_count; ++k)
        failures += demo_write_picture(out_dir, name, (int)k, seen.aligned[k], seen.aligned_w,
                                       seen.aligned_h, seen.aligned_w * 4) != 0;
    return failures;
}

/* The frame with every face's box and key points drawn. */
static int write_annotated(const face_task *t, uint8_t *pixels, uint32_t width, uint32_t height,
                           const char *out_dir, const char *stem)
{
    /* Draws over the caller's pixels. Anything that needs the plain photo afterwards has to read
       it again, as demo_faces does for the mirrored picture. */
    for (uint16_t i = 0; i < t->p.face_num; ++i) {
        demo_draw_box(pixels, width, height, &t->boxes[i]);
        for (int k = 0; k < 5; ++k)
            demo_draw_point(pixels, width, height, t->marks[i].points[k][0],
                            t->marks[i].points[k][1], 4);
    }
    char name[128];
    snprintf(name, sizeof name, "%s_annotated", stem);
    return demo_write_picture(out_dir, name, -1, pixels, width, height, width * 4) != 0;
}

/* The order matters because the tasks share seen. The scores must be saved right after the second
   task, and the open task must come last so that write_aligned finds its faces. A failure stops
   the sequence, and the caller then uses none of the results. */
static int run_tasks(frame_tasks *t, const ovra_frame *frame)
{
    if (run_task(&t->gated, frame, 1, 1) != 0 || run_task(&t->spoof_checked, frame, 0, 1) != 0)
        return -1;
    /* Every face that task kept went through the anti-spoofing network once, in order. */
    t->fas_count = seen.fas_count;
    memcpy(t->fas_scores, seen.fas_scores, sizeof t->fas_scores);
    return run_task(&t->open, frame, 0, 0); /* leaves the aligned faces in seen */
}

static uint32_t marked(const face_task *t)
{
    uint32_t n = 0;
    for (uint16_t i = 0; i < t->p.face_num; ++i)
        n += t->scores[i].fas_flag != 0;
    return n;
}

/* The faces of one picture through the chain; their features join the matrix. */
static int demo_picture(const char *label, const char *stem, uint8_t *pixels, uint32_t width,
                        uint32_t height, const char *out_dir, entry *entries, int *entry_count)
{
    /* Static because of its size: the face pictures alone take 3 * 360000 bytes. Each call reuses
       it, so calls must not overlap, and features have to be copied out before the next picture. */
    static frame_tasks tasks;
    ovra_frame frame;
    printf("\n== %s: %u x %u\n", label, width, height);
    /* From here on the frame's buffer belongs to this function, and both later exits free it. */
    if (demo_frame_of(pixels, width, height, &frame) != 0)
        return -1;
    if (run_tasks(&tasks, &frame) != 0) {
        ovra_free_buffer(&frame.buf);
        return -1;
    }
    const face_task *o = &tasks.open;
    /* The number with a feature is the kept faces minus the marked ones, because a face marked as
       a spoof gets none while check_fas is on. */
    printf("face recognition tasks of kind 0 (recognition model version %u):\n"
           "  as a camera runs them, angle gates and anti-spoofing on: %u face%s kept, %u "
           "marked as a spoof, %u with a feature\n"
           "  without the angle gates: %u face%s, %u marked as a spoof\n"
           "  without either check: %u face%s, each with a feature\n",
           o->p.model_version, tasks.gated.p.face_num, tasks.gated.p.face_num == 1 ? "" : "s",
           marked(&tasks.gated), tasks.gated.p.face_num - marked(&tasks.gated),
           tasks.spoof_checked.p.face_num, tasks.spoof_checked.p.face_num == 1 ? "" : "s",
           marked(&tasks.spoof_checked), o->p.face_num, o->p.face_num == 1 ? "" : "s");
    for (uint16_t i = 0; i < o->p.face_num; ++i)
        print_face(&tasks, i, width, height);
    if (marked(&tasks.spoof_checked) > 0)
        printf("  The anti-spoofing network was trained on other pictures than these photos and "
               "takes %s for a spoof.\n",
               marked(&tasks.spoof_checked) == 1 ? "this real face" : "these real faces");
    int failures = write_pictures(&tasks.open, out_dir, stem);
    failures += write_aligned(out_dir, stem);
    failures += write_annotated(&tasks.open, pixels, width, height, out_dir, stem);
    /* Stops quietly when the matrix is full. entry_count is shared by all the pictures of a run,
       so the faces keep one continuous numbering. */
    for (uint16_t i = 0; i < o->p.face_num && *entry_count < MAX_ENTRIES; ++i) {
        entry *e = &entries[(*entry_count)++];
        snprintf(e->name, sizeof e->name, "%s, face %u", label, i);
        memcpy(e->feature, o->features[i], sizeof e->feature);
    }
    ovra_free_buffer(&frame.buf);
    /* A picture without any face counts as a failure too, even when its files were written. */
    return failures == 0 && o->p.face_num > 0 ? 0 : -1;
}

static void print_matrix(const entry *entries, int count)
{
    printf("\n== similarity of the faces' features (ovra_cmp_face_feature; features of the tasks "
           "without the checks)\n");
    for (int a = 0; a < count; ++a)
        printf("  [%d] %s\n", a, entries[a].name);
    printf("      ");
    for (int b = 0; b < count; ++b)
        printf("   [%d]", b);
    printf("\n");
    for (int a = 0; a < count; ++a) {
        printf("  [%d] ", a);
        /* Computes the full square, including each face against itself and both orders of a pair.
           The last argument is a size in bytes, 512 * 4 = 2048, not a number of floats. */
        for (int b = 0; b < count; ++b)
            printf(" %5.3f", ovra_cmp_face_feature(entries[a].feature, entries[b].feature,
                                                   FEATURE_FLOATS * sizeof(float)));
        printf("\n");
    }
}

/* The file name without its directory and ending. */
static void stem_of(const char *path, char *stem, size_t size)
{
    const char *base = strrchr(path, '/');
    base = base != NULL ? base + 1 : path;
    snprintf(stem, size, "%s", base);
    char *dot = strrchr(stem, '.');
    /* Cuts only at the last dot, so "a/team.one.jpg" gives "team.one". A name that merely starts
       with a dot is kept whole, as the stem would otherwise be empty. */
    if (dot != NULL && dot != stem)
        *dot = '\0';
}

static void mirror(uint8_t *pixels, uint32_t width, uint32_t height)
{
    for (uint32_t y = 0; y < height; ++y) {
        /* Handles each four-byte pixel as one unit, so the channels inside it keep their order.
           Rows must be packed, without padding between them. */
        uint32_t *row = (uint32_t *)(void *)(pixels + (size_t)y * width * 4);
        /* The two ends walk towards each other: with width 5 the pairs 0-4 and 1-3 are swapped and
           pixel 2 stays where it is. */
        for (uint32_t l = 0, r = width - 1; l < r; ++l, --r) {
            const uint32_t t = row[l];
            row[l] = row[r];
            row[r] = t;
        }
    }
}

/* Runs the photos one by one and prints the matrix at the end. A photo that fails is counted and
   the next one still runs, so the result is -1 if anything counted went wrong, even though the
   other photos have their output. */
int demo_faces(const char *out_dir, const char *const *photos, int count)
{
    static entry entries[MAX_ENTRIES];
    int entry_count = 0, failures = 0;
    if (demo_make_dir(out_dir) != 0)
        return -1;
    for (int n = 0; n < count; ++n) {
        uint8_t *pixels = NULL;
        uint32_t width = 0, height = 0;
        if (demo_read_picture(photos[n], &pixels, &width, &height) != 0) {
            ++failures;
            continue;
        }
        /* The stem is cut to 63 characters, which leaves room in the 80-byte buffers for the nine
           characters of the mirrored ending. */
        char stem[64], label[80];
        stem_of(photos[n], stem, sizeof stem);
        failures +=
            demo_picture(stem, stem, pixels, width, height, out_dir, entries, &entry_count) != 0;
        free(pixels);
        /* The first face seen the other way round: its feature should stay close. */
        if (n == 0 && demo_read_picture(photos[n], &pixels, &width, &height) == 0) {
            mirror(pixels, width, height);
            char mirrored[80];
            snprintf(label, sizeof label, "%s mirrored", stem);
            snprintf(mirrored, sizeof mirrored, "%s_mirrored", stem);
            failures += demo_picture(label, mirrored, pixels, width, height, out_dir, entries,
                                     &entry_count) != 0;
            free(pixels);
        }
    }
    if (entry_count > 0)
        print_matrix(entries, entry_count);
    return failures == 0 ? 0 : -1;
}
