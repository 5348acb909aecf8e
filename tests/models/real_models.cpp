/*
 * Runs the engine on the real networks for the tests and turns its C task interface into plain
 * values. An engine object points the model registry at a directory, starts the context and loads
 * networks; after that, detect, landmark and recognise each copy a picture into an NPU frame, run
 * one task and return its records. A network_outputs object, created before the task, collects
 * through the invoke callback the raw floats each network gave. The engine directory and the
 * callback registration are shared outside these objects, so their lifetimes must enclose the
 * tasks they serve. The remaining functions load, reshape and check pictures.
 */
#include "real_models.h"

#include "ovra/platform/host/onnx_network.h"

#include <ovra_host_npu.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace real_models {

namespace {

bool exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The directory the running engine reads.
std::string engine_dir;

// The pointer goes into engine_dir itself, so it holds only until another engine assigns that
// string.
const char *dir_of_models()
{
    return engine_dir.c_str();
}

constexpr ovra::registry::model_dir_ops real_dir{dir_of_models};

// Wraps the picture's own pixels without a copy: the result must not outlive the picture and may
// only be read, because the const is cast away.
cv::Mat as_mat(const support::rgba_image &in)
{
    return cv::Mat(static_cast<int>(in.height), static_cast<int>(in.width), CV_8UC4,
                   const_cast<uint8_t *>(in.pixels.data()), in.stride());
}

// Copies row by row because a Mat's rows may lie further apart than the picture's. The Mat must
// have four 8-bit channels, already in the picture's channel order.
support::rgba_image from_mat(const cv::Mat &m)
{
    support::rgba_image out;
    out.width = static_cast<uint32_t>(m.cols);
    out.height = static_cast<uint32_t>(m.rows);
    out.pixels.resize(size_t{out.stride()} * out.height);
    for (int y = 0; y < m.rows; ++y)
        std::memcpy(out.pixels.data() + size_t(y) * out.stride(), m.ptr(y), out.stride());
    return out;
}

} // namespace

const char *const astronaut = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";
const char *const cameraman = "/usr/lib/python3/dist-packages/skimage/data/camera.png";
const char *const hopper = "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg";

const std::string &models_dir()
{
    // Read once, on the first call: changing the environment variable later in the process has no
    // effect. A variable set to nothing counts as unset.
    static const std::string dir = [] {
        const char *env = std::getenv("CAM_MODELS_DIR");
        return std::string(env != nullptr && env[0] != '\0' ? env : CAM_MODELS_DIR);
    }();
    return dir;
}

const std::string &missing()
{
    // The checks also run once per process and stop at the first thing lacking, so models
    // installed during a run are not noticed.
    static const std::string why = []() -> std::string {
        if (!ovra::host::onnx_backend_built())
            return "libovra is built without the host NPU's ONNX backend (OpenCV DNN absent)";
        if (!exists(models_dir() + "/manifest.json"))
            return "no models in " + models_dir() + " (run scripts/models)";
        for (const char *f : {"mot.tflite_sgsimg.img", "obj_detection.tflite_sgsimg.img",
                              "face_landmark.tflite_sgsimg.img", "fas.tflite_sgsimg.img",
                              "face_recognition.tflite_sgsimg.img", "fcls.tflite_sgsimg.img",
                              "fangle.tflite_sgsimg.img", "facemesh_canonical.json"})
            if (!exists(models_dir() + "/" + f))
                return models_dir() + "/" + f + " is missing (run scripts/models)";
        for (const char *p : {astronaut, cameraman, hopper})
            if (!exists(p))
                return std::string(p) + " is missing (scripts/bootstrap --models)";
        return "";
    }();
    return why;
}

// Failures are recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value; the caller goes on with whatever picture it gets.
support::rgba_image photo(const char *path)
{
    support::rgba_image image;
    std::string why;
    const std::string p = path;
    // The length test comes first because size() - 4 would wrap around on a shorter path. The
    // match is case-sensitive: other endings go to OpenCV, which decodes to BGR and needs the
    // conversion below.
    if (p.size() > 4 && p.compare(p.size() - 4, 4, ".png") == 0) {
        EXPECT_TRUE(support::read_png(p, image, why)) << why;
        return image;
    }
    cv::Mat bgr = cv::imread(p, cv::IMREAD_COLOR);
    EXPECT_FALSE(bgr.empty()) << "cannot read " << p;
    if (bgr.empty())
        return image;
    cv::Mat rgba;
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    return from_mat(rgba);
}

engine::engine(std::vector<uint32_t> ids, const std::string &dir)
    : dir_(ovra::registry::model_dir(), real_dir)
{
    // Must be set before the context starts and the loads below run, as dir_of_models hands out
    // this string.
    engine_dir = dir;
    // A zero return is not enough: the thread state, read with acquire order, must also say
    // running.
    if (ovra_ctx_init(OVRA_TASK_FLAG_LOAD | OVRA_TASK_FLAG_UNLOAD | OVRA_TASK_FLAG_OD |
                      OVRA_TASK_FLAG_FLM | OVRA_TASK_FLAG_FR) != 0 ||
        __atomic_load_n(&g_ovra_ctx.state, __ATOMIC_ACQUIRE) != OVRA_THREAD_RUNNING) {
        ADD_FAILURE() << "the engine does not start on " << dir;
        return;
    }
    for (uint32_t id : ids) {
        ovra_net_param p{id, 0, 0};
        if (ovra_proc_task(OVRA_TASK_LOAD, &p) != 0) {
            ADD_FAILURE() << "network " << id << " does not load from " << dir;
            return;
        }
    }
    // Reached only when every load succeeded. The early returns still leave a constructed object,
    // so the destructor shuts the context down after a partial start too.
    ok_ = true;
}

engine::~engine()
{
    // The body runs before the members are destroyed, so dir_ outlasts the context.
    ovra_ctx_deinit();
}

npu_frame::npu_frame(const support::rgba_image &picture)
{
    ovra_buffer buf{nullptr, 0, picture.stride() * picture.height};
    if (ovra_alloc_buffer(&buf, 1) != 0) {
        ADD_FAILURE() << "no NPU memory for a " << picture.width << " x " << picture.height
                      << " frame";
        return;
    }
    std::memcpy(buf.virt, picture.pixels.data(), buf.size);
    // The copy may still sit in the CPU cache, so it is flushed before the NPU reads the memory.
    ovra_flush_cache(buf.virt, buf.size);
    // Filled in last: after a failed allocation frame_ keeps its initial value, and the task
    // helpers test ok() before they run anything.
    frame_ = {buf, picture.stride(), picture.width, picture.height};
}

npu_frame::~npu_frame()
{
    if (ok())
        ovra_free_buffer(&frame_.buf);
}

network_outputs::network_outputs()
{
    // The callback gets this object's address, so the object must stay where it is until the
    // destructor withdraws it.
    ovra_host_npu_set_invoke_cb(record, this);
}

network_outputs::~network_outputs()
{
    ovra_host_npu_set_invoke_cb(nullptr, nullptr);
}

std::vector<std::vector<float>> network_outputs::of(const std::string &model_file) const
{
    // The caller gets a copy made under the lock, one entry per run in the order recorded. A file
    // that was never run gives an empty list, which tests use to show that a network was skipped.
    const std::lock_guard<std::mutex> hold(lock_);
    const auto it = seen_.find(model_file);
    return it == seen_.end() ? std::vector<std::vector<float>>{} : it->second;
}

int32_t network_outputs::record(const char *model_path, const ovra_img *, ovra_host_npu_output *o,
                                uint32_t count, void *user)
{
    auto *self = static_cast<network_outputs *>(user);
    const char *slash = std::strrchr(model_path, '/');
    std::vector<float> floats;
    // All output tensors are joined in order: shapes 50 x 4, 50, 50 and 1 give 200 + 50 + 50 + 1 =
    // 301 floats.
    for (uint32_t k = 0; k < count; ++k)
        floats.insert(floats.end(), o[k].values, o[k].values + o[k].count);
    const std::lock_guard<std::mutex> hold(self->lock_);
    // Keyed by the bare file name, so tests need not know the engine's directory.
    self->seen_[slash != nullptr ? slash + 1 : model_path].push_back(std::move(floats));
    return 0;
}

std::vector<ovra_od_result> detect(uint32_t id, const support::rgba_image &picture)
{
    npu_frame frame(picture);
    std::vector<ovra_od_result> results(50);
    ovra_od_param p{};
    p.net_id = id;
    p.score_thresh = 0.5f;
    p.results = results.data();
    // Goes in as the room in results and comes back as the number found, to which the vector is
    // cut below.
    p.num = static_cast<uint16_t>(results.size());
    p.frame = frame.frame();
    if (!frame.ok() || ovra_proc_task(OVRA_TASK_OD, &p) != 0) {
        ADD_FAILURE() << "the object detection task with network " << id << " failed";
        return {};
    }
    results.resize(p.num);
    return results;
}

std::vector<ovra_flm> landmark(const support::rgba_image &picture, std::vector<ovra_bbox> boxes)
{
    npu_frame frame(picture);
    std::vector<ovra_flm> flm(boxes.size());
    ovra_flm_param p{};
    p.bbox = boxes.data();
    p.flm = flm.data();
    p.face_num = static_cast<uint16_t>(boxes.size());
    p.in_buf = frame.frame();
    if (!frame.ok() || ovra_proc_task(OVRA_TASK_FLM, &p) != 0) {
        ADD_FAILURE() << "the face landmark task failed";
        return {};
    }
    flm.resize(p.face_num);
    return flm;
}

recognition recognise(const support::rgba_image &picture, bool check_angle, bool check_fas)
{
    constexpr uint32_t most = 5, floats = 512, picture_bytes = picture_width * picture_height * 4;
    // The feature slots hold a value no unit vector has, so a slot the task leaves shows.
    constexpr float untouched = 7.0f;
    npu_frame frame(picture);
    std::array<ovra_bbox, most> boxes{}, picture_boxes{};
    std::array<ovra_flm, most> flm{}, picture_flm{};
    std::array<ovra_fr_score, most> scores{};
    std::vector<float> features(most * floats, untouched);
    std::vector<uint8_t> pictures(most * picture_bytes);
    ovra_fr_param p{};
    p.type = OVRA_FR_ALL;
    p.det_thresh = 0.5f;
    p.bbox = boxes.data();
    p.out_bbox = picture_boxes.data();
    p.flm = flm.data();
    p.out_flm = picture_flm.data();
    p.scores = scores.data();
    p.face_num = most;
    p.check_angle = check_angle ? 1 : 0;
    p.check_fas = check_fas ? 1 : 0;
    p.in_buf = frame.frame();
    p.face_buf = {{pictures.data(), 0, static_cast<uint32_t>(pictures.size())},
                  picture_width * 4,
                  picture_width,
                  picture_height};
    p.feature_buf = {features.data(), 0, static_cast<uint32_t>(features.size() * sizeof(float))};
    recognition r;
    if (!frame.ok())
        return r;
    r.result = ovra_proc_task(OVRA_TASK_FR, &p);
    r.face_mask = p.face_mask;
    // A failed task yields no faces; face_num now holds the task's count, no longer the capacity
    // passed in.
    for (uint16_t i = 0; r.result == 0 && i < p.face_num; ++i) {
        recognised_face f{boxes[i], flm[i], scores[i], {}, picture_boxes[i], picture_flm[i], {}};
        // Slots are packed by face: face 2's feature starts at float 1024.
        const float *slot = features.data() + size_t{i} * floats;
        if (slot[0] != untouched)
            f.feature.assign(slot, slot + floats);
        f.picture.width = picture_width;
        f.picture.height = picture_height;
        f.picture.pixels.assign(pictures.begin() + i * picture_bytes,
                                pictures.begin() + (i + 1) * picture_bytes);
        r.faces.push_back(std::move(f));
    }
    return r;
}

testing::AssertionResult points_in_face_order(const ovra_flm &flm, const ovra_bbox &box,
                                              uint32_t width, uint32_t height)
{
    // The box is in fractions of the picture, the key points in pixels, so the box is scaled up
    // first.
    const float x0 = box.xmin * width, x1 = box.xmax * width;
    const float y0 = box.ymin * height, y1 = box.ymax * height;
    for (int k = 0; k < 5; ++k) {
        const float x = flm.points[k][0], y = flm.points[k][1];
        if (x < x0 || x > x1 || y < y0 || y > y1)
            return testing::AssertionFailure()
                   << "key point " << k << " (" << x << ", " << y << ") is outside the box (" << x0
                   << ", " << y0 << ")-(" << x1 << ", " << y1 << ")";
    }
    const auto &le = flm.points[0], &re = flm.points[1], &nose = flm.points[2], &lm = flm.points[3],
               &rm = flm.points[4];
    // Left and right are the picture's, and the nose must lie strictly between the eyes, so a full
    // profile fails.
    if (!(le[0] < re[0] && lm[0] < rm[0] && le[0] < nose[0] && nose[0] < re[0]))
        return testing::AssertionFailure() << "the key points are not left before right";
    // The lower eye must be above the nose and the nose above the higher mouth corner: eyes at 110
    // and 112, nose at 130, corners at 150 and 148 pass as 112 < 130 < 148.
    if (!(std::max(le[1], re[1]) < nose[1] && nose[1] < std::min(lm[1], rm[1])))
        return testing::AssertionFailure() << "the key points are not eyes, nose, mouth downwards";
    return testing::AssertionSuccess();
}

support::rgba_image scaled(const support::rgba_image &in, uint32_t width, uint32_t height)
{
    cv::Mat out;
    // Area averaging keeps a shrunk picture from aliasing; the width alone decides, so 512 to 192
    // takes it.
    const bool smaller = width < in.width;
    cv::resize(as_mat(in), out, cv::Size(static_cast<int>(width), static_cast<int>(height)), 0, 0,
               smaller ? cv::INTER_AREA : cv::INTER_LINEAR);
    return from_mat(out);
}

support::rgba_image rotated(const support::rgba_image &in, double degrees)
{
    // Turning about width / 2 by 180 degrees sends x to width - x: in a 512 pixel picture, 277
    // lands on 235. The canvas keeps its size, so corners are cut off and uncovered ones become
    // zero.
    const cv::Mat m =
        cv::getRotationMatrix2D(cv::Point2f(in.width / 2.0f, in.height / 2.0f), degrees, 1.0);
    cv::Mat out;
    cv::warpAffine(as_mat(in), out, m,
                   cv::Size(static_cast<int>(in.width), static_cast<int>(in.height)));
    return from_mat(out);
}

support::rgba_image mirrored(const support::rgba_image &in)
{
    cv::Mat out;
    cv::flip(as_mat(in), out, 1);
    return from_mat(out);
}

support::rgba_image padded_16_9(const support::rgba_image &in)
{
    support::rgba_image out;
    // Cross-multiplied to stay in integers. For 512 x 512, 4608 is not above 8192, so the height
    // stays and the width becomes 8192 / 9 = 910, rounded down. An exact 16:9 picture keeps its
    // size, and neither branch makes the canvas smaller than the picture.
    if (in.width * 9 > in.height * 16) {
        out.width = in.width;
        out.height = in.width * 9 / 16;
    } else {
        out.width = in.height * 16 / 9;
        out.height = in.height;
    }
    out.pixels.resize(size_t{out.stride()} * out.height);
    support::rgba_image src = in;
    const ovra_img s = src.view(), d = out.view();
    EXPECT_EQ(img_padding(&s, &d), 0);
    return out;
}

} // namespace real_models
