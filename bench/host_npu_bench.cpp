// The real networks on the host NPU: one forward pass through the engine's NPU layer
// (network_forward on an input in NPU memory: the ONNX backend's input conversion, OpenCV
// DNN, the adapter's output stage and the layer's conversion) against OpenCV DNN running the
// same network directly on the same picture, as an application would (the picture made a
// blob, forward, outputs read). The difference is our overhead on top of the network.
//
// Needs the models of scripts/models (build/models, or CAM_MODELS_DIR); without them no
// case is registered and the program says why. Every case is host-only: the cross build has
// neither OpenCV DNN nor the networks.

#include "bench/harness/bench.h"
#include "bench/real_models.h"
#include "support/png_image.h"

#include <ovra.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const astronaut_png = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

using real_models::dir_ops;

// One network as both sides run it: the network id and its picture; the ONNX file, input
// tensor and outputs for the direct run, with the conversion its adapter declares.
struct network_case {
    const char *name;
    uint32_t id;
    const char *onnx;
    const char *input;
    std::vector<std::string> outputs;
    bool nhwc;
    double mean;
    double scale;
    uint32_t floats; // the engine's output capacity
};

const network_case networks[] = {
    {"blazeface_256_square",
     OVRA_NET_MOT,
     "blazeface_256.onnx",
     "input:0",
     {"Identity:0", "Identity_1:0", "Identity_2:0", "Identity_3:0"},
     true,
     127.5,
     1 / 127.5,
     300},
    {"blazeface_256_letterbox",
     OVRA_NET_OBJ_DETECTION,
     "blazeface_256.onnx",
     "input:0",
     {"Identity:0", "Identity_1:0", "Identity_2:0", "Identity_3:0"},
     true,
     127.5,
     1 / 127.5,
     300},
    {"facemesh",
     OVRA_NET_FACE_LANDMARK,
     "facemesh.onnx",
     "input",
     {"mesh", "faceflag"},
     false,
     0,
     1 / 255.0,
     196},
    {"antispoof", OVRA_NET_FAS, "antispoof.onnx", "input", {"score"}, false, 0, 1 / 255.0, 3},
    {"faceres",
     OVRA_NET_FACE_RECOGNITION,
     "faceres.onnx",
     "input",
     {"feature"},
     false,
     0,
     1.0,
     512},
};

struct astronaut_picture {
    support::rgba_image image;
    bool ok = false;
};

const astronaut_picture &astronaut()
{
    static const astronaut_picture p = [] {
        astronaut_picture a;
        std::string why;
        a.ok = support::read_png(astronaut_png, a.image, why);
        return a;
    }();
    return p;
}

// The part of the astronaut each network sees: the whole picture for the detectors (the
// letterboxed one padded to 16:9 first, as the face recognition task pads a frame), the
// face for the others.
support::rgba_image picture_for(const network_case &c, uint32_t width, uint32_t height)
{
    support::rgba_image src = astronaut().image;
    support::rgba_image canvas;
    ovra_img from = src.view();
    if (c.id == OVRA_NET_OBJ_DETECTION) {
        canvas.width = 910;
        canvas.height = 512;
        canvas.pixels.resize(size_t{canvas.stride()} * canvas.height);
        const ovra_img d = canvas.view();
        img_padding(&from, &d);
        from = canvas.view();
    } else if (c.id != OVRA_NET_MOT) {
        const ovra_bbox face{160.0f / 512, 60.0f / 512, 290.0f / 512, 195.0f / 512};
        ovra_img crop{};
        crop_image(&from, &crop, &face);
        from = crop;
    }
    support::rgba_image out;
    out.width = width;
    out.height = height;
    out.pixels.resize(size_t{out.stride()} * height);
    const ovra_img to = out.view();
    img_resize_bl(&from, &to);
    return out;
}

// The engine's side: the registry and NPU layer on the models, this thread as the worker.
class engine_network {
public:
    explicit engine_network(const network_case &c)
        : c_(c), dir_(ovra::registry::model_dir(), dir_ops)
    {
        if (network_ctx_init() != 0 || network_load(c.id) != 0 ||
            network_get_input_desc(c.id, &desc_) != 0 || network_get_input(c.id, &in_) != 0)
            return;
        picture_ = picture_for(c, desc_.width, desc_.height);
        for (uint32_t y = 0; y < desc_.height; ++y)
            std::memcpy(static_cast<uint8_t *>(in_.virt) + size_t{y} * desc_.stride,
                        picture_.pixels.data() + size_t{y} * picture_.stride(), picture_.stride());
        ovra_flush_cache(in_.virt, in_.size);
        out_.resize(c.floats);
        ok_ = true;
    }
    ~engine_network() { network_ctx_deinit(); }

    bool ok() const { return ok_; }
    const support::rgba_image &picture() const { return picture_; }

    // One forward pass: the engine's outputs, or none.
    const std::vector<float> &run()
    {
        ovra_buffer o{out_.data(), 0, static_cast<uint32_t>(out_.size() * 4)};
        result_.clear();
        if (network_forward(c_.id, &in_, &o) == 0)
            result_.assign(out_.begin(), out_.begin() + o.size / 4);
        return result_;
    }

private:
    const network_case &c_;
    base::scoped_seam<ovra::registry::model_dir_ops> dir_;
    ovra_input_desc desc_{};
    ovra_buffer in_{};
    support::rgba_image picture_;
    std::vector<float> out_, result_;
    bool ok_ = false;
};

// The direct side: what an application writes with OpenCV DNN for the same network.
class direct_network {
public:
    direct_network(const network_case &c, const support::rgba_image &picture) : c_(c)
    {
        net_ = cv::dnn::readNetFromONNX(real_models::dir() + "/" + c.onnx);
        for (const auto &n : c.outputs)
            names_.push_back(n);
        rgba_ = cv::Mat(static_cast<int>(picture.height), static_cast<int>(picture.width), CV_8UC4,
                        const_cast<uint8_t *>(picture.pixels.data()), picture.stride());
        letterbox_ = c.id == OVRA_NET_OBJ_DETECTION;
    }

    const std::vector<cv::Mat> &run()
    {
        cv::Mat rgb;
        cv::cvtColor(rgba_, rgb, cv::COLOR_RGBA2RGB);
        if (letterbox_) {
            // The 16:9 picture centred on a black square of its width.
            const int pad = (rgb.cols - rgb.rows) / 2;
            cv::copyMakeBorder(rgb, rgb, pad, rgb.cols - rgb.rows - pad, 0, 0, cv::BORDER_CONSTANT,
                               cv::Scalar::all(0));
        }
        cv::Mat blob;
        if (c_.nhwc) {
            cv::Mat f;
            rgb.convertTo(f, CV_32F, c_.scale, -c_.mean * c_.scale);
            const int shape[4] = {1, f.rows, f.cols, 3};
            blob = f.reshape(1, 4, shape);
        } else {
            blob = cv::dnn::blobFromImage(rgb, c_.scale, cv::Size(), cv::Scalar::all(c_.mean),
                                          false, false);
        }
        net_.setInput(blob, c_.input);
        net_.forward(outs_, names_);
        return outs_;
    }

private:
    const network_case &c_;
    cv::dnn::Net net_;
    std::vector<cv::String> names_;
    cv::Mat rgba_;
    bool letterbox_ = false;
    std::vector<cv::Mat> outs_;
};

float sigmoid(float x)
{
    return 1.0f / (1.0f + std::exp(-std::clamp(x, -100.0f, 100.0f)));
}

// What the engine reads from each network, from either side's outputs: the feature, the
// anti-spoofing score and its complement, the nose tip (facemesh point 1 as landmark 54),
// the best detection's score. The two sides are compared on these.
std::vector<float> engine_reads(const network_case &c, const std::vector<float> &ours)
{
    switch (c.id) {
    case OVRA_NET_FACE_RECOGNITION:
        return {ours.begin(), ours.begin() + std::min<size_t>(512, ours.size())};
    case OVRA_NET_FAS:
        return ours.size() < 2 ? std::vector<float>{} : std::vector<float>{ours[1], ours[0]};
    case OVRA_NET_FACE_LANDMARK:
        return ours.size() < 110 ? std::vector<float>{} : std::vector<float>{ours[108], ours[109]};
    default: return ours.size() < 6 ? std::vector<float>{} : std::vector<float>{ours[4]};
    }
}

std::vector<float> direct_reads(const network_case &c, const std::vector<cv::Mat> &ref)
{
    switch (c.id) {
    case OVRA_NET_FACE_RECOGNITION: return {ref[0].ptr<float>(), ref[0].ptr<float>() + 512};
    case OVRA_NET_FAS: return {ref[0].ptr<float>()[0], 1 - ref[0].ptr<float>()[0]};
    case OVRA_NET_FACE_LANDMARK:
        return {ref[0].ptr<float>()[3] / 192, ref[0].ptr<float>()[4] / 192};
    default: {
        float best = -1e30f;
        for (int g = 0; g < 2; ++g)
            for (size_t i = 0; i < ref[g].total(); ++i)
                best = std::max(best, ref[g].ptr<float>()[i]);
        return {sigmoid(best)};
    }
    }
}

std::string_view floats_view(const std::vector<float> &v)
{
    return {reinterpret_cast<const char *>(v.data()), v.size() * sizeof(float)};
}

// Largest difference between the two sides' readings, relative to the value where it
// exceeds 1; a missing reading counts as a difference of 1.
double reading_difference(std::string_view ours, std::string_view ref)
{
    if (ours.size() != ref.size() || ours.empty())
        return 1;
    const size_t n = ours.size() / sizeof(float);
    double worst = 0;
    for (size_t i = 0; i < n; ++i) {
        float a = 0, b = 0;
        std::memcpy(&a, ours.data() + i * sizeof a, sizeof a);
        std::memcpy(&b, ref.data() + i * sizeof b, sizeof b);
        worst = std::max(worst, std::fabs(double{a} - b) / std::max(1.0, std::fabs(double{b})));
    }
    return worst;
}

// Both sides of one network, made when the case first runs.
struct network_fixture {
    explicit network_fixture(const network_case &c) : engine(c)
    {
        if (!engine.ok())
            bench::fail(std::string("network ") + c.name + " does not load from " +
                        real_models::dir());
        direct = std::make_unique<direct_network>(c, engine.picture());
    }
    engine_network engine;
    std::unique_ptr<direct_network> direct;
    std::vector<float> ours_reads, ref_reads;
};

std::string missing()
{
    if (std::string why = real_models::missing(); !why.empty())
        return why;
    if (!astronaut().ok)
        return std::string(astronaut_png) + " cannot be read (scripts/bootstrap --models)";
    return "";
}

} // namespace

void bench::register_cases()
{
    const std::string why = missing();
    if (!why.empty()) {
        std::fprintf(stderr, "host_npu_bench: %s; nothing to time\n", why.c_str());
        return;
    }
    for (const auto &c : networks) {
        auto fixture = std::make_shared<bench::lazy<network_fixture>>(
            [&c] { return std::make_unique<network_fixture>(c); });
        bench::bench_case bc;
        bc.name = std::string(c.name);
        bc.counted_in = bench::unit::frame;
        bc.units = 1;
        bc.note = "one forward pass of the real network on the astronaut: through the engine's "
                  "NPU layer on the host NPU (input conversion, OpenCV DNN, output stage) against "
                  "OpenCV DNN run directly as an application would";
        bc.host_only = "needs OpenCV DNN and the converted networks, which the cross build lacks";
        bc.deviation = reading_difference;
        bc.max_deviation = 1e-5;
        bc.sides.push_back({"ours", [fixture, &c] {
                                auto &f = fixture->get();
                                f.ours_reads = engine_reads(c, f.engine.run());
                                return floats_view(f.ours_reads);
                            }});
        bc.sides.push_back({"ref_opencv_dnn", [fixture, &c] {
                                auto &f = fixture->get();
                                f.ref_reads = direct_reads(c, f.direct->run());
                                return floats_view(f.ref_reads);
                            }});
        bench::add(std::move(bc));
    }
}
