// The face landmark task per face on the host NPU emulator, and its alignment warp alone,
// against OpenCV in the same run.
//
// flm_task_per_face: task_flm_proc on one face of a 1920 x 1080 frame (crop, one resize
// shared by the three networks, three forward passes, key points, head pose, alignment into
// 112 x 112), against the same steps built on OpenCV: cv::resize (INTER_LINEAR) of the crop
// into each network's input, the same forward passes, and cv::warpAffine (INTER_NEAREST)
// with the same transform. Items are faces.
//
// flm_align_warp: the nearest-neighbour warp of a turned face from the frame into
// W x W pixels against cv::warpAffine with INTER_NEAREST on the same transform. The two
// round sample positions differently, so the reference is checked to agree on nearly every
// pixel, not on all; the case compares speed. Items are output pixels (M items/s is
// megapixels per second). OpenCV runs on one thread, as the engine's worker does.
#include "ovra/tasks/face_align.h"

#include <ovra.h>

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t frame_w = 1920, frame_h = 1080, aligned = 112;

// A camera-like frame: gradients with noise.
struct frame {
    frame() : px(std::size_t{frame_w} * frame_h * 4), img{px.data(), frame_w * 4, frame_w, frame_h}
    {
        std::mt19937 rng(9);
        for (std::uint32_t y = 0; y < frame_h; ++y)
            for (std::uint32_t x = 0; x < frame_w; ++x) {
                std::uint8_t *p = &px[(std::size_t{y} * frame_w + x) * 4];
                p[0] = static_cast<std::uint8_t>((x / 8 + rng() % 16) & 255);
                p[1] = static_cast<std::uint8_t>((y / 4 + rng() % 16) & 255);
                p[2] = static_cast<std::uint8_t>(((x + y) / 8 + rng() % 16) & 255);
                p[3] = 255;
            }
    }
    std::vector<std::uint8_t> px;
    ovra_img img;
};

const frame &the_frame()
{
    static const frame f;
    return f;
}

cv::Mat mat_of(const ovra_img &img)
{
    return cv::Mat(static_cast<int>(img.height), static_cast<int>(img.width), CV_8UC4, img.data,
                   img.stride);
}

// The share of equal pixels of two images of the same size.
double agreement(const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b)
{
    std::size_t same = 0;
    for (std::size_t i = 0; i + 4 <= a.size(); i += 4)
        same += std::memcmp(&a[i], &b[i], 4) == 0;
    return a.empty() ? 0 : static_cast<double>(same) / static_cast<double>(a.size() / 4);
}

// OpenCV's form of the inverse transform: it samples at M (x, y, 1) for pixel (x, y), where
// ours samples at G (x + 0.5, y + 0.5, 1) - 0.5.
cv::Mat opencv_matrix(const ovra::align::affine &g)
{
    cv::Mat m(2, 3, CV_64F);
    for (int r = 0; r < 2; ++r) {
        m.at<double>(r, 0) = g.m[r][0];
        m.at<double>(r, 1) = g.m[r][1];
        m.at<double>(r, 2) = g.m[r][2] + 0.5 * (g.m[r][0] + g.m[r][1]) - 0.5;
    }
    return m;
}

void warp_opencv(const cv::Mat &src, cv::Mat &dst, const cv::Mat &m)
{
    cv::warpAffine(src, dst, m, dst.size(), cv::INTER_NEAREST | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, cv::Scalar::all(255));
}

// Key points of a face turned by 12 degrees in the frame, 150 pixels between the eyes.
void face_points(ovra::align::key_points &p)
{
    const double a = 12 * M_PI / 180, c = std::cos(a), s = std::sin(a);
    const double local[5][2] = {{-75, -60}, {75, -60}, {0, 0}, {-55, 70}, {55, 70}};
    for (int i = 0; i < 5; ++i) {
        p[i][0] = static_cast<std::uint16_t>(900 + c * local[i][0] - s * local[i][1]);
        p[i][1] = static_cast<std::uint16_t>(500 + s * local[i][0] + c * local[i][1]);
    }
}

void warp_ours(benchmark::State &state, std::uint32_t side)
{
    ovra::align::key_points p;
    face_points(p);
    ovra::align::affine g;
    if (!ovra::align::inverse_transform(p, side, side, g)) {
        state.SkipWithError("no transform");
        return;
    }
    std::vector<std::uint8_t> out(std::size_t{side} * side * 4), plain(out.size());
    ovra::align::warp_nearest(the_frame().img, g, out.data(), side, side);
    ovra::align::warp_nearest_plain(the_frame().img, g, plain.data(), side, side);
    if (out != plain) {
        state.SkipWithError("result differs from the plain form");
        return;
    }
    for (auto _ : state) {
        ovra::align::warp_nearest(the_frame().img, g, out.data(), side, side);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * side * side);
}

void warp_ref_opencv(benchmark::State &state, std::uint32_t side)
{
    cv::setNumThreads(1);
    ovra::align::key_points p;
    face_points(p);
    ovra::align::affine g;
    ovra::align::inverse_transform(p, side, side, g);
    std::vector<std::uint8_t> ours(std::size_t{side} * side * 4), out(ours.size());
    ovra::align::warp_nearest(the_frame().img, g, ours.data(), side, side);
    const cv::Mat src = mat_of(the_frame().img), m = opencv_matrix(g);
    cv::Mat dst(static_cast<int>(side), static_cast<int>(side), CV_8UC4, out.data());
    warp_opencv(src, dst, m);
    if (agreement(ours, out) < 0.99) {
        state.SkipWithError("OpenCV's warp does not sample where ours does");
        return;
    }
    for (auto _ : state) {
        warp_opencv(src, dst, m);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * side * side);
}

// ------------------------------------------------------------------------ the task

// Landmarks normalised to a crop of (775, 380)-(1025, 620) that put the key points on the
// turned face of face_points; the other landmarks sit in the middle.
std::string landmark_values()
{
    ovra::align::key_points p;
    face_points(p);
    std::vector<float> v(196, 0.5f);
    const int index[5] = {96, 97, 54, 76, 82};
    for (int i = 0; i < 5; ++i) {
        v[2 * index[i]] = (p[i][0] + 0.5f - 775) / 250;
        v[2 * index[i] + 1] = (p[i][1] + 0.5f - 380) / 240;
    }
    std::ostringstream s;
    for (std::size_t i = 0; i < v.size(); ++i)
        s << (i ? ", " : "") << v[i];
    return s.str();
}

void write_model(const std::string &path, std::uint32_t side, const std::string &outputs)
{
    std::ofstream(path) << R"({"host_npu_model": 1, "variable_buffer_size": 65536, "input": [1, )"
                        << side << ", " << side << R"(, 3], "outputs": )" << outputs << "}";
    std::ofstream(path + "_check") << "1";
}

// The networks 7, 8 and 9 loaded on the emulator, with this thread as the engine's worker.
bool networks_ready()
{
    static const bool ready = [] {
        char templ[] = "/tmp/flm_bench_XXXXXX";
        const char *made = mkdtemp(templ);
        if (made == nullptr)
            return false;
        static const std::string dir = made;
        write_model(dir + "/fcls.tflite_sgsimg.img", 64,
                    R"([{"shape": [1, 2], "values": [0.9, 0.1]}])");
        write_model(dir + "/face_landmark.tflite_sgsimg.img", 112,
                    R"([{"shape": [1, 196], "values": [)" + landmark_values() + "]}]");
        write_model(dir + "/fangle.tflite_sgsimg.img", 64,
                    R"([{"shape": [1, 3], "values": [5, -3, 12]}])");
        std::atexit([] {
            network_ctx_deinit();
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        setenv("OVRA_PLUGIN_DIR", dir.c_str(), 1);
        return network_ctx_init() == 0 && network_load(7) == 0 && network_load(8) == 0 &&
               network_load(9) == 0 && task_flm_init() == 0;
    }();
    return ready;
}

// The face box of face_points, normalised; grown by 2.5 % it is the crop of landmark_values.
constexpr ovra_bbox face_box{780.95f / 1920, 385.71f / 1080, 1019.05f / 1920, 614.29f / 1080};

ovra_flm_param task_record(ovra_bbox &box, ovra_flm &rec, std::vector<std::uint8_t> &out)
{
    ovra_flm_param p{};
    p.bbox = &box;
    p.flm = &rec;
    p.face_num = 1;
    p.in_buf.buf = {the_frame().img.data, 0, frame_w * 4 * frame_h};
    p.in_buf.stride = frame_w * 4;
    p.in_buf.width = frame_w;
    p.in_buf.height = frame_h;
    p.align_buf.buf = {out.data(), 0, static_cast<std::uint32_t>(out.size())};
    p.align_buf.stride = aligned * 4;
    p.align_buf.width = aligned;
    p.align_buf.height = aligned;
    return p;
}

bool run_task(std::vector<std::uint8_t> &out, ovra_flm &rec)
{
    ovra_bbox box = face_box;
    ovra_flm_param p = task_record(box, rec, out);
    return task_flm_proc(&p) == 0 && p.face_num == 1;
}

void task_ours(benchmark::State &state)
{
    std::vector<std::uint8_t> out(aligned * aligned * 4);
    ovra_flm rec{};
    if (!networks_ready() || !run_task(out, rec)) {
        state.SkipWithError("the face is not processed");
        return;
    }
    for (auto _ : state) {
        run_task(out, rec);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The same face with OpenCV doing the pixel work: a resize per network, the warp at the end.
bool run_opencv(std::vector<std::uint8_t> &out, const ovra_flm &ours)
{
    ovra_bbox e;
    bbox_expand(&face_box, &e, 0.025f, 0.025f);
    ovra_img crop;
    crop_image(&the_frame().img, &crop, &e);
    const cv::Mat crop_mat = mat_of(crop);
    static float scores[2], landmarks[196], angles[3];
    const struct {
        std::uint32_t id;
        float *out;
        std::uint32_t bytes;
    } nets[] = {
        {7, scores, sizeof scores}, {8, landmarks, sizeof landmarks}, {9, angles, sizeof angles}};
    for (const auto &n : nets) {
        ovra_input_desc d{};
        ovra_buffer in{};
        if (network_get_input_desc(n.id, &d) != 0 || network_get_input(n.id, &in) != 0)
            return false;
        cv::Mat input(static_cast<int>(d.height), static_cast<int>(d.width), CV_8UC4, in.virt,
                      d.stride);
        cv::resize(crop_mat, input, input.size(), 0, 0, cv::INTER_LINEAR);
        ovra_flush_cache(in.virt, in.size);
        ovra_buffer o{n.out, 0, n.bytes};
        if (network_forward(n.id, &in, &o) != 0)
            return false;
    }
    ovra::align::affine g;
    if (!ovra::align::inverse_transform(ours.points, aligned, aligned, g))
        return false;
    cv::Mat dst(aligned, aligned, CV_8UC4, out.data());
    warp_opencv(mat_of(the_frame().img), dst, opencv_matrix(g));
    return true;
}

void task_ref_opencv(benchmark::State &state)
{
    cv::setNumThreads(1);
    std::vector<std::uint8_t> ours(aligned * aligned * 4), out(ours.size());
    ovra_flm rec{};
    if (!networks_ready() || !run_task(ours, rec) || !run_opencv(out, rec) ||
        agreement(ours, out) < 0.99) {
        state.SkipWithError("the OpenCV steps do not give our aligned face");
        return;
    }
    for (auto _ : state) {
        run_opencv(out, rec);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

} // namespace

BENCHMARK(task_ours)->Name("flm_task_per_face/ours");
BENCHMARK(task_ref_opencv)->Name("flm_task_per_face/ref_opencv_resize_warp");
BENCHMARK_CAPTURE(warp_ours, 112, 112)->Name("flm_align_warp_112/ours");
BENCHMARK_CAPTURE(warp_ref_opencv, 112, 112)->Name("flm_align_warp_112/ref_opencv_warp_nearest");
BENCHMARK_CAPTURE(warp_ours, 256, 256)->Name("flm_align_warp_256/ours");
BENCHMARK_CAPTURE(warp_ref_opencv, 256, 256)->Name("flm_align_warp_256/ref_opencv_warp_nearest");

BENCHMARK_MAIN();
