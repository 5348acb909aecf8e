/*
 * ovra-demo - the inference engine as a camera application uses it, on the host NPU: opens
 * the message box (the engine's log records go to the log collector, `kiro logd`), starts
 * the engine on the models of OVRA_PLUGIN_DIR, loads models, runs tasks, unloads the models
 * and stops.
 *
 *   ovra-demo --photos OUTDIR [--json] PHOTO|DIRECTORY...
 *       the real chain, on the real networks that scripts/models prepares (OVRA_PLUGIN_DIR=
 *       build/models): face recognition tasks of kind 0 on each photo (PNG or JPEG; of a
 *       directory, its .png, .jpg and .jpeg files in name order) and on the first one
 *       mirrored, with the pictures written into OUTDIR (demo_faces.h) and the similarity
 *       matrix of the faces printed. A photo without a face says "no face found"; the exit
 *       status is 1 only when a photo cannot be read or a task fails. With --json, standard
 *       output gets one JSON object per photo and line (its faces with box, key points, pose,
 *       face class, scores, verdicts and feature norm; no mirrored photo), the text goes to
 *       standard error.
 *
 *   ovra-demo [FRAME.png [OUTDIR]]
 *       the emulator's chain, on the sample models of examples/models: a forward pass
 *       through each model, two face feature vectors compared, and with a frame an object
 *       detection task, a face landmark task and the whole face recognition chain on it. The
 *       aligned faces, the face thumbnails, the face pictures of the recognition task and a
 *       copy of the frame with the boxes and key points drawn are written into OUTDIR
 *       (default "ovra-demo-out") as PNG files. The outputs of three models come from an
 *       invoke callback: the recognition model turns the input image into a 512-float
 *       feature, so similar images give similar features; the detector and the landmark
 *       network find the sample frame's flat-coloured faces.
 */
#include <kiro.h>
#include <ovra.h>
#include <ovra_host_npu.h>

#include "demo_faces.h"
#include "demo_vision.h"

#include <dirent.h>
#include <errno.h>
#include <math.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#define DEMO_BOX_ID 4201u
#define FEATURE_FLOATS 512

static const struct {
    uint32_t id;
    const char *name;
} networks[] = {
    {OVRA_NET_MOT, "mot (detector)"},
    {OVRA_NET_OBJ_DETECTION, "obj_detection (detector)"},
    {OVRA_NET_FCLS, "fcls (face class)"},
    {OVRA_NET_FACE_LANDMARK, "face_landmark"},
    {OVRA_NET_FANGLE, "fangle (head angles)"},
    {OVRA_NET_FAS, "fas (anti-spoofing)"},
    {OVRA_NET_FACE_RECOGNITION, "face_recognition"},
};
#define NETWORK_COUNT (sizeof networks / sizeof networks[0])

/* True once the box knows that the log collector asks for the engine's records. */
static int collector_listens(void)
{
    kiro_handler *box = g_msg_box_handler;
    int found = 0;
    g_network_module.send_mutex_lock(box->mutex);
    for (list_head *node = box->neighbors.next; node != &box->neighbors; node = node->next) {
        const kiro_neighbor *n = (const kiro_neighbor *)node;
        for (uint32_t i = 0; n->id == KIRO_LOG_COLLECTOR_ID && i < n->mid_count; ++i)
            found |= n->mids[i] == KIRO_MID_LOG_DEBUG;
    }
    g_network_module.send_mutex_unlock(box->mutex);
    return found;
}

/* Opens the message box and waits up to a second for the collector's advertisement. */
static void open_message_box(void)
{
    if (msg_box_init(DEMO_BOX_ID) != 0) {
        printf("no message box: the engine's log records stay in the process\n");
        return;
    }
    for (int i = 0; i < 20 && !collector_listens(); ++i) {
        struct pollfd p = {msg_get_fd(), POLLIN, 0};
        if (poll(&p, 1, 50) > 0)
            msg_recv_handler(msg_get_fd());
    }
    printf("message box %u open; log collector %s\n", DEMO_BOX_ID,
           collector_listens() ? "listening" : "not found (start `kiro logd`)");
    msg_set_debug_level(0); /* every record, information included */
}

/* The recognition network: the mean brightness of 512 cells of the input (32 x 16), less
 * the image's mean, so that a brighter copy of a face gives the same feature. */
static int32_t recognition_outputs(const char *model_path, const ovra_img *input,
                                   ovra_host_npu_output *outputs, uint32_t output_count, void *user)
{
    (void)user;
    if (strstr(model_path, "face_recognition") == NULL)
        return 0; /* the other models give the floats of their files */
    if (output_count < 1 || outputs[0].count != FEATURE_FLOATS)
        return 1;
    float *f = outputs[0].values;
    const uint32_t cols = 32, rows = 16;
    double total = 0;
    for (uint32_t cell = 0; cell < FEATURE_FLOATS; ++cell) {
        const uint32_t cx = cell % cols, cy = cell / cols;
        const uint32_t x0 = cx * input->width / cols, x1 = (cx + 1) * input->width / cols;
        const uint32_t y0 = cy * input->height / rows, y1 = (cy + 1) * input->height / rows;
        double sum = 0;
        uint32_t n = 0;
        for (uint32_t y = y0; y < y1; ++y)
            for (uint32_t x = x0; x < x1; ++x, ++n) {
                const uint8_t *px = input->data + (size_t)y * input->stride + (size_t)x * 4;
                sum += px[0] + px[1] + px[2];
            }
        f[cell] = n ? (float)(sum / n) : 0.0f;
        total += f[cell];
    }
    for (uint32_t i = 0; i < FEATURE_FLOATS; ++i)
        f[i] -= (float)(total / FEATURE_FLOATS);
    return 0;
}

/* A test picture: a bright disc (a "face") at (cx, cy) on a gradient, plus a brightness
 * offset. */
static void draw(ovra_buffer *in, const ovra_input_desc *d, double cx, double cy, int offset)
{
    uint8_t *p = in->virt;
    for (uint32_t y = 0; y < d->height; ++y)
        for (uint32_t x = 0; x < d->width; ++x) {
            const double dx = (double)x / d->width - cx, dy = (double)y / d->height - cy;
            int v = (int)(60 + 100.0 * x / d->width) + offset;
            if (dx * dx + dy * dy < 0.06)
                v += 90;
            v = v < 0 ? 0 : v > 255 ? 255 : v;
            uint8_t *px = p + (size_t)y * d->stride + (size_t)x * 4;
            px[0] = (uint8_t)v;
            px[1] = (uint8_t)(v * 3 / 4);
            px[2] = (uint8_t)(v / 2);
            px[3] = 255;
        }
    ovra_flush_cache(in->virt, in->size); /* the NPU reads what was flushed */
}

/* One forward pass on a picture written into the shared NPU input buffer. The engine is
 * idle between tasks, so this thread may use the network layer now. */
static int forward(uint32_t id, double cx, double cy, int offset, float *out, uint32_t capacity,
                   uint32_t *bytes)
{
    ovra_input_desc d;
    ovra_buffer in;
    if (network_get_input_desc(id, &d) != 0 || network_get_input(id, &in) != 0)
        return -1;
    draw(&in, &d, cx, cy, offset);
    ovra_buffer result = {out, 0, capacity};
    if (network_forward(id, &in, &result) != 0)
        return -1;
    *bytes = result.size;
    return 0;
}

static void show_outputs(uint32_t id, const float *f, uint32_t bytes)
{
    if (id == OVRA_NET_MOT || id == OVRA_NET_OBJ_DETECTION) {
        printf("    %u detections\n", bytes / 24);
        for (uint32_t i = 0; i < bytes / 24; ++i, f += 6)
            printf("      box (%.2f, %.2f)-(%.2f, %.2f) score %.2f class %.0f\n", f[0], f[1], f[2],
                   f[3], f[4], f[5]);
        if (id == OVRA_NET_OBJ_DETECTION) {
            const ovra_net_desc *desc = network_get_desc(id);
            for (uint32_t i = 0; desc != NULL && i < desc->cls_num; ++i)
                printf("      description maps model class %u to engine class %u\n",
                       desc->cls_map[i][0], desc->cls_map[i][1]);
        }
        return;
    }
    const uint32_t n = bytes / 4;
    printf("    %u floats:", n);
    for (uint32_t i = 0; i < n && i < 6; ++i)
        printf(" %.3f", f[i]);
    printf("%s\n", n > 6 ? " ..." : "");
}

static void normalise(float *f, uint32_t n)
{
    double norm = 0;
    for (uint32_t i = 0; i < n; ++i)
        norm += (double)f[i] * f[i];
    norm = sqrt(norm);
    for (uint32_t i = 0; i < n && norm > 0; ++i)
        f[i] = (float)(f[i] / norm);
}

static int compare_faces(void)
{
    static float a[FEATURE_FLOATS], b[FEATURE_FLOATS], c[FEATURE_FLOATS];
    uint32_t bytes;
    const uint32_t id = OVRA_NET_FACE_RECOGNITION;
    if (forward(id, 0.45, 0.50, 0, a, sizeof a, &bytes) != 0 ||
        forward(id, 0.46, 0.50, 25, b, sizeof b, &bytes) != 0 ||
        forward(id, 0.75, 0.30, 0, c, sizeof c, &bytes) != 0)
        return -1;
    normalise(a, FEATURE_FLOATS);
    normalise(b, FEATURE_FLOATS);
    normalise(c, FEATURE_FLOATS);
    printf("face features: same face, brighter: %.3f; another place: %.3f\n",
           ovra_cmp_face_feature(a, b, sizeof a), ovra_cmp_face_feature(a, c, sizeof a));
    return 0;
}

/* The emulated networks: each model that has a callback of its own gets its outputs there,
 * the others give the floats of their files. */
static int32_t emulated_outputs(const char *model_path, const ovra_img *input,
                                ovra_host_npu_output *outputs, uint32_t output_count, void *user)
{
    if (strstr(model_path, "obj_detection") != NULL)
        return demo_detector_outputs(input, outputs, output_count);
    if (strstr(model_path, "face_landmark") != NULL)
        return demo_landmark_outputs(input, outputs, output_count);
    return recognition_outputs(model_path, input, outputs, output_count, user);
}

/* Starts the engine with every task type: 0, or -1 with the cause printed. A worker that
 * gave up at start (a model failing its checks) leaves a started engine that refuses tasks;
 * its state tells. */
static int start_engine(void)
{
    if (ovra_ctx_init(OVRA_TASK_FLAG_LOAD | OVRA_TASK_FLAG_UNLOAD | OVRA_TASK_FLAG_OD |
                      OVRA_TASK_FLAG_FLM | OVRA_TASK_FLAG_FR) != 0 ||
        __atomic_load_n(&g_ovra_ctx.state, __ATOMIC_ACQUIRE) != OVRA_THREAD_RUNNING) {
        printf("the engine did not start (see the log records)\n");
        ovra_ctx_deinit();
        return -1;
    }
    printf("engine running\n");
    return 0;
}

static void stop_engine(void)
{
    for (size_t i = 0; i < NETWORK_COUNT; ++i) {
        ovra_net_param p = {networks[i].id, 0, 0};
        ovra_proc_task(OVRA_TASK_UNLOAD, &p);
    }
    ovra_ctx_deinit();

    ovra_host_npu_counters c;
    ovra_host_npu_get_counters(&c);
    printf("engine stopped: %u invokes, %u cache flushes, %u NPU allocations (%u left)\n",
           c.invokes, c.flushes, c.allocations, c.live_allocations);
}

/* The real chain: kind 0 takes the first loaded detector of networks 0, 2, 4 and 5, and the
 * real detector of network 4 is the one for 16:9 frames (network 0 would squash them into its
 * square), so network 0 stays unloaded. */
static int photos_demo(const char *out_dir, const char *const *photos, int count, FILE *json)
{
    const char *dir = getenv("OVRA_PLUGIN_DIR");
    printf("ovra-demo: models from %s\n", dir != NULL && dir[0] ? dir : "/overlay/plugins");
    open_message_box();
    static const struct {
        uint32_t id;
        const char *what;
    } chain[] = {
        {OVRA_NET_OBJ_DETECTION, "face detector: BlazeFace, letterboxed (ONNX)"},
        {OVRA_NET_FCLS, "face class: facemesh's presence score (ONNX)"},
        {OVRA_NET_FACE_LANDMARK, "landmarks: facemesh onto 98 points (ONNX)"},
        {OVRA_NET_FANGLE, "face angles: facemesh's mesh fit (ONNX)"},
        {OVRA_NET_FAS, "anti-spoofing: antispoof (ONNX)"},
        {OVRA_NET_FACE_RECOGNITION, "recognition: faceres, 512 floats (ONNX)"},
    };
    ovra_host_npu_set_invoke_cb(demo_faces_observe, NULL);
    if (start_engine() != 0)
        return 1;
    int failures = 0;
    for (size_t i = 0; i < sizeof chain / sizeof chain[0]; ++i) {
        ovra_net_param p = {chain[i].id, 0, 0};
        if (ovra_proc_task(OVRA_TASK_LOAD, &p) != 0) {
            printf("network %2u %-48s load failed (the log records say why)\n", p.net_id,
                   chain[i].what);
            ++failures;
            continue;
        }
        printf("network %2u %-48s loaded, input %u x %u\n", p.net_id, chain[i].what, p.width,
               p.height);
    }
    if (failures == 0)
        printf("every network is real: none is emulated\n");
    if (failures == 0 && demo_faces(out_dir, photos, count, json) != 0)
        ++failures;
    stop_engine();
    return failures == 0 ? 0 : 1;
}

static int emulator_demo(const char *frame, const char *out_dir)
{
    ovra_host_npu_set_invoke_cb(emulated_outputs, NULL);
    if (start_engine() != 0)
        return 1;

    int failures = 0;
    for (size_t i = 0; i < NETWORK_COUNT; ++i) {
        ovra_net_param p = {networks[i].id, 0, 0};
        if (ovra_proc_task(OVRA_TASK_LOAD, &p) != 0) {
            printf("network %2u %-26s load failed\n", p.net_id, networks[i].name);
            ++failures;
            continue;
        }
        printf("network %2u %-26s loaded, input %u x %u\n", p.net_id, networks[i].name, p.width,
               p.height);
    }

    static float out[1200 / 4 > FEATURE_FLOATS ? 1200 / 4 : FEATURE_FLOATS];
    for (size_t i = 0; i < NETWORK_COUNT; ++i) {
        uint32_t bytes = 0;
        const uint32_t id = networks[i].id;
        if (network_get_load_status(id) != OVRA_NET_STATUS_LOADED)
            continue;
        printf("forward pass through network %u:\n", id);
        if (forward(id, 0.5, 0.5, 0, out, sizeof out, &bytes) != 0) {
            printf("    failed\n");
            ++failures;
            continue;
        }
        show_outputs(id, out, bytes);
    }
    if (compare_faces() != 0)
        ++failures;
    if (frame != NULL && demo_vision(frame, out_dir) != 0)
        ++failures;
    stop_engine();
    return failures == 0 ? 0 : 1;
}

/* The photos of the arguments, directories replaced by their pictures (.png, .jpg, .jpeg)
 * in name order: a malloc'ed list of count paths, or null with the cause printed. */
typedef struct photo_list {
    char **paths;
    int count;
} photo_list;

static int is_picture_name(const char *name)
{
    const char *dot = strrchr(name, '.');
    return name[0] != '.' && dot != NULL &&
           (strcasecmp(dot, ".png") == 0 || strcasecmp(dot, ".jpg") == 0 ||
            strcasecmp(dot, ".jpeg") == 0);
}

static int add_photo(photo_list *list, const char *dir, const char *name)
{
    char **grown = realloc(list->paths, sizeof *grown * (size_t)(list->count + 1));
    const size_t n = (dir != NULL ? strlen(dir) + 1 : 0) + strlen(name) + 1;
    char *path = malloc(n);
    if (grown == NULL || path == NULL) {
        free(path);
        if (grown != NULL)
            list->paths = grown;
        printf("out of memory\n");
        return -1;
    }
    list->paths = grown;
    if (dir != NULL)
        snprintf(path, n, "%s/%s", dir, name);
    else
        snprintf(path, n, "%s", name);
    list->paths[list->count++] = path;
    return 0;
}

static int filter_pictures(const struct dirent *e)
{
    return is_picture_name(e->d_name);
}

static int list_photos(char **args, int count, photo_list *list)
{
    for (int i = 0; i < count; ++i) {
        struct stat st;
        if (stat(args[i], &st) != 0 || !S_ISDIR(st.st_mode)) {
            if (add_photo(list, NULL, args[i]) != 0)
                return -1;
            continue;
        }
        struct dirent **names = NULL;
        const int n = scandir(args[i], &names, filter_pictures, alphasort);
        if (n < 0) {
            printf("cannot list %s: %s\n", args[i], strerror(errno));
            return -1;
        }
        int r = 0;
        for (int k = 0; k < n; ++k) {
            if (r == 0)
                r = add_photo(list, args[i], names[k]->d_name);
            free(names[k]);
        }
        free(names);
        if (r != 0)
            return -1;
        if (n == 0)
            printf("%s holds no .png, .jpg or .jpeg file\n", args[i]);
    }
    return 0;
}

static void free_photos(photo_list *list)
{
    for (int i = 0; i < list->count; ++i)
        free(list->paths[i]);
    free(list->paths);
}

/* --json: JSON goes to what standard output was, the text to standard error. */
static FILE *json_output(void)
{
    fflush(stdout);
    const int fd = dup(STDOUT_FILENO);
    FILE *json = fd >= 0 ? fdopen(fd, "w") : NULL;
    if (json == NULL || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        fprintf(stderr, "ovra-demo: cannot set up the JSON output: %s\n", strerror(errno));
        if (json != NULL)
            fclose(json);
        return NULL;
    }
    return json;
}

/* --photos OUTDIR PHOTO...: --json may stand anywhere after --photos. */
static int photos_main(int argc, char **argv)
{
    int want_json = 0, count = 0;
    char *args[argc];
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--json") == 0)
            want_json = 1;
        else
            args[count++] = argv[i];
    }
    if (count < 2) {
        fprintf(stderr, "usage: ovra-demo --photos OUTDIR [--json] PHOTO|DIRECTORY...\n");
        return 64;
    }
    FILE *json = NULL;
    if (want_json && (json = json_output()) == NULL)
        return 1;
    photo_list list = {NULL, 0};
    int status = 1;
    if (list_photos(args + 1, count - 1, &list) == 0)
        status = photos_demo(args[0], (const char *const *)list.paths, list.count, json);
    free_photos(&list);
    if (json != NULL && fclose(json) != 0)
        status = 1;
    return status;
}

int main(int argc, char **argv)
{
    const char *dir = getenv("OVRA_PLUGIN_DIR");
    const int photos = argc > 1 && strcmp(argv[1], "--photos") == 0;
    if (photos && argc < 4) {
        fprintf(stderr, "usage: ovra-demo --photos OUTDIR [--json] PHOTO|DIRECTORY...\n"
                        "       ovra-demo [FRAME.png [OUTDIR]]\n");
        return 64;
    }
    if (photos)
        return photos_main(argc, argv);
    printf("ovra-demo: models from %s\n", dir != NULL && dir[0] ? dir : "/overlay/plugins");
    open_message_box();
    return emulator_demo(argc > 1 ? argv[1] : NULL, argc > 2 ? argv[2] : "ovra-demo-out");
}
