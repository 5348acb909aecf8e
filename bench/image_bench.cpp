// The image operations on the same CV_8UC4 pixels in the same run: img_resize_bl and
// img_resize_nn against the same resize with the plain (scalar) kernels and against OpenCV's
// cv::resize (INTER_LINEAR, INTER_NEAREST), img_padding against the plain kernels and
// cv::copyMakeBorder, ovra_iqa per face against the plain kernels, and hp_estimate_head_pose
// against the same fit solved by OpenCV. OpenCV runs on one thread, as our operations do on
// the engine's worker, and only on the host (the cross builds have no OpenCV).
//
// Ours is checked byte for byte against the plain kernels, and against OpenCV where OpenCV
// computes the same bytes (the nearest-neighbour resize and the padding). OpenCV's bilinear
// resize samples at pixel centres and weighs in 11-bit fixed point, where ours steps from the
// corner in 7-bit fixed point, so its output is not compared. The head pose angles are
// compared with OpenCV's to within 0.01 degree. Items are destination pixels (resizes,
// padding), faces (quality) and estimates (pose).
#include "bench/harness/bench.h"

#include "ovra/image/image_ops.h"
#include "ovra/image/image_quality.h"

#include <ovra.h>

#if IMAGE_BENCH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using pixels = std::vector<std::uint8_t>;

// A camera-like frame: a smooth diagonal gradient with sensor noise, packed rows. Row y is
// the pattern of w + h pixels read from pixel y on, so making even a 1920 x 1080 frame costs
// little more than copying it (start-up is counted in every ARM run).
struct frame {
    frame(std::uint32_t w, std::uint32_t h)
        : px(std::size_t{w} * h * 4), img{px.data(), w * 4, w, h}
    {
        const std::uint32_t span = w + h;
        const pixels noise = bench::random_bytes(std::size_t{span} * 4, 7);
        pixels pattern(std::size_t{span} * 4);
        for (std::uint32_t i = 0; i < span; ++i) {
            const std::uint8_t *n = &noise[std::size_t{i} * 4];
            std::uint8_t *p = &pattern[std::size_t{i} * 4];
            p[0] = static_cast<std::uint8_t>(i * 255 / span + n[0] % 16);
            p[1] = static_cast<std::uint8_t>(255 - i * 255 / span + n[1] % 16);
            p[2] = static_cast<std::uint8_t>(i / 4 + n[2] % 16);
            p[3] = 255;
        }
        for (std::uint32_t y = 0; y < h; ++y)
            std::memcpy(&px[std::size_t{y} * w * 4], &pattern[std::size_t{y} * 4],
                        std::size_t{w} * 4);
    }
    pixels px;
    ovra_img img;
};

// One frame per size, made on first use and shared by every case of that size: ours and
// the references read the very same pixels.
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
    std::string_view bytes() const
    {
        return {reinterpret_cast<const char *>(px.data()), px.size()};
    }
    pixels px;
    ovra_img img;
};

const ovra::image::kernels &plain_kernels()
{
    return *ovra::image::kernels_for(ovra::image::isa::scalar);
}

// OpenCV on one thread, as our operations run on the engine's worker; set with the first
// fixture that uses OpenCV, outside the kernels.
void opencv_on_one_thread()
{
#if IMAGE_BENCH_OPENCV
    static const bool once = [] {
        cv::setNumThreads(1);
        return true;
    }();
    (void)once;
#endif
}

#if IMAGE_BENCH_OPENCV
cv::Mat mat_of(const ovra_img &img)
{
    return cv::Mat(static_cast<int>(img.height), static_cast<int>(img.width), CV_8UC4, img.data,
                   img.stride);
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

// The source frame and one destination per side.
struct resize_fixture {
    explicit resize_fixture(const size_case &s)
        : src(frame_of(s.sw, s.sh)), ours(s.dw, s.dh), plain(s.dw, s.dh), opencv(s.dw, s.dh)
    {
        opencv_on_one_thread();
    }
    const frame &src;
    canvas ours, plain, opencv;
};

std::shared_ptr<bench::lazy<resize_fixture>> lazy_resize(const size_case &s)
{
    return std::make_shared<bench::lazy<resize_fixture>>(
        [s] { return std::make_unique<resize_fixture>(s); });
}

void add_resize(const size_case &s, bool bilinear)
{
    auto f = lazy_resize(s);
    bench::bench_case c;
    c.name = std::string(bilinear ? "resize_bl_" : "resize_nn_") + s.name();
    c.counted_in = bench::unit::item;
    c.units = std::int64_t{s.dw} * s.dh;
    c.note = bilinear ? "a camera-like frame scaled bilinearly; references: the same resize "
                        "with the plain kernels (the output check), and cv::resize INTER_LINEAR "
                        "on one thread (host only), which samples at pixel centres and weighs in "
                        "11-bit fixed point where ours steps from the corner in 7 bits, so its "
                        "output is not compared; items are destination pixels"
                      : "a camera-like frame scaled by nearest neighbour; references: the same "
                        "resize with the plain kernels, and cv::resize INTER_NEAREST on one "
                        "thread (host only); items are destination pixels";
    c.sides.push_back({"ours", [f, bilinear] {
                           resize_fixture &x = f->get();
                           const int rc = bilinear ? img_resize_bl(&x.src.img, &x.ours.img)
                                                   : img_resize_nn(&x.src.img, &x.ours.img);
                           if (rc != 0)
                               bench::fail("the resize refused its images");
                           return x.ours.bytes();
                       }});
    c.sides.push_back(
        {"ref_plain_kernels", [f, bilinear] {
             resize_fixture &x = f->get();
             if (bilinear)
                 ovra::image::resize_bl_fast(plain_kernels(), x.src.img, x.plain.img);
             else if (ovra::image::resize_nn_fast(plain_kernels(), x.src.img, x.plain.img) != 0)
                 bench::fail("the plain resize refused its images");
             return x.plain.bytes();
         }});
#if IMAGE_BENCH_OPENCV
    bench::side opencv{"ref_opencv", [f, bilinear] {
                           resize_fixture &x = f->get();
                           const cv::Mat in = mat_of(x.src.img);
                           cv::Mat out = mat_of(x.opencv.img);
                           cv::resize(in, out, out.size(), 0, 0,
                                      bilinear ? cv::INTER_LINEAR : cv::INTER_NEAREST);
                           return x.opencv.bytes();
                       }};
    opencv.compared = !bilinear;
    c.sides.push_back(std::move(opencv));
#endif
    bench::add(std::move(c));
}

void add_padding(const size_case &s)
{
    auto f = lazy_resize(s);
    bench::bench_case c;
    c.name = "padding_" + s.name();
    c.counted_in = bench::unit::item;
    c.units = std::int64_t{s.dw} * s.dh;
    c.note = "a camera-like frame copied into the top-left corner of a grey 16:9 canvas; "
             "references: the same with the plain kernels, and cv::copyMakeBorder with a "
             "constant grey border on one thread (host only); items are canvas pixels";
    c.sides.push_back({"ours", [f] {
                           resize_fixture &x = f->get();
                           if (img_padding(&x.src.img, &x.ours.img) != 0)
                               bench::fail("img_padding refused its images");
                           return x.ours.bytes();
                       }});
    c.sides.push_back({"ref_plain_kernels", [f] {
                           resize_fixture &x = f->get();
                           ovra::image::padding_fast(plain_kernels(), x.src.img, x.plain.img);
                           return x.plain.bytes();
                       }});
#if IMAGE_BENCH_OPENCV
    c.sides.push_back({"ref_opencv", [f, s] {
                           resize_fixture &x = f->get();
                           const cv::Mat in = mat_of(x.src.img);
                           cv::Mat out = mat_of(x.opencv.img);
                           cv::copyMakeBorder(in, out, 0, static_cast<int>(s.dh - s.sh), 0,
                                              static_cast<int>(s.dw - s.sw), cv::BORDER_CONSTANT,
                                              cv::Scalar::all(128));
                           if (out.data != x.opencv.px.data())
                               bench::fail("cv::copyMakeBorder made a canvas of its own");
                           return x.opencv.bytes();
                       }});
#endif
    bench::add(std::move(c));
}

// An aligned 112 x 112 face with the template's landmarks, as the recognition input holds.
constexpr std::uint16_t face_landmarks[10] = {38, 51, 73, 51, 56, 71, 41, 92, 70, 92};
constexpr float face_angles[3] = {12.5f, -4.0f, 2.0f};

struct iqa_result {
    std::uint8_t rc = 0;
    ovra_fr_score score{};
};

void add_iqa()
{
    auto out = std::make_shared<iqa_result>();
    bench::bench_case c;
    c.name = "iqa_face_112x112";
    c.counted_in = bench::unit::item;
    c.units = 1;
    c.note = "ovra_iqa on an aligned 112 x 112 face with the template's landmarks; reference: "
             "the same assessment with the plain kernels; items are faces";
    c.sides.push_back({"ours", [out] {
                           const frame &face = frame_of(112, 112);
                           out->rc = ovra_iqa(face.px.data(), 112, 112, face_landmarks, face_angles,
                                              &out->score);
                           return bench::bytes_of(*out);
                       }});
    c.sides.push_back({"ref_plain_kernels", [out] {
                           const frame &face = frame_of(112, 112);
                           out->rc =
                               ovra::image::iqa_with(plain_kernels(), face.px.data(), 112, 112,
                                                     face_landmarks, face_angles, &out->score);
                           return bench::bytes_of(*out);
                       }});
    bench::add(std::move(c));
}

// Key points of a face turned 15 degrees and nodded 5, as the landmark task measures them.
constexpr std::uint16_t pose_points[10] = {187, 213, 398, 229, 312, 300, 217, 412, 361, 423};

struct pose_fixture {
    pose_fixture()
    {
        if (hp_init() != 0)
            bench::fail("hp_init");
        opencv_on_one_thread();
    }
    ~pose_fixture() { hp_free(); }
    pose_fixture(const pose_fixture &) = delete;
    pose_fixture &operator=(const pose_fixture &) = delete;
    float angles[3] = {};
};

// Largest difference between two outputs read as floats (the three angles).
double max_angle_difference(std::string_view ours, std::string_view ref)
{
    if (ours.size() != ref.size())
        return HUGE_VAL;
    double worst = 0;
    for (std::size_t i = 0; i + sizeof(float) <= ours.size(); i += sizeof(float)) {
        float a, b;
        std::memcpy(&a, ours.data() + i, sizeof a);
        std::memcpy(&b, ref.data() + i, sizeof b);
        worst = std::max(worst, std::fabs(static_cast<double>(a) - static_cast<double>(b)));
    }
    return worst;
}

#if IMAGE_BENCH_OPENCV
// The same affine fit as a user would write it with OpenCV: the least-squares solution of
// model * [r s] = [u v] by SVD on every call, then the same angles.
bool pose_opencv(float out[3])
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
#endif

void add_head_pose()
{
    auto f = std::make_shared<bench::lazy<pose_fixture>>(
        [] { return std::make_unique<pose_fixture>(); });
    bench::bench_case c;
    c.name = "head_pose_5pt";
    c.counted_in = bench::unit::item;
    c.units = 1;
    c.note = "hp_estimate_head_pose on five key points of a face turned 15 degrees and nodded 5; "
             "reference: the same least-squares fit solved with cv::solve (SVD) on every call, "
             "within 0.01 degree of ours (host only); items are estimates";
    c.deviation = max_angle_difference;
    c.max_deviation = 0.01;
    c.sides.push_back({"ours", [f] {
                           pose_fixture &x = f->get();
                           if (hp_estimate_head_pose(pose_points, 640, x.angles) != 0)
                               bench::fail("hp_estimate_head_pose failed");
                           return std::string_view(reinterpret_cast<const char *>(x.angles),
                                                   sizeof x.angles);
                       }});
#if IMAGE_BENCH_OPENCV
    c.sides.push_back({"ref_opencv_solve", [f] {
                           pose_fixture &x = f->get();
                           if (!pose_opencv(x.angles))
                               bench::fail("cv::solve failed");
                           return std::string_view(reinterpret_cast<const char *>(x.angles),
                                                   sizeof x.angles);
                       }});
#endif
    bench::add(std::move(c));
}

} // namespace

void bench::register_cases()
{
    const size_case resizes[] = {
        {1920, 1080, 320, 320}, {1920, 1080, 112, 112}, {640, 360, 512, 288}};
    for (const size_case &s : resizes) {
        add_resize(s, true);
        add_resize(s, false);
    }
    // The 16:9 canvases of face recognition: a 4:3 frame and a wide one.
    add_padding({1280, 960, 1706, 960});
    add_padding({640, 240, 640, 360});
    add_iqa();
    add_head_pose();
}
