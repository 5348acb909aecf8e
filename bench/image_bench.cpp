// The image operations against OpenCV on the same CV_8UC4 pixels in the same run:
// img_resize_bl against cv::resize INTER_LINEAR, img_resize_nn against INTER_NEAREST,
// img_padding against cv::copyMakeBorder, and per face and per call ovra_iqa and
// hp_estimate_head_pose. OpenCV runs on one thread, as our operations do on the engine's
// worker. The resizes round differently from OpenCV, so ours is checked against our plain
// reference before timing; the padding is checked against OpenCV's canvas byte for byte.
// Items are destination pixels (resizes, padding), faces (quality) and estimates (pose).
#include "ovra/image/image_ops.h"
#include "ovra/image/image_quality.h"

#include <ovra.h>

#include <benchmark/benchmark.h>

#if IMAGE_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// A camera-like frame: smooth gradients with sensor noise, packed rows.
struct frame {
    frame(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 7)
        : px(std::size_t{w} * h * 4), img{px.data(), w * 4, w, h}
    {
        std::mt19937 rng(seed);
        for (std::uint32_t y = 0; y < h; ++y) {
            for (std::uint32_t x = 0; x < w; ++x) {
                std::uint8_t *p = &px[(std::size_t{y} * w + x) * 4];
                p[0] = static_cast<std::uint8_t>((x * 255 / w + rng() % 16) & 255);
                p[1] = static_cast<std::uint8_t>((y * 255 / h + rng() % 16) & 255);
                p[2] = static_cast<std::uint8_t>(((x + y) / 4 + rng() % 16) & 255);
                p[3] = 255;
            }
        }
    }
    std::vector<std::uint8_t> px;
    ovra_img img;
};

// One frame per size, shared by every case of that size: ours and the reference read the
// very same pixels.
const frame &frame_of(std::uint32_t w, std::uint32_t h)
{
    static std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<frame>> frames;
    auto &f = frames[{w, h}];
    if (!f)
        f = std::make_unique<frame>(w, h);
    return *f;
}

struct canvas {
    canvas(std::uint32_t w, std::uint32_t h)
        : px(std::size_t{w} * h * 4), img{px.data(), w * 4, w, h}
    {
    }
    std::vector<std::uint8_t> px;
    ovra_img img;
};

#if IMAGE_BENCH_OPENCV
cv::Mat mat_of(const ovra_img &img)
{
    return cv::Mat(static_cast<int>(img.height), static_cast<int>(img.width), CV_8UC4, img.data,
                   img.stride);
}
#endif

const ovra::image::kernels &plain_kernels()
{
    return *ovra::image::kernels_for(ovra::image::isa::scalar);
}

// The public call (null kernels) or the same operation with the given kernels.
int resize_with(const ovra::image::kernels *k, bool bilinear, const ovra_img &src,
                const ovra_img &dst)
{
    if (k == nullptr)
        return bilinear ? img_resize_bl(&src, &dst) : img_resize_nn(&src, &dst);
    if (bilinear) {
        ovra::image::resize_bl_fast(*k, src, dst);
        return 0;
    }
    return ovra::image::resize_nn_fast(*k, src, dst);
}

void resize_ours(benchmark::State &state, const ovra::image::kernels *k, bool bilinear,
                 std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh)
{
    const frame &src = frame_of(sw, sh);
    canvas dst(dw, dh), ref(dw, dh);
    if (bilinear)
        ovra::image::resize_bl_scalar(src.img, ref.img);
    else
        ovra::image::resize_nn_scalar(src.img, ref.img);
    if (resize_with(k, bilinear, src.img, dst.img) != 0 || dst.px != ref.px) {
        state.SkipWithError("result differs from the plain reference");
        return;
    }
    for (auto _ : state) {
        resize_with(k, bilinear, src.img, dst.img);
        benchmark::DoNotOptimize(dst.px.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * dw * dh);
}

#if IMAGE_BENCH_OPENCV
void resize_opencv(benchmark::State &state, int interpolation, std::uint32_t sw, std::uint32_t sh,
                   std::uint32_t dw, std::uint32_t dh)
{
    cv::setNumThreads(1);
    const frame &src = frame_of(sw, sh);
    canvas dst(dw, dh);
    const cv::Mat in = mat_of(src.img);
    cv::Mat out = mat_of(dst.img);
    for (auto _ : state) {
        cv::resize(in, out, out.size(), 0, 0, interpolation);
        benchmark::DoNotOptimize(dst.px.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * dw * dh);
}
#endif

void padding_ours(benchmark::State &state, const ovra::image::kernels *k, std::uint32_t sw,
                  std::uint32_t sh, std::uint32_t dw, std::uint32_t dh)
{
    const frame &src = frame_of(sw, sh);
    canvas dst(dw, dh), ref(dw, dh);
    const auto pad = [&] {
        if (k == nullptr)
            return img_padding(&src.img, &dst.img);
        ovra::image::padding_fast(*k, src.img, dst.img);
        return 0;
    };
    ovra::image::padding_scalar(src.img, ref.img);
    if (pad() != 0 || dst.px != ref.px) {
        state.SkipWithError("result differs from the plain reference");
        return;
    }
    for (auto _ : state) {
        pad();
        benchmark::DoNotOptimize(dst.px.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * dw * dh);
}

#if IMAGE_BENCH_OPENCV
void padding_opencv(benchmark::State &state, std::uint32_t sw, std::uint32_t sh, std::uint32_t dw,
                    std::uint32_t dh)
{
    cv::setNumThreads(1);
    const frame &src = frame_of(sw, sh);
    canvas dst(dw, dh), ours(dw, dh);
    const cv::Mat in = mat_of(src.img);
    cv::Mat out = mat_of(dst.img);
    const auto border = [&] {
        cv::copyMakeBorder(in, out, 0, static_cast<int>(dh - sh), 0, static_cast<int>(dw - sw),
                           cv::BORDER_CONSTANT, cv::Scalar::all(128));
    };
    border();
    img_padding(&src.img, &ours.img);
    if (out.data != dst.px.data() || dst.px != ours.px) {
        state.SkipWithError("OpenCV's canvas differs from ours");
        return;
    }
    for (auto _ : state) {
        border();
        benchmark::DoNotOptimize(dst.px.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * dw * dh);
}
#endif

// An aligned 112 x 112 face with the template's landmarks, as the recognition input holds.
constexpr std::uint16_t face_landmarks[10] = {38, 51, 73, 51, 56, 71, 41, 92, 70, 92};
constexpr float face_angles[3] = {12.5f, -4.0f, 2.0f};

void iqa_run(benchmark::State &state, const ovra::image::kernels *k)
{
    const frame &face = frame_of(112, 112);
    ovra_fr_score ours{}, plain{};
    ovra::image::iqa_with(plain_kernels(), face.px.data(), 112, 112, face_landmarks, face_angles,
                          &plain);
    if (ovra::image::iqa_with(*k, face.px.data(), 112, 112, face_landmarks, face_angles, &ours) !=
            0 ||
        std::memcmp(&ours, &plain, sizeof ours) != 0) {
        state.SkipWithError("scores differ from the plain reference");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(ovra::image::iqa_with(*k, face.px.data(), 112, 112, face_landmarks,
                                                       face_angles, &ours));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Key points of a face turned 15 degrees and nodded 5, as the landmark task measures them.
constexpr std::uint16_t pose_points[10] = {187, 213, 398, 229, 312, 300, 217, 412, 361, 423};

void pose_ours(benchmark::State &state)
{
    hp_init();
    float out[3];
    for (auto _ : state) {
        benchmark::DoNotOptimize(hp_estimate_head_pose(pose_points, 640, out));
        benchmark::DoNotOptimize(out);
    }
    hp_free();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

#if IMAGE_BENCH_OPENCV
// The same affine fit as a user would write it with OpenCV: the least-squares solution of
// model * [r s] = [u v] by SVD on every call, then the same angles. Checked to within
// 0.01 degree of ours.
bool pose_opencv_once(float out[3])
{
    static const cv::Matx43f model(-225, 170, -135, 225, 170, -135, -150, -150, -125, 150, -150,
                                   -125);
    const int slot[4] = {0, 1, 3, 4};
    cv::Matx<float, 4, 2> uv;
    for (int i = 0; i < 4; ++i) {
        uv(i, 0) = static_cast<float>(pose_points[2 * slot[i]]) - pose_points[4];
        uv(i, 1) = static_cast<float>(pose_points[2 * slot[i] + 1]) - pose_points[5];
    }
    cv::Mat rs;
    if (!cv::solve(cv::Mat(model), cv::Mat(uv), rs, cv::DECOMP_SVD))
        return false;
    cv::Vec3d a(rs.at<float>(0, 0), rs.at<float>(1, 0), rs.at<float>(2, 0));
    cv::Vec3d b(rs.at<float>(0, 1), rs.at<float>(1, 1), rs.at<float>(2, 1));
    a = cv::normalize(a);
    b = cv::normalize(b);
    const cv::Vec3d c = a.cross(b);
    out[0] = static_cast<float>(std::atan2(-b[1], c[1]) * 180 / CV_PI);
    out[1] = static_cast<float>(std::asin(a[2]) * 180 / CV_PI);
    out[2] = static_cast<float>(std::atan2(-a[1], a[0]) * 180 / CV_PI);
    return true;
}

void pose_opencv(benchmark::State &state)
{
    cv::setNumThreads(1);
    float want[3], got[3];
    hp_init();
    const int r = hp_estimate_head_pose(pose_points, 640, want);
    hp_free();
    if (r != 0 || !pose_opencv_once(got) || std::fabs(got[0] - want[0]) > 0.01f ||
        std::fabs(got[1] - want[1]) > 0.01f || std::fabs(got[2] - want[2]) > 0.01f) {
        state.SkipWithError("OpenCV's angles differ from ours");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(pose_opencv_once(got));
        benchmark::DoNotOptimize(got);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
#endif

struct size_case {
    std::uint32_t sw, sh, dw, dh;
    std::string name() const
    {
        return std::to_string(sw) + "x" + std::to_string(sh) + "_to_" + std::to_string(dw) + "x" +
               std::to_string(dh);
    }
};

bool register_all()
{
    const size_case resizes[] = {
        {1920, 1080, 320, 320}, {1920, 1080, 112, 112}, {640, 360, 512, 288}};
    for (const size_case &c : resizes) {
        benchmark::RegisterBenchmark(("resize_bl_" + c.name() + "/ours").c_str(), resize_ours,
                                     nullptr, true, c.sw, c.sh, c.dw, c.dh);
        benchmark::RegisterBenchmark(("resize_bl_" + c.name() + "/ref_plain_kernels").c_str(),
                                     resize_ours, &plain_kernels(), true, c.sw, c.sh, c.dw, c.dh);
#if IMAGE_BENCH_OPENCV
        benchmark::RegisterBenchmark(("resize_bl_" + c.name() + "/ref_opencv").c_str(),
                                     resize_opencv, cv::INTER_LINEAR, c.sw, c.sh, c.dw, c.dh);
#endif
        benchmark::RegisterBenchmark(("resize_nn_" + c.name() + "/ours").c_str(), resize_ours,
                                     nullptr, false, c.sw, c.sh, c.dw, c.dh);
        benchmark::RegisterBenchmark(("resize_nn_" + c.name() + "/ref_plain_kernels").c_str(),
                                     resize_ours, &plain_kernels(), false, c.sw, c.sh, c.dw, c.dh);
#if IMAGE_BENCH_OPENCV
        benchmark::RegisterBenchmark(("resize_nn_" + c.name() + "/ref_opencv").c_str(),
                                     resize_opencv, cv::INTER_NEAREST, c.sw, c.sh, c.dw, c.dh);
#endif
    }
    // The 16:9 canvases of face recognition: a 4:3 frame and a wide one.
    const size_case pads[] = {{1280, 960, 1706, 960}, {640, 240, 640, 360}};
    for (const size_case &c : pads) {
        benchmark::RegisterBenchmark(("padding_" + c.name() + "/ours").c_str(), padding_ours,
                                     nullptr, c.sw, c.sh, c.dw, c.dh);
        benchmark::RegisterBenchmark(("padding_" + c.name() + "/ref_plain_kernels").c_str(),
                                     padding_ours, &plain_kernels(), c.sw, c.sh, c.dw, c.dh);
#if IMAGE_BENCH_OPENCV
        benchmark::RegisterBenchmark(("padding_" + c.name() + "/ref_opencv").c_str(),
                                     padding_opencv, c.sw, c.sh, c.dw, c.dh);
#endif
    }
    benchmark::RegisterBenchmark("iqa_face_112x112/ours", iqa_run, &ovra::image::best_kernels());
    benchmark::RegisterBenchmark("iqa_face_112x112/ref_plain_kernels", iqa_run, &plain_kernels());
    benchmark::RegisterBenchmark("head_pose/ours", pose_ours);
#if IMAGE_BENCH_OPENCV
    benchmark::RegisterBenchmark("head_pose/ref_opencv_solve", pose_opencv);
#endif
    return true;
}

const bool registered = register_all();

} // namespace

BENCHMARK_MAIN();
