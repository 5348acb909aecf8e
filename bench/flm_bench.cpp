// The face landmark task per face on the host NPU emulator, and its alignment warp alone,
// against OpenCV (host builds; cross builds count ours alone).
//
// flm_task_face: task_flm_proc on one face of a 1920 x 1080 frame (crop, one resize for the
// networks that share an input geometry, three forward passes, key points, head pose,
// alignment into 112 x 112), against the same steps with OpenCV doing the pixel work:
// cv::resize (INTER_LINEAR) of the crop into each network's input, the same forward passes,
// and cv::warpAffine (INTER_NEAREST) with the same transform. Units are faces.
//
// flm_warp_<side>: the nearest-neighbour warp of a turned face out of the frame into
// side x side pixels, against cv::warpAffine with INTER_NEAREST on the same transform.
// Units are output pixels (M items/s are megapixels per second).
//
// OpenCV rounds sample positions in its own fixed point, so its images differ from ours in
// a few pixels; the deviation is the share of pixels that differ. OpenCV runs on one thread,
// as the engine's worker does.
#include "bench/face_frame.h"
#include "bench/harness/bench.h"

#include "ovra/tasks/face_align.h"

#include <ovra.h>

#if FLM_BENCH_OPENCV
#include "bench/face_frame_opencv.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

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

constexpr std::uint32_t aligned = 112;

// The share of 4-byte pixels in which two images differ.
double pixels_differing(std::string_view ours, std::string_view ref)
{
    if (ours.size() != ref.size() || ours.empty())
        return 1;
    std::size_t differ = 0;
    for (std::size_t i = 0; i + 4 <= ours.size(); i += 4)
        differ += std::memcmp(ours.data() + i, ref.data() + i, 4) != 0;
    return static_cast<double>(differ) / static_cast<double>(ours.size() / 4);
}

#if FLM_BENCH_OPENCV
void warp_opencv(const cv::Mat &src, cv::Mat &dst, const cv::Mat &m)
{
    cv::warpAffine(src, dst, m, dst.size(), cv::INTER_NEAREST | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, cv::Scalar::all(255));
}
#endif

// ------------------------------------------------------------------------ the warp

struct warp_fixture {
    frame f;
    std::uint32_t side;
    ovra::align::affine g{};
    std::vector<std::uint8_t> out;
};

void add_warp(std::uint32_t side)
{
    auto fx = std::make_shared<warp_fixture>();
    fx->side = side;
    fx->out.resize(std::size_t{side} * side * 4);
    ovra::align::key_points p;
    face_points(p);
    ovra::align::inverse_transform(p, side, side, fx->g);

    bench::bench_case c;
    c.name = "flm_warp_" + std::to_string(side);
    c.counted_in = bench::unit::item;
    c.units = std::int64_t{side} * side;
    c.note = "a face turned 12 degrees, 150 pixels between the eyes, out of a 1920 x 1080 "
             "frame into " +
             std::to_string(side) + " x " + std::to_string(side) +
             " by nearest neighbour; reference: cv::warpAffine INTER_NEAREST, same transform";
    c.deviation = pixels_differing;
    c.max_deviation = 0.01;
    c.sides.push_back({"ours", [fx] {
                           ovra::align::warp_nearest(fx->f.img, fx->g, fx->out.data(), fx->side,
                                                     fx->side);
                           return view_of(fx->out);
                       }});
#if FLM_BENCH_OPENCV
    c.sides.push_back({"ref_opencv_warp_affine", [fx] {
                           cv::setNumThreads(1);
                           const cv::Mat src = mat_of(fx->f.img), m = opencv_matrix(fx->g);
                           cv::Mat dst(static_cast<int>(fx->side), static_cast<int>(fx->side),
                                       CV_8UC4, fx->out.data());
                           warp_opencv(src, dst, m);
                           return view_of(fx->out);
                       }});
#endif
    bench::add(std::move(c));
}

// ------------------------------------------------------------------------ the task

// Landmarks normalised to the crop (775, 380)-(1025, 620) that put the key points on the
// turned face of face_points; the other landmarks sit in its middle.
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

// The face box whose crop, 2.5 % larger on each side, is that of landmark_values.
constexpr ovra_bbox face_box{780.95f / 1920, 385.71f / 1080, 1019.05f / 1920, 614.29f / 1080};

// Networks 7, 8 and 9 loaded on the emulator, with the bench's thread as the engine's
// worker, and the task's records over the frame.
struct task_fixture {
    frame f;
    std::string dir;
    bool ready = false;
    std::vector<std::uint8_t> out = std::vector<std::uint8_t>(aligned * aligned * 4);
    ovra_flm rec{};

    task_fixture()
    {
        char templ[] = "/tmp/flm_bench_XXXXXX";
        if (mkdtemp(templ) == nullptr)
            return;
        dir = templ;
        write_model(dir + "/fcls.tflite_sgsimg.img", 64,
                    R"([{"shape": [1, 2], "values": [0.9, 0.1]}])");
        write_model(dir + "/face_landmark.tflite_sgsimg.img", 112,
                    R"([{"shape": [1, 196], "values": [)" + landmark_values() + "]}]");
        write_model(dir + "/fangle.tflite_sgsimg.img", 64,
                    R"([{"shape": [1, 3], "values": [5, -3, 12]}])");
        setenv("OVRA_PLUGIN_DIR", dir.c_str(), 1);
        ready = network_ctx_init() == 0 && network_load(7) == 0 && network_load(8) == 0 &&
                network_load(9) == 0 && task_flm_init() == 0 && run_task();
    }
    ~task_fixture()
    {
        task_flm_deinit();
        network_ctx_deinit();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    bool run_task()
    {
        ovra_bbox box = face_box;
        ovra_flm_param p{};
        p.bbox = &box;
        p.flm = &rec;
        p.face_num = 1;
        p.in_buf.buf = {f.img.data, 0, frame_w * 4 * frame_h};
        p.in_buf.stride = frame_w * 4;
        p.in_buf.width = frame_w;
        p.in_buf.height = frame_h;
        p.align_buf.buf = {out.data(), 0, static_cast<std::uint32_t>(out.size())};
        p.align_buf.stride = aligned * 4;
        p.align_buf.width = aligned;
        p.align_buf.height = aligned;
        return task_flm_proc(&p) == 0 && p.face_num == 1;
    }

#if FLM_BENCH_OPENCV
    // The same face with OpenCV doing the pixel work: a resize per network, then the warp
    // with the transform of the task's key points.
    void run_opencv()
    {
        cv::setNumThreads(1);
        ovra_bbox e;
        bbox_expand(&face_box, &e, 0.025f, 0.025f);
        ovra_img crop;
        crop_image(&f.img, &crop, &e);
        const cv::Mat crop_mat = mat_of(crop);
        float scores[2], landmarks[196], angles[3];
        const struct {
            std::uint32_t id;
            float *out;
            std::uint32_t bytes;
        } nets[] = {{7, scores, sizeof scores},
                    {8, landmarks, sizeof landmarks},
                    {9, angles, sizeof angles}};
        for (const auto &n : nets) {
            ovra_input_desc d{};
            ovra_buffer in{};
            if (network_get_input_desc(n.id, &d) != 0 || network_get_input(n.id, &in) != 0)
                return;
            cv::Mat input(static_cast<int>(d.height), static_cast<int>(d.width), CV_8UC4, in.virt,
                          d.stride);
            cv::resize(crop_mat, input, input.size(), 0, 0, cv::INTER_LINEAR);
            ovra_flush_cache(in.virt, in.size);
            ovra_buffer o{n.out, 0, n.bytes};
            network_forward(n.id, &in, &o);
        }
        ovra::align::affine g;
        if (!ovra::align::inverse_transform(rec.points, aligned, aligned, g))
            return;
        cv::Mat dst(aligned, aligned, CV_8UC4, out.data());
        warp_opencv(mat_of(f.img), dst, opencv_matrix(g));
    }
#endif
};

void add_task()
{
    auto fx = std::make_shared<task_fixture>();
    if (!fx->ready)
        return; // no emulator model directory: the case is missing from the page
    bench::bench_case c;
    c.name = "flm_task_face";
    c.counted_in = bench::unit::item;
    c.units = 1;
    c.note = "task_flm_proc on one face of 1920 x 1080 on the emulator (crop, resizes to 64 and "
             "112, three forward passes, head pose, alignment into 112 x 112); reference: the "
             "same steps with cv::resize INTER_LINEAR per network and cv::warpAffine";
    c.deviation = pixels_differing;
    c.max_deviation = 0.01;
    c.sides.push_back({"ours", [fx] {
                           fx->run_task();
                           return view_of(fx->out);
                       }});
#if FLM_BENCH_OPENCV
    c.sides.push_back({"ref_opencv_resize_warp", [fx] {
                           fx->run_opencv();
                           return view_of(fx->out);
                       }});
#endif
    bench::add(std::move(c));
}

} // namespace

void bench::register_cases()
{
    add_task();
    add_warp(112);
    add_warp(256);
}
