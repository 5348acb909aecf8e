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
#define MAX_INPUT_SIDE 256 /* the recognition input the demo keeps a copy of */
#define MAX_ENTRIES 16     /* faces in the similarity matrix */
#define FAS_THRESHOLD 0.75 /* the engine's anti-spoofing gate */
#define ANGLE_LIMIT 20.0f  /* the angle gate: yaw and pitch within +-20 degrees */
/* The pose gate's windows of the geometric head pose: angle 0 (pitch + 90) and angle 1. */
#define NOD_MIN 60.0f
#define NOD_MAX 110.0f
#define TURN_MAX 30.0f
/* The frame sizes the face recognition task takes. */
#define MIN_SIDE 24u
#define MAX_WIDTH 1920u
#define MAX_HEIGHT 1080u

/* What the networks saw during one task, in the order they ran. */
static struct {
    float fas_scores[MAX_FACES];
    uint32_t fas_count;
    float angles[MAX_FACES][3]; /* the face angle network's yaw, pitch, roll */
    uint32_t angle_count;
    uint8_t aligned[MAX_FACES][MAX_INPUT_SIDE * MAX_INPUT_SIDE * 4];
    uint32_t aligned_w, aligned_h, aligned_count;
} seen;

static const char *file_of(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash != NULL ? slash + 1 : path;
}

int32_t demo_faces_observe(const char *model_path, const ovra_img *input,
                           ovra_host_npu_output *outputs, uint32_t output_count, void *user)
{
    (void)user;
    const char *file = file_of(model_path);
    if (strncmp(file, "fas.", 4) == 0 && output_count >= 1 && outputs[0].count >= 2 &&
        seen.fas_count < MAX_FACES)
        seen.fas_scores[seen.fas_count++] = outputs[0].values[1];
    if (strncmp(file, "fangle.", 7) == 0 && output_count >= 1 && outputs[0].count >= 3 &&
        seen.angle_count < MAX_FACES)
        memcpy(seen.angles[seen.angle_count++], outputs[0].values, sizeof seen.angles[0]);
    if (strncmp(file, "face_recognition.", 17) == 0 && seen.aligned_count < MAX_FACES &&
        input->width <= MAX_INPUT_SIDE && input->height <= MAX_INPUT_SIDE) {
        uint8_t *to = seen.aligned[seen.aligned_count++];
        for (uint32_t y = 0; y < input->height; ++y)
            memcpy(to + (size_t)y * input->width * 4, input->data + (size_t)y * input->stride,
                   (size_t)input->width * 4);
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
    float angles[MAX_FACES][3]; /* the angle network's, per landmarked face of open */
    uint32_t angle_count;
} frame_tasks;

/* Everything the demo says about one face of the open task. */
typedef struct face_report {
    ovra_bbox box;
    const ovra_flm *marks;
    const ovra_fr_score *scores;
    int network_found;                    /* the angle network's angles of this face are known */
    float network[3];                     /* yaw, pitch, roll */
    int geometric_found;                  /* the geometric head pose could be estimated */
    float geometric[3];                   /* angle 0 (pitch + 90), angle 1 (yaw), angle 2 */
    int angle_gate, back_gate, pose_gate; /* passed, as check_angle would decide */
    int kept_by_camera;                   /* the gated task kept it */
    int fas_rated, fas_marked;
    float fas_score;
    double feature_norm;
} face_report;

/* The geometric head pose of the face's key points as the pose gate estimates it: in the crop
 * of the box widened by 7 % on each side. Called between tasks, while the engine's worker,
 * the head pose model's other user, is idle. */
static int geometric_pose(const ovra_img *frame, const ovra_bbox *box, const ovra_flm *m,
                          float angles[3])
{
    ovra_bbox e;
    bbox_expand(box, &e, 0.07f, 0.0f);
    ovra_img crop;
    crop_image(frame, &crop, &e);
    const float ew = e.xmax - e.xmin, eh = e.ymax - e.ymin;
    uint16_t points[10];
    for (int k = 0; k < 5; ++k) {
        float nx = ((float)m->points[k][0] / (float)frame->width - e.xmin) / ew;
        float ny = ((float)m->points[k][1] / (float)frame->height - e.ymin) / eh;
        nx = nx > 0.0f ? (nx < 1.0f ? nx : 1.0f) : 0.0f;
        ny = ny > 0.0f ? (ny < 1.0f ? ny : 1.0f) : 0.0f;
        points[2 * k] = (uint16_t)((float)crop.width * nx);
        points[2 * k + 1] = (uint16_t)((float)crop.height * ny);
    }
    return hp_estimate_head_pose(points, crop.width, angles) == 0;
}

static void report_face(const frame_tasks *t, uint16_t i, const ovra_img *frame, face_report *r)
{
    const face_task *o = &t->open;
    memset(r, 0, sizeof *r);
    r->box = o->boxes[i];
    r->marks = &o->marks[i];
    r->scores = &o->scores[i];
    /* The face's roll is the angle network's own: it tells which face an output was. */
    for (uint32_t k = 0; k < t->angle_count && !r->network_found; ++k) {
        if (t->angles[k][2] == r->marks->roll) {
            memcpy(r->network, t->angles[k], sizeof r->network);
            r->network_found = 1;
        }
    }
    r->geometric_found = geometric_pose(frame, &r->box, r->marks, r->geometric);
    const ovra_flm *m = r->marks;
    r->angle_gate = fabsf(m->yaw) <= ANGLE_LIMIT && fabsf(m->pitch) <= ANGLE_LIMIT;
    r->back_gate = !(m->back_score > m->front_score);
    r->pose_gate = r->geometric_found && r->geometric[0] >= NOD_MIN && r->geometric[0] <= NOD_MAX &&
                   fabsf(r->geometric[1]) <= TURN_MAX;
    r->kept_by_camera = find_face(&t->gated, &r->box) >= 0;
    const int checked = find_face(&t->spoof_checked, &r->box);
    if (checked >= 0 && (uint32_t)checked < t->fas_count) {
        r->fas_rated = 1;
        r->fas_score = t->fas_scores[checked];
        r->fas_marked = t->spoof_checked.scores[checked].fas_flag != 0;
    }
    double sum = 0;
    for (uint32_t k = 0; k < FEATURE_FLOATS; ++k)
        sum += (double)o->features[i][k] * o->features[i][k];
    r->feature_norm = sqrt(sum);
}

/* Where the face's yaw or pitch came from: the larger in magnitude of the two estimates. */
static const char *source_of(const face_report *r, float merged, float network)
{
    return r->network_found && merged == network ? "network" : "geometric";
}

static void print_gate(const char *gate, int passed, const char *why)
{
    printf("      %s: %s%s%s\n", gate, passed ? "passed" : "DROPPED", passed ? "" : ": ",
           passed ? "" : why);
}

/* The face in text; coordinates scaled by sx, sy into the photo's pixels. */
static void print_face(const face_report *r, uint16_t i, uint32_t width, uint32_t height, double sx,
                       double sy)
{
    const ovra_bbox *b = &r->box;
    const ovra_flm *m = r->marks;
    const ovra_fr_score *s = r->scores;
    const double w = width * sx, h = height * sy;
    printf("  face %u: box (%.0f, %.0f)-(%.0f, %.0f), %.0f x %.0f pixels\n", i, b->xmin * w,
           b->ymin * h, b->xmax * w, b->ymax * h, (b->xmax - b->xmin) * w, (b->ymax - b->ymin) * h);
    printf("    key points: eyes (%.0f, %.0f) (%.0f, %.0f), nose (%.0f, %.0f), mouth (%.0f, %.0f) "
           "(%.0f, %.0f)\n",
           m->points[0][0] * sx, m->points[0][1] * sy, m->points[1][0] * sx, m->points[1][1] * sy,
           m->points[2][0] * sx, m->points[2][1] * sy, m->points[3][0] * sx, m->points[3][1] * sy,
           m->points[4][0] * sx, m->points[4][1] * sy);
    printf("    pose: yaw %.1f (%s), pitch %.1f (%s), roll %.1f (network) degrees\n", m->yaw,
           source_of(r, m->yaw, r->network[0]), m->pitch, source_of(r, m->pitch, r->network[1]),
           m->roll);
    if (r->network_found)
        printf("      the angle network (facemesh's mesh fitted to a frontal mesh): yaw %.1f, "
               "pitch %.1f, roll %.1f\n",
               r->network[0], r->network[1], r->network[2]);
    if (r->geometric_found)
        printf("      the geometric head pose of the five key points, as the pose gate "
               "estimates it: yaw %.1f, pitch %.1f\n",
               r->geometric[1], r->geometric[0] - 90.0f);
    printf("    face class: front %.3f, back %.3f (facemesh's face-presence score)\n",
           m->front_score, m->back_score);
    printf("    pose scores: pitch %u, yaw %u, roll %u, angle %u\n", s->pitch_score, s->yaw_score,
           s->roll_score, s->angle_score);
    printf("    quality: sharpness %u, pose %u, brightness %u, symmetry %u, aspect %u; "
           "overall %u\n",
           s->sharpness_score, s->pose_score, s->brightness_score, s->symmetry_score,
           s->aspect_score, s->quality_score);
    char why[160];
    printf("    gates of a camera's task (check_angle)%s:\n",
           r->kept_by_camera ? "" : ", which drops this face");
    snprintf(why, sizeof why, "the face's yaw %.1f or pitch %.1f lies beyond %.0f degrees", m->yaw,
             m->pitch, ANGLE_LIMIT);
    print_gate("angle gate", r->angle_gate, why);
    snprintf(why, sizeof why, "its back score %.3f is above its front score %.3f", m->back_score,
             m->front_score);
    print_gate("back-of-head gate", r->back_gate, why);
    snprintf(why, sizeof why,
             "the geometric pitch lies outside %.0f to %.0f or the geometric yaw outside +-%.0f",
             NOD_MIN - 90.0f, NOD_MAX - 90.0f, TURN_MAX);
    print_gate("pose gate", r->pose_gate, r->geometric_found ? why : "no geometric head pose");
    if (!r->fas_rated)
        printf("    anti-spoofing: not rated\n");
    else if (r->fas_marked)
        printf("    anti-spoofing: score %.3f, not above %.2f: MARKED AS A SPOOF (fas_flag 1; "
               "with check_fas the face gets no feature)\n",
               r->fas_score, FAS_THRESHOLD);
    else
        printf("    anti-spoofing: score %.3f, above %.2f: a live face\n", r->fas_score,
               FAS_THRESHOLD);
}

/* JSON text: a string with what JSON must escape escaped, bytes that are not UTF-8 as
 * U+FFFD. */
static void json_string(FILE *f, const char *s)
{
    const unsigned char *p = (const unsigned char *)s;
    fputc('"', f);
    while (*p != 0) {
        const unsigned c = *p;
        if (c == '"' || c == '\\') {
            fprintf(f, "\\%c", c);
            ++p;
        } else if (c < 0x20) {
            fprintf(f, "\\u%04x", c);
            ++p;
        } else if (c < 0x80) {
            fputc((int)c, f);
            ++p;
        } else {
            /* The length of a well-formed sequence starting here, or 0. */
            size_t n = c >= 0xc2 && c <= 0xdf   ? 2
                       : c >= 0xe0 && c <= 0xef ? 3
                       : c >= 0xf0 && c <= 0xf4 ? 4
                                                : 0;
            for (size_t k = 1; k < n; ++k)
                if ((p[k] & 0xc0) != 0x80)
                    n = 0;
            if (n == 3 && ((c == 0xe0 && p[1] < 0xa0) || (c == 0xed && p[1] > 0x9f)))
                n = 0;
            if (n == 4 && ((c == 0xf0 && p[1] < 0x90) || (c == 0xf4 && p[1] > 0x8f)))
                n = 0;
            if (n == 0) {
                fputs("\\ufffd", f);
                ++p;
            } else {
                fwrite(p, 1, n, f);
                p += n;
            }
        }
    }
    fputc('"', f);
}

static void json_number(FILE *f, double v)
{
    if (isfinite(v))
        fprintf(f, "%.6g", v);
    else
        fputs("null", f);
}

static void json_pair(FILE *f, const char *key, double x, double y)
{
    fprintf(f, "\"%s\": [", key);
    json_number(f, x);
    fputs(", ", f);
    json_number(f, y);
    fputc(']', f);
}

static void json_face(FILE *f, const face_report *r, uint32_t width, uint32_t height, double sx,
                      double sy)
{
    static const char *const points[5] = {"left_eye", "right_eye", "nose", "left_mouth",
                                          "right_mouth"};
    const ovra_bbox *b = &r->box;
    const ovra_flm *m = r->marks;
    const ovra_fr_score *s = r->scores;
    const double w = width * sx, h = height * sy;
    fputs("{\"box\": [", f);
    json_number(f, b->xmin * w);
    fputs(", ", f);
    json_number(f, b->ymin * h);
    fputs(", ", f);
    json_number(f, b->xmax * w);
    fputs(", ", f);
    json_number(f, b->ymax * h);
    fputs("], \"box_normalised\": [", f);
    json_number(f, b->xmin);
    fputs(", ", f);
    json_number(f, b->ymin);
    fputs(", ", f);
    json_number(f, b->xmax);
    fputs(", ", f);
    json_number(f, b->ymax);
    fputs("], \"points\": {", f);
    for (int k = 0; k < 5; ++k) {
        json_pair(f, points[k], m->points[k][0] * sx, m->points[k][1] * sy);
        fputs(k < 4 ? ", " : "}", f);
    }
    fputs(", \"pose\": {\"yaw\": ", f);
    json_number(f, m->yaw);
    fputs(", \"pitch\": ", f);
    json_number(f, m->pitch);
    fputs(", \"roll\": ", f);
    json_number(f, m->roll);
    fprintf(f, ", \"yaw_from\": \"%s\", \"pitch_from\": \"%s\"",
            source_of(r, m->yaw, r->network[0]), source_of(r, m->pitch, r->network[1]));
    fputs(", \"network\": ", f);
    if (r->network_found) {
        fputs("{\"yaw\": ", f);
        json_number(f, r->network[0]);
        fputs(", \"pitch\": ", f);
        json_number(f, r->network[1]);
        fputs(", \"roll\": ", f);
        json_number(f, r->network[2]);
        fputc('}', f);
    } else {
        fputs("null", f);
    }
    fputs(", \"geometric_pose_gate\": ", f);
    if (r->geometric_found) {
        fputs("{\"yaw\": ", f);
        json_number(f, r->geometric[1]);
        fputs(", \"pitch\": ", f);
        json_number(f, r->geometric[0] - 90.0);
        fputc('}', f);
    } else {
        fputs("null", f);
    }
    fputs("}, \"face_class\": {\"front\": ", f);
    json_number(f, m->front_score);
    fputs(", \"back\": ", f);
    json_number(f, m->back_score);
    fprintf(f,
            "}, \"scores\": {\"pitch\": %u, \"yaw\": %u, \"roll\": %u, \"angle\": %u, "
            "\"sharpness\": %u, \"pose\": %u, \"brightness\": %u, \"symmetry\": %u, "
            "\"aspect\": %u, \"quality\": %u}",
            s->pitch_score, s->yaw_score, s->roll_score, s->angle_score, s->sharpness_score,
            s->pose_score, s->brightness_score, s->symmetry_score, s->aspect_score,
            s->quality_score);
    fprintf(f,
            ", \"verdicts\": {\"angle_gate\": %s, \"back_of_head_gate\": %s, \"pose_gate\": %s, "
            "\"kept_by_camera_task\": %s, \"anti_spoofing\": ",
            r->angle_gate ? "true" : "false", r->back_gate ? "true" : "false",
            r->pose_gate ? "true" : "false", r->kept_by_camera ? "true" : "false");
    if (r->fas_rated) {
        fputs("{\"score\": ", f);
        json_number(f, r->fas_score);
        fprintf(f, ", \"live\": %s}", r->fas_marked ? "false" : "true");
    } else {
        fputs("null", f);
    }
    fputs("}, \"feature_norm\": ", f);
    json_number(f, r->feature_norm);
    fputc('}', f);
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

static int run_tasks(frame_tasks *t, const ovra_frame *frame)
{
    if (run_task(&t->gated, frame, 1, 1) != 0 || run_task(&t->spoof_checked, frame, 0, 1) != 0)
        return -1;
    /* Every face that task kept went through the anti-spoofing network once, in order. */
    t->fas_count = seen.fas_count;
    memcpy(t->fas_scores, seen.fas_scores, sizeof t->fas_scores);
    if (run_task(&t->open, frame, 0, 0) != 0) /* leaves the aligned faces in seen */
        return -1;
    t->angle_count = seen.angle_count;
    memcpy(t->angles, seen.angles, sizeof t->angles);
    return 0;
}

static uint32_t marked(const face_task *t)
{
    uint32_t n = 0;
    for (uint16_t i = 0; i < t->p.face_num; ++i)
        n += t->scores[i].fas_flag != 0;
    return n;
}

/* One picture as the face recognition task gets it, and how it maps onto the photo. */
typedef struct photo {
    const char *path;
    const char *label; /* what the text calls it */
    const char *stem;  /* its pictures' file names start with it */
    uint8_t *pixels;   /* width x height, packed */
    uint32_t width, height;
    uint32_t photo_width, photo_height; /* as read, before any scaling */
} photo;

static void json_photo_head(FILE *json, const photo *ph)
{
    fputs("{\"photo\": ", json);
    json_string(json, ph->path);
    fprintf(json, ", \"width\": %u, \"height\": %u", ph->photo_width, ph->photo_height);
    if (ph->width != ph->photo_width || ph->height != ph->photo_height)
        fprintf(json, ", \"analysed\": {\"width\": %u, \"height\": %u}", ph->width, ph->height);
}

/* The faces of one picture through the chain; their features join the matrix. 0 when the
 * tasks ran and the pictures were written, whether or not a face was found. */
static int demo_picture(const photo *ph, const char *out_dir, entry *entries, int *entry_count,
                        FILE *json)
{
    static frame_tasks tasks;
    ovra_frame frame;
    printf("\n== %s: %u x %u", ph->label, ph->photo_width, ph->photo_height);
    if (ph->width != ph->photo_width || ph->height != ph->photo_height)
        printf(", scaled to %u x %u (the face recognition task takes at most %u x %u)", ph->width,
               ph->height, MAX_WIDTH, MAX_HEIGHT);
    printf("\n");
    if (demo_frame_of(ph->pixels, ph->width, ph->height, &frame) != 0)
        return -1;
    if (run_tasks(&tasks, &frame) != 0) {
        ovra_free_buffer(&frame.buf);
        return -1;
    }
    const face_task *o = &tasks.open;
    const ovra_img view = {ph->pixels, ph->width * 4, ph->width, ph->height};
    const double sx = (double)ph->photo_width / ph->width,
                 sy = (double)ph->photo_height / ph->height;
    if (o->p.face_num == 0) {
        printf("no face found\n");
    } else {
        printf("face recognition tasks of kind 0 (recognition model version %u):\n"
               "  as a camera runs them, angle gates and anti-spoofing on: %u face%s kept, %u "
               "marked as a spoof, %u with a feature\n"
               "  without the angle gates: %u face%s, %u marked as a spoof\n"
               "  without either check: %u face%s, each with a feature\n",
               o->p.model_version, tasks.gated.p.face_num, tasks.gated.p.face_num == 1 ? "" : "s",
               marked(&tasks.gated), tasks.gated.p.face_num - marked(&tasks.gated),
               tasks.spoof_checked.p.face_num, tasks.spoof_checked.p.face_num == 1 ? "" : "s",
               marked(&tasks.spoof_checked), o->p.face_num, o->p.face_num == 1 ? "" : "s");
    }
    if (json != NULL) {
        json_photo_head(json, ph);
        fputs(", \"faces\": [", json);
    }
    for (uint16_t i = 0; i < o->p.face_num; ++i) {
        face_report r;
        report_face(&tasks, i, &view, &r);
        print_face(&r, i, ph->width, ph->height, sx, sy);
        if (json != NULL) {
            if (i > 0)
                fputs(", ", json);
            json_face(json, &r, ph->width, ph->height, sx, sy);
        }
    }
    if (json != NULL) {
        fputs("]}\n", json);
        fflush(json);
    }
    if (marked(&tasks.spoof_checked) > 0)
        printf("  The anti-spoofing network was trained on other pictures than these photos and "
               "takes %s for a spoof.\n",
               marked(&tasks.spoof_checked) == 1 ? "this real face" : "these real faces");
    int failures = write_pictures(&tasks.open, out_dir, ph->stem);
    failures += write_aligned(out_dir, ph->stem);
    failures += write_annotated(&tasks.open, ph->pixels, ph->width, ph->height, out_dir, ph->stem);
    for (uint16_t i = 0; i < o->p.face_num && *entry_count < MAX_ENTRIES; ++i) {
        entry *e = &entries[(*entry_count)++];
        snprintf(e->name, sizeof e->name, "%s, face %u", ph->label, i);
        memcpy(e->feature, o->features[i], sizeof e->feature);
    }
    ovra_free_buffer(&frame.buf);
    return failures == 0 ? 0 : -1;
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
    snprintf(stem, size, "%s", file_of(path));
    char *dot = strrchr(stem, '.');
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

/* Scales a photo larger than the task takes down to fit (keeping its aspect): 0, or -1 when
 * there is no memory. The pixels may be replaced. */
static int fit_task(photo *ph)
{
    if (ph->width <= MAX_WIDTH && ph->height <= MAX_HEIGHT)
        return 0;
    const double f = fmin((double)MAX_WIDTH / ph->width, (double)MAX_HEIGHT / ph->height);
    uint32_t w = (uint32_t)(ph->width * f), h = (uint32_t)(ph->height * f);
    w = w < 1 ? 1 : w > MAX_WIDTH ? MAX_WIDTH : w;
    h = h < 1 ? 1 : h > MAX_HEIGHT ? MAX_HEIGHT : h;
    uint8_t *scaled = demo_scale_picture(ph->pixels, ph->width, ph->height, w, h);
    if (scaled == NULL) {
        printf("no memory to scale %s\n", ph->path);
        return -1;
    }
    free(ph->pixels);
    ph->pixels = scaled;
    ph->width = w;
    ph->height = h;
    return 0;
}

/* One photo file: read, fitted to the task, through the chain (and mirrored, when asked).
 * 0 when it was read and its tasks ran. */
static int demo_photo(const char *path, int with_mirror, const char *out_dir, entry *entries,
                      int *entry_count, FILE *json)
{
    char stem[64], label[80], mirrored_stem[80];
    stem_of(path, stem, sizeof stem);
    photo ph = {path, stem, stem, NULL, 0, 0, 0, 0};
    if (demo_read_picture(path, &ph.pixels, &ph.width, &ph.height) != 0) {
        if (json != NULL) {
            fputs("{\"photo\": ", json);
            json_string(json, path);
            fputs(", \"error\": \"cannot read the file as a PNG or JPEG picture\"}\n", json);
            fflush(json);
        }
        return -1;
    }
    ph.photo_width = ph.width;
    ph.photo_height = ph.height;
    if (ph.width < MIN_SIDE || ph.height < MIN_SIDE) {
        printf("\n== %s: %u x %u\nno face found (the face recognition task takes pictures of at "
               "least %u x %u)\n",
               stem, ph.width, ph.height, MIN_SIDE, MIN_SIDE);
        if (json != NULL) {
            json_photo_head(json, &ph);
            fprintf(json, ", \"faces\": [], \"note\": \"smaller than %u x %u\"}\n", MIN_SIDE,
                    MIN_SIDE);
            fflush(json);
        }
        free(ph.pixels);
        return 0;
    }
    int r = fit_task(&ph) == 0 ? demo_picture(&ph, out_dir, entries, entry_count, json) : -1;
    if (r == 0 && with_mirror) {
        /* The first face seen the other way round: its feature should stay close. (The
         * annotated copy drew on the pixels: read them again.) */
        free(ph.pixels);
        ph.pixels = NULL;
        if (demo_read_picture(path, &ph.pixels, &ph.width, &ph.height) != 0 || fit_task(&ph) != 0) {
            r = -1;
        } else {
            mirror(ph.pixels, ph.width, ph.height);
            snprintf(label, sizeof label, "%s mirrored", stem);
            snprintf(mirrored_stem, sizeof mirrored_stem, "%s_mirrored", stem);
            ph.label = label;
            ph.stem = mirrored_stem;
            r = demo_picture(&ph, out_dir, entries, entry_count, NULL);
        }
    }
    free(ph.pixels);
    return r;
}

int demo_faces(const char *out_dir, const char *const *photos, int count, FILE *json)
{
    static entry entries[MAX_ENTRIES];
    int entry_count = 0, failures = 0;
    if (demo_make_dir(out_dir) != 0)
        return -1;
    printf("\nThe face landmark task takes for a face's yaw and pitch the larger in magnitude of "
           "the angle network's and the geometric head pose's of the five key points, for its "
           "roll the network's. With check_angle a face is dropped by the angle gate when that "
           "yaw or pitch lies beyond %.0f degrees, by the back-of-head gate when its back score "
           "is above its front score, and by the pose gate when the geometric head pose alone "
           "lies outside its window (pitch %.0f to %.0f, yaw +-%.0f), whatever the network "
           "says.\n",
           ANGLE_LIMIT, NOD_MIN - 90.0f, NOD_MAX - 90.0f, TURN_MAX);
    for (int n = 0; n < count; ++n)
        failures += demo_photo(photos[n], n == 0 && json == NULL, out_dir, entries, &entry_count,
                               json) != 0;
    if (entry_count > 0)
        print_matrix(entries, entry_count);
    return failures == 0 ? 0 : -1;
}
