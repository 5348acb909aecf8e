#include "real_models.h"

#include "ovra/platform/host/onnx_network.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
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

const char *dir_of_models()
{
    return engine_dir.c_str();
}

constexpr ovra::registry::model_dir_ops real_dir{dir_of_models};

// The engine's five-point face template, normalised to the aligned image: left eye, right
// eye, nose tip, left and right mouth corner (x, y).
constexpr float face_template[10] = {0.341916f, 0.461574f, 0.656534f, 0.459834f, 0.500262f,
                                     0.640505f, 0.370976f, 0.824692f, 0.631517f, 0.823251f};

// The test's task type: runs the steps it is given, on the worker.
constexpr uint32_t steps_code = 3;

int32_t steps_check(void *param)
{
    return param != nullptr ? 0 : -1;
}

int32_t steps_run(void *param)
{
    return (*static_cast<const std::function<int32_t()> *>(param))();
}

// The build's task types and the test's; made once, from the build's own table.
const ovra::engine::task_type_table &with_steps()
{
    static const ovra::engine::task_type_table table = [] {
        ovra::engine::task_type_table t = ovra::engine::task_types().get();
        t.types[steps_code] = {steps_check, steps_run, nullptr, nullptr};
        return t;
    }();
    return table;
}

cv::Mat as_mat(const support::rgba_image &in)
{
    return cv::Mat(static_cast<int>(in.height), static_cast<int>(in.width), CV_8UC4,
                   const_cast<uint8_t *>(in.pixels.data()), in.stride());
}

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
    static const std::string dir = [] {
        const char *env = std::getenv("CAM_MODELS_DIR");
        return std::string(env != nullptr && env[0] != '\0' ? env : CAM_MODELS_DIR);
    }();
    return dir;
}

const std::string &missing()
{
    static const std::string why = []() -> std::string {
        if (!ovra::host::onnx_backend_built())
            return "libovra is built without the host NPU's ONNX backend (OpenCV DNN absent)";
        if (!exists(models_dir() + "/manifest.json"))
            return "no models in " + models_dir() + " (run scripts/models)";
        for (const char *f : {"mot.tflite_sgsimg.img", "obj_detection.tflite_sgsimg.img",
                              "face_landmark.tflite_sgsimg.img", "fas.tflite_sgsimg.img",
                              "face_recognition.tflite_sgsimg.img", "fcls.tflite_sgsimg.img",
                              "fangle.tflite_sgsimg.img"})
            if (!exists(models_dir() + "/" + f))
                return models_dir() + "/" + f + " is missing (run scripts/models)";
        for (const char *p : {astronaut, cameraman, hopper})
            if (!exists(p))
                return std::string(p) + " is missing (scripts/bootstrap --models)";
        return "";
    }();
    return why;
}

support::rgba_image photo(const char *path)
{
    support::rgba_image image;
    std::string why;
    const std::string p = path;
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
    : dir_(ovra::registry::model_dir(), real_dir), types_(ovra::engine::task_types(), with_steps())
{
    engine_dir = dir;
    if (ovra_ctx_init(OVRA_TASK_FLAG_LOAD | OVRA_TASK_FLAG_UNLOAD) != 0) {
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
    ok_ = true;
}

engine::~engine()
{
    ovra_ctx_deinit();
}

int32_t engine::on_worker(const std::function<int32_t()> &steps)
{
    return ovra_proc_task(steps_code, const_cast<std::function<int32_t()> *>(&steps));
}

ovra_input_desc engine::input_of(uint32_t id)
{
    ovra_input_desc d{};
    EXPECT_EQ(on_worker([&] { return network_get_input_desc(id, &d); }), 0);
    return d;
}

std::vector<float> engine::forward(uint32_t id, const ovra_img &picture, uint32_t capacity_floats)
{
    std::vector<float> out(capacity_floats);
    const int32_t r = on_worker([&]() -> int32_t {
        ovra_input_desc d{};
        ovra_buffer in{};
        if (network_get_input_desc(id, &d) != 0 || network_get_input(id, &in) != 0)
            return -1;
        const ovra_img dst{static_cast<uint8_t *>(in.virt), d.stride, d.width, d.height};
        if (img_resize_bl(&picture, &dst) != 0)
            return -1;
        ovra_flush_cache(in.virt, in.size);
        ovra_buffer o{out.data(), 0, capacity_floats * 4};
        if (network_forward(id, &in, &o) != 0)
            return -1;
        out.resize(o.size / 4);
        return 0;
    });
    EXPECT_EQ(r, 0) << "network " << id << " did not run";
    if (r != 0)
        out.clear();
    return out;
}

std::vector<face> faces_in(const std::vector<float> &d, uint32_t width, uint32_t height)
{
    std::vector<face> out;
    for (size_t i = 0; i + 6 <= d.size(); i += 6)
        out.push_back({d[i] * width, d[i + 1] * height, d[i + 2] * width, d[i + 3] * height,
                       d[i + 4], static_cast<int>(d[i + 5])});
    return out;
}

support::rgba_image scaled(const support::rgba_image &in, uint32_t width, uint32_t height)
{
    cv::Mat out;
    const bool smaller = width < in.width;
    cv::resize(as_mat(in), out, cv::Size(static_cast<int>(width), static_cast<int>(height)), 0, 0,
               smaller ? cv::INTER_AREA : cv::INTER_LINEAR);
    return from_mat(out);
}

support::rgba_image rotated(const support::rgba_image &in, double degrees)
{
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

std::vector<face> detect_faces(engine &e, const support::rgba_image &picture)
{
    support::rgba_image square;
    square.width = square.height = std::max(picture.width, picture.height);
    square.pixels.resize(size_t{square.stride()} * square.height);
    support::rgba_image src = picture;
    const ovra_img s = src.view(), d = square.view();
    EXPECT_EQ(img_padding(&s, &d), 0);
    return faces_in(e.forward(OVRA_NET_MOT, square.view(), 300), square.width, square.height);
}

ovra_bbox normalised(const face &f, const support::rgba_image &picture)
{
    const float w = static_cast<float>(picture.width), h = static_cast<float>(picture.height);
    return {f.xmin / w, f.ymin / h, f.xmax / w, f.ymax / h};
}

std::vector<std::array<float, 2>> landmarks(engine &e, const support::rgba_image &picture,
                                            const ovra_bbox &box)
{
    ovra_bbox wide{};
    bbox_expand(&box, &wide, 0.025f, 0.025f);
    support::rgba_image src = picture;
    const ovra_img frame = src.view();
    ovra_img crop{};
    crop_image(&frame, &crop, &wide);
    const auto out = e.forward(OVRA_NET_FACE_LANDMARK, crop, 196);
    std::vector<std::array<float, 2>> points;
    if (out.size() != 196)
        return points;
    for (size_t i = 0; i < 98; ++i)
        points.push_back({(wide.xmin + (wide.xmax - wide.xmin) * out[2 * i]) * picture.width,
                          (wide.ymin + (wide.ymax - wide.ymin) * out[2 * i + 1]) * picture.height});
    return points;
}

std::vector<float> feature(engine &e, const support::rgba_image &picture,
                           const std::vector<std::array<float, 2>> &points)
{
    std::vector<float> out(512);
    if (points.size() != 98)
        return {};
    const int32_t r = e.on_worker([&]() -> int32_t {
        ovra_input_desc d{};
        ovra_buffer in{};
        if (network_get_input_desc(OVRA_NET_FACE_RECOGNITION, &d) != 0 ||
            network_get_input(OVRA_NET_FACE_RECOGNITION, &in) != 0)
            return -1;
        const auto &le = points[key_points[0]], &re = points[key_points[1]];
        const double tx0 = face_template[0] * d.width, ty0 = face_template[1] * d.height;
        const double tx1 = face_template[2] * d.width, ty1 = face_template[3] * d.height;
        const double dx = re[0] - le[0], dy = re[1] - le[1];
        const double scale = std::hypot(tx1 - tx0, ty1 - ty0) / std::hypot(dx, dy);
        const double theta = std::atan2(dy, dx);
        const double a = scale * std::cos(theta), b = scale * std::sin(theta);
        const double cx = (le[0] + re[0]) / 2, cy = (le[1] + re[1]) / 2;
        const double m[6] = {a,  b, (tx0 + tx1) / 2 - (a * cx + b * cy),
                             -b, a, (ty0 + ty1) / 2 - (-b * cx + a * cy)};
        cv::Mat input(static_cast<int>(d.height), static_cast<int>(d.width), CV_8UC4, in.virt,
                      d.stride);
        cv::warpAffine(as_mat(picture), input, cv::Mat(2, 3, CV_64F, const_cast<double *>(m)),
                       input.size(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar::all(255));
        ovra_flush_cache(in.virt, in.size);
        ovra_buffer o{out.data(), 0, 2048};
        return network_forward(OVRA_NET_FACE_RECOGNITION, &in, &o) == 0 && o.size == 2048 ? 0 : -1;
    });
    EXPECT_EQ(r, 0) << "network 11 did not run";
    if (r != 0)
        return {};
    double norm = 0;
    for (float v : out)
        norm += double{v} * v;
    for (float &v : out)
        v = static_cast<float>(v / std::sqrt(norm));
    return out;
}

} // namespace real_models
