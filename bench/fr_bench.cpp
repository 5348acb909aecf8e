// The face recognition task on the host NPU emulator, and its bilinear warp alone against
// OpenCV (host builds; cross builds count ours alone).
//
// fr_task_1080p_2faces: task_fr_proc of kind 0 on a 1920 x 1080 frame in which the detector
// finds two faces: detection, the landmark task on both (crops, resizes, three forward
// passes, head pose), the gates, a 96 x 120 face picture each, the alignment into the
// 112 x 112 recognition input, quality, the older anti-spoofing model on the aligned face and
// the feature. The emulated networks give fixed outputs, so the time is everything but the
// networks'. Units are tasks. No library does this chain; the case is ours alone.
//
// fr_warp_<side>: the 11-bit bilinear warp of a turned face out of the frame into the
// recognition input (rows padded as the NPU pads them), against the same warp pixel by pixel
// without the column tables (identical bytes) and cv::warpAffine with INTER_LINEAR on the
// same transform. Units are output pixels (M items/s are megapixels per second). OpenCV
// weights in steps of 1/32 pixel where ours uses 1/2048, so samples differ by a few levels;
// the deviation is the largest difference of an R, G or B sample (A is not written by ours).
// OpenCV runs on one thread, as the engine's worker does.
#include "bench/face_frame.h"
#include "bench/harness/bench.h"

#include "ovra/tasks/face_align.h"

#include <ovra.h>

#if FR_BENCH_OPENCV
#include "bench/face_frame_opencv.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace face_frame;

// ------------------------------------------------------------------------ the warp

struct warp_fixture {
    frame f;
    std::uint32_t side, stride;
    ovra::align::affine g{};
    std::vector<std::uint8_t> out;
};

// The largest difference of an R, G or B sample between two images of 4-byte pixels.
double rgb_difference(std::string_view ours, std::string_view ref)
{
    if (ours.size() != ref.size())
        return 256;
    int worst = 0;
    for (std::size_t i = 0; i < ours.size(); ++i)
        if (i % 4 != 3)
            worst = std::max(worst, std::abs(static_cast<int>(static_cast<std::uint8_t>(ours[i])) -
                                             static_cast<std::uint8_t>(ref[i])));
    return worst;
}

void add_warp(std::uint32_t side)
{
    auto fx = std::make_shared<warp_fixture>();
    fx->side = side;
    fx->stride = (side * 4 + 15) & ~15u;
    fx->out.resize(std::size_t{side} * fx->stride);
    ovra::align::key_points p;
    face_points(p);
    ovra::align::inverse_transform(p, side, side, fx->g);

    bench::bench_case c;
    c.name = "fr_warp_" + std::to_string(side);
    c.counted_in = bench::unit::item;
    c.units = std::int64_t{side} * side;
    c.note = "a face turned 12 degrees, 150 pixels between the eyes, out of a 1920 x 1080 "
             "frame into " +
             std::to_string(side) + " x " + std::to_string(side) +
             ", bilinear in 11-bit fixed point; references: the same warp pixel by pixel, and "
             "cv::warpAffine INTER_LINEAR with the same transform";
    c.deviation = rgb_difference;
    c.max_deviation = 8;
    c.sides.push_back({"ours", [fx] {
                           ovra::align::warp_bilinear(fx->f.img, fx->g, fx->out.data(), fx->stride,
                                                      fx->side, fx->side);
                           return view_of(fx->out);
                       }});
    c.sides.push_back({"ref_plain_warp", [fx] {
                           ovra::align::warp_bilinear_plain(fx->f.img, fx->g, fx->out.data(),
                                                            fx->stride, fx->side, fx->side);
                           return view_of(fx->out);
                       }});
#if FR_BENCH_OPENCV
    c.sides.push_back({"ref_opencv_warp_affine", [fx] {
                           cv::setNumThreads(1);
                           const cv::Mat src(static_cast<int>(fx->f.img.height),
                                             static_cast<int>(fx->f.img.width), CV_8UC4,
                                             fx->f.img.data, fx->f.img.stride);
                           cv::Mat dst(static_cast<int>(fx->side), static_cast<int>(fx->side),
                                       CV_8UC4, fx->out.data(), fx->stride);
                           cv::warpAffine(src, dst, opencv_matrix(fx->g), dst.size(),
                                          cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                                          cv::BORDER_CONSTANT, cv::Scalar::all(255));
                           return view_of(fx->out);
                       }});
#endif
    bench::add(std::move(c));
}

// ------------------------------------------------------------------------ the task

std::string list_of(const std::vector<float> &v)
{
    std::ostringstream s;
    for (std::size_t i = 0; i < v.size(); ++i)
        s << (i ? ", " : "") << v[i];
    return s.str();
}

void write_model(const std::string &path, std::uint32_t width, std::uint32_t height,
                 const std::string &outputs)
{
    std::ofstream(path) << R"({"host_npu_model": 1, "variable_buffer_size": 65536, "input": [1, )"
                        << height << ", " << width << R"(, 3], "outputs": )" << outputs << "}";
    std::ofstream(path + "_check") << "1";
}

// Two faces of 240 x 240 pixels; the detector gives their boxes (ymin, xmin, ymax, xmax).
constexpr float face_boxes[2][4] = {{0.3f, 0.2f, 0.3f + 240.0f / 1080, 0.2f + 240.0f / 1920},
                                    {0.35f, 0.6f, 0.35f + 240.0f / 1080, 0.6f + 240.0f / 1920}};

// Landmarks that put a frontal face (the head pose model's points) into the landmark crop
// of either face, 252 pixels square; the other landmarks sit in its middle.
std::string landmark_values()
{
    const double model[5][2] = {{-225, 170}, {225, 170}, {0, 0}, {-150, -150}, {150, -150}};
    std::vector<float> v(196, 0.5f);
    const int index[5] = {96, 97, 54, 76, 82};
    for (int i = 0; i < 5; ++i) {
        v[2 * index[i]] = static_cast<float>((126 + 0.35 * model[i][0]) / 252);
        v[2 * index[i] + 1] = static_cast<float>((120 - 0.35 * model[i][1]) / 252);
    }
    return list_of(v);
}

// The networks of the chain loaded on the emulator, with the bench's thread as the engine's
// worker, and the task's record over the frame.
struct task_fixture {
    frame f;
    std::string dir;
    bool ready = false;
    ovra_bbox boxes[2]{}, picture_boxes[2]{};
    ovra_flm marks[2]{}, picture_marks[2]{};
    ovra_fr_score scores[2]{};
    std::vector<std::uint8_t> features = std::vector<std::uint8_t>(2 * 2048);
    std::vector<std::uint8_t> pictures = std::vector<std::uint8_t>(2 * 96 * 120 * 4);

    task_fixture()
    {
        char templ[] = "/tmp/fr_bench_XXXXXX";
        if (mkdtemp(templ) == nullptr)
            return;
        dir = templ;
        std::vector<float> boxes_out(40, 0.0f);
        for (int i = 0; i < 2; ++i)
            std::copy(face_boxes[i], face_boxes[i] + 4, boxes_out.begin() + 4 * i);
        write_model(dir + "/obj_detection.tflite_sgsimg.img", 426, 240,
                    R"([{"shape": [1, 10, 4], "values": [)" + list_of(boxes_out) +
                        R"(]}, {"shape": [1, 10]}, {"shape": [1, 10], "values": [0.9, 0.8, 0, 0, )"
                        R"(0, 0, 0, 0, 0, 0]}, {"shape": [1], "values": [2]}])");
        write_model(dir + "/fcls.tflite_sgsimg.img", 64, 64,
                    R"([{"shape": [1, 2], "values": [0.9, 0.1]}])");
        write_model(dir + "/face_landmark.tflite_sgsimg.img", 112, 112,
                    R"([{"shape": [1, 196], "values": [)" + landmark_values() + "]}]");
        write_model(dir + "/fangle.tflite_sgsimg.img", 64, 64,
                    R"([{"shape": [1, 3], "values": [5, -3, 2]}])");
        write_model(dir + "/fas.tflite_sgsimg.img", 112, 112,
                    R"([{"shape": [1, 3], "values": [0.05, 0.9, 0.05]}])");
        std::vector<float> feature(512);
        for (std::size_t i = 0; i < feature.size(); ++i)
            feature[i] = static_cast<float>(i % 17) - 8;
        const std::string fr = dir + "/face_recognition.tflite_sgsimg.img";
        write_model(fr, 112, 112, R"([{"shape": [1, 512], "values": [)" + list_of(feature) + "]}]");
        std::ofstream(fr + ".dsc") << R"({"input_width": 112, "input_height": 112, "version": 3})";
        std::ofstream(fr + ".dsc_check") << "1";
        setenv("OVRA_PLUGIN_DIR", dir.c_str(), 1);
        ready = network_ctx_init() == 0;
        for (std::uint32_t id : {4u, 7u, 8u, 9u, 10u, 11u})
            ready = ready && network_load(id) == 0;
        ready = ready && task_fr_init() == 0 && run_task() == 2;
    }
    ~task_fixture()
    {
        task_fr_deinit();
        task_flm_deinit();
        task_od_deinit();
        network_ctx_deinit();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // The number of faces kept.
    int run_task()
    {
        ovra_fr_param p{};
        p.type = OVRA_FR_ALL;
        p.det_thresh = 0.5f;
        p.bbox = boxes;
        p.out_bbox = picture_boxes;
        p.flm = marks;
        p.out_flm = picture_marks;
        p.scores = scores;
        p.face_num = 2;
        p.check_angle = 1;
        p.check_fas = 1;
        p.in_buf.buf = {f.img.data, 0, frame_w * 4 * frame_h};
        p.in_buf.stride = frame_w * 4;
        p.in_buf.width = frame_w;
        p.in_buf.height = frame_h;
        p.face_buf.buf = {pictures.data(), 0, static_cast<std::uint32_t>(pictures.size())};
        p.face_buf.stride = 96 * 4;
        p.face_buf.width = 96;
        p.face_buf.height = 120;
        p.feature_buf = {features.data(), 0, static_cast<std::uint32_t>(features.size())};
        return task_fr_proc(&p) == 0 ? p.face_num : -1;
    }
};

void add_task()
{
    auto fx = std::make_shared<task_fixture>();
    if (!fx->ready)
        bench::fail("fr_task_1080p_2faces: the emulated chain does not keep its two faces");
    bench::bench_case c;
    c.name = "fr_task_1080p_2faces";
    c.counted_in = bench::unit::item;
    c.units = 1;
    c.note = "task_fr_proc of kind 0 on 1920 x 1080 with two faces on the emulator (detection, "
             "landmarks, gates, 96 x 120 pictures, alignment into 112 x 112, quality, the older "
             "anti-spoofing model, features), the networks' time aside; ours alone; the ARM "
             "count leaves out the NPU emulator's work (its invoke, and the copy by which it "
             "models a cache flush, a system call on the camera), and is split by stage below; "
             "the bilinear resizes (four source pixels gathered for every destination pixel) "
             "and the alignment warps (each position summed in double, as the task defines "
             "it) are most of it, and without NEON they blend two samples to a word and "
             "sample by sample, above three times the NEON count";
    // The stages, by the functions they run in (a resize goes to the stage it is called in).
    // The frame is 16:9, so there is no canvas.
    c.parts = {
        {"NPU emulator: invoke", R"(^ovra::host::\(anonymous namespace\)::invoke\()", "", true},
        {"NPU emulator: cache flush", R"(^ovra::host::cache_flush\()", "", true},
        {"canvas", R"(^img_padding\b)", ""},
        {"detection resize", R"(^img_resize_(bl|nn)\b)", R"(^task_od_proc\b)"},
        {"crops and resizes", R"(^(crop_image|img_resize_bl|img_resize_nn)\b)",
         R"(^task_flm_proc\b)"},
        {"warps", R"(^ovra::align::warp_)", ""},
        {"quality", R"(^ovra_iqa\b)", ""},
        {"pictures", R"(^ovra::fr::task_fr_get_output_img\()", ""},
        {"gates and head pose",
         R"(^ovra::fr::(task_fr_get_flm_angle|pose_scores)\(|^hp_estimate_head_pose\b)", ""},
    };
    c.sides.push_back({"ours", [fx] {
                           if (fx->run_task() != 2)
                               bench::fail("fr_task_1080p_2faces: a face was lost");
                           return view_of(fx->pictures);
                       }});
    bench::add(std::move(c));
}

} // namespace

void bench::register_cases()
{
    add_task();
    add_warp(112);
    add_warp(256);
}
