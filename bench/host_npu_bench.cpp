// The real networks on the host NPU: one forward pass through the engine's NPU layer
// (network_forward on an input in NPU memory: the ONNX backend's input conversion, OpenCV
// DNN, the adapter's output stage and the layer's conversion) against OpenCV DNN running the
// same network directly on the same picture, as an application would (the picture made a
// blob, forward, outputs read). The difference is our overhead on top of the network.
//
// Needs the models of scripts/models (build/models, or CAM_MODELS_DIR); without them no
// case is registered and the program says why.

#include "ovra/registry/model_dir.h"
#include "support/png_image.h"

#include <ovra.h>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const astronaut_png = "/usr/lib/python3/dist-packages/skimage/data/astronaut.png";

const std::string &models()
{
    static const std::string dir = [] {
        const char *env = std::getenv("CAM_MODELS_DIR");
        return std::string(env != nullptr && env[0] != '\0' ? env : CAM_MODELS_DIR);
    }();
    return dir;
}

const char *models_dir()
{
    return models().c_str();
}

constexpr ovra::registry::model_dir_ops real_dir{models_dir};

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

const network_case cases[] = {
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
        : c_(c), dir_(ovra::registry::model_dir(), real_dir)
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
        net_ = cv::dnn::readNetFromONNX(models() + "/" + c.onnx);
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

// The two sides agree on what the engine reads: the feature, the anti-spoofing score, the
// nose tip (facemesh point 1 as landmark 54), the best detection's score.
bool agree(const network_case &c, const std::vector<float> &ours, const std::vector<cv::Mat> &ref,
           std::string &why)
{
    auto near = [&](double a, double b, const char *what) {
        if (std::fabs(a - b) <= 1e-5 * std::max(1.0, std::fabs(b)))
            return true;
        char text[128];
        std::snprintf(text, sizeof text, "%s: ours %.7g, OpenCV DNN %.7g", what, a, b);
        why = text;
        return false;
    };
    switch (c.id) {
    case OVRA_NET_FACE_RECOGNITION:
        for (int i = 0; i < 512; ++i)
            if (!near(ours.at(i), ref[0].ptr<float>()[i], "feature"))
                return false;
        return true;
    case OVRA_NET_FAS:
        return near(ours.at(1), ref[0].ptr<float>()[0], "score") &&
               near(ours.at(0), 1 - ref[0].ptr<float>()[0], "1 - score");
    case OVRA_NET_FACE_LANDMARK:
        return near(ours.at(108), ref[0].ptr<float>()[3] / 192, "nose tip x") &&
               near(ours.at(109), ref[0].ptr<float>()[4] / 192, "nose tip y");
    default: {
        float best = -1e30f;
        for (int g = 0; g < 2; ++g)
            for (size_t i = 0; i < ref[g].total(); ++i)
                best = std::max(best, ref[g].ptr<float>()[i]);
        if (ours.size() < 6) {
            why = "no detection";
            return false;
        }
        return near(ours[4], sigmoid(best), "best score");
    }
    }
}

void report(benchmark::State &state, std::chrono::steady_clock::time_point start)
{
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(state.iterations());
    if (s > 0)
        state.counters["ms_per_frame"] = 1e3 * s / static_cast<double>(state.iterations());
}

void ours(benchmark::State &state, const network_case *c)
{
    engine_network net(*c);
    if (!net.ok()) {
        state.SkipWithError("the network does not load from the model directory");
        return;
    }
    direct_network ref(*c, net.picture());
    std::string why;
    if (!agree(*c, net.run(), ref.run(), why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(net.run().data());
    report(state, start);
}

void ref_opencv_dnn(benchmark::State &state, const network_case *c)
{
    support::rgba_image picture;
    std::vector<float> engine_out;
    {
        engine_network net(*c);
        if (!net.ok()) {
            state.SkipWithError("the network does not load from the model directory");
            return;
        }
        picture = net.picture();
        engine_out = net.run();
    }
    direct_network ref(*c, picture);
    std::string why;
    if (!agree(*c, engine_out, ref.run(), why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(ref.run().data());
    report(state, start);
}

std::string missing()
{
    struct stat st;
    if (::stat((models() + "/manifest.json").c_str(), &st) != 0)
        return "no models in " + models() + " (run scripts/models)";
    if (!astronaut().ok)
        return std::string(astronaut_png) + " cannot be read (scripts/bootstrap --models)";
    return "";
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    const std::string why = missing();
    if (!why.empty()) {
        std::fprintf(stderr, "host_npu_bench: %s; nothing to time\n", why.c_str());
        return 0;
    }
    for (const auto &c : cases) {
        // OpenCV DNN runs on threads of its own: the wall clock is the measure.
        benchmark::RegisterBenchmark((std::string(c.name) + "/ours").c_str(), ours, &c)
            ->UseRealTime();
        benchmark::RegisterBenchmark((std::string(c.name) + "/ref_opencv_dnn").c_str(),
                                     ref_opencv_dnn, &c)
            ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
