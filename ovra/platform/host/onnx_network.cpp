// ONNX networks through OpenCV DNN. OpenCV reports failures by exceptions; this file is
// built with them, and every entry point catches all of them, so none leaves it.
#include "ovra/platform/host/onnx_network.h"
#include "ovra/registry/model_dir.h"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace ovra::host {

namespace {

// The bytes of a network file.
std::vector<uchar> read_network(const std::string &path)
{
    const base::unique_fd fd = registry::open_model_file(path.c_str());
    if (!fd)
        throw std::runtime_error("not a regular file that can be read");
    std::vector<uchar> bytes;
    uchar chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error(std::string("cannot read it: ") + std::strerror(errno));
        if (n == 0)
            return bytes;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
}

} // namespace

class onnx_network {
public:
    onnx_network(const adapter &a, uint32_t width, uint32_t height)
        : input_(a.input), outputs_(a.outputs), width_(width), height_(height),
          square_(letterbox_of(width, height))
    {
    }

    void load(const std::string &path)
    {
        // Read here rather than by OpenCV, as every model-directory file is opened: a FIFO in
        // the network's place must not hold the worker.
        net_ = cv::dnn::readNetFromONNX(read_network(path));
        if (net_.empty())
            throw std::runtime_error("OpenCV DNN read no network");
        for (const auto &o : outputs_)
            names_.push_back(o.name);
        const auto &in = input_;
        const int nhwc[4] = {1, static_cast<int>(in.height), static_cast<int>(in.width), 3};
        const int nchw[4] = {1, 3, static_cast<int>(in.height), static_cast<int>(in.width)};
        blob_.create(4, in.layout == tensor_layout::nhwc ? nhwc : nchw, CV_32F);
        if (in.resize == resize_mode::letterbox)
            letterboxed_.create(static_cast<int>(square_.side), static_cast<int>(square_.side),
                                CV_8UC3);
    }

    // false with why when an output is not as declared.
    bool run(const ovra_img &picture, std::vector<std::vector<float>> &outputs, std::string &why)
    {
        fill_blob(picture);
        return forward(outputs, why);
    }

    // The picture turned by degrees counter-clockwise on screen about its centre, the border
    // repeated outside it, as the network's input.
    bool run_turned(const ovra_img &picture, double degrees,
                    std::vector<std::vector<float>> &outputs, std::string &why)
    {
        if (input_.resize != resize_mode::stretch) {
            why = "a letterboxed picture is not turned";
            return false;
        }
        const cv::Mat source(static_cast<int>(picture.height), static_cast<int>(picture.width),
                             CV_8UC4, picture.data, picture.stride);
        const cv::Point2f centre((static_cast<float>(picture.width) - 1) / 2,
                                 (static_cast<float>(picture.height) - 1) / 2);
        cv::warpAffine(source, turned_, cv::getRotationMatrix2D(centre, degrees, 1.0),
                       source.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        convert(turned_.ptr<uint8_t>(), turned_.step[0], 4);
        return forward(outputs, why);
    }

private:
    bool forward(std::vector<std::vector<float>> &outputs, std::string &why)
    {
        net_.setInput(blob_, input_.name);
        std::vector<cv::Mat> outs;
        net_.forward(outs, names_);
        outputs.resize(outputs_.size());
        for (size_t i = 0; i < outputs_.size(); ++i) {
            const auto &want = outputs_[i];
            if (i >= outs.size() || outs[i].type() != CV_32F || outs[i].total() != want.count) {
                why = "the network's output \"" + want.name + "\" does not have " +
                      std::to_string(want.count) + " floats";
                return false;
            }
            const cv::Mat flat = outs[i].isContinuous() ? outs[i] : outs[i].clone();
            const auto *data = flat.ptr<float>();
            outputs[i].assign(data, data + want.count);
        }
        return true;
    }

    // The network input: the picture (or its letterbox square, scaled) as (p - mean) * scale
    // per channel, in the network's layout and channel order.
    void fill_blob(const ovra_img &picture)
    {
        const auto &in = input_;
        const uint8_t *src = picture.data;
        size_t stride = picture.stride;
        size_t step = 4; // bytes per source pixel
        if (in.resize == resize_mode::letterbox) {
            letterboxed_.setTo(cv::Scalar(in.fill[0], in.fill[1], in.fill[2]));
            for (uint32_t y = 0; y < height_; ++y) {
                const uint8_t *row = picture.data + size_t{y} * picture.stride;
                uint8_t *dst = letterboxed_.ptr<uint8_t>(static_cast<int>(square_.top + y)) +
                               size_t{square_.left} * 3;
                for (uint32_t x = 0; x < width_; ++x)
                    std::memcpy(dst + 3 * x, row + 4 * x, 3);
            }
            const cv::Mat *source = &letterboxed_;
            if (square_.side != in.width) {
                cv::resize(letterboxed_, scaled_,
                           cv::Size(static_cast<int>(in.width), static_cast<int>(in.height)), 0, 0,
                           cv::INTER_LINEAR);
                source = &scaled_;
            }
            src = source->ptr<uint8_t>();
            stride = source->step[0];
            step = 3;
        }
        convert(src, stride, step);
    }

    // (p - mean) * scale per channel, the channels picked in the network's order; NHWC
    // keeps a pixel's channels together, NCHW gives each channel a plane.
    void convert(const uint8_t *src, size_t stride, size_t step)
    {
        const auto &in = input_;
        const uint32_t c0 = in.bgr ? 2 : 0, c2 = in.bgr ? 0 : 2;
        const float m0 = in.mean[0], m1 = in.mean[1], m2 = in.mean[2];
        const float s0 = in.scale[0], s1 = in.scale[1], s2 = in.scale[2];
        const size_t plane = size_t{in.width} * in.height;
        float *out = blob_.ptr<float>();
        for (uint32_t y = 0; y < in.height; ++y) {
            const uint8_t *p = src + y * stride;
            if (in.layout == tensor_layout::nhwc) {
                float *o = out + size_t{y} * in.width * 3;
                for (uint32_t x = 0; x < in.width; ++x, p += step, o += 3) {
                    o[0] = (static_cast<float>(p[c0]) - m0) * s0;
                    o[1] = (static_cast<float>(p[1]) - m1) * s1;
                    o[2] = (static_cast<float>(p[c2]) - m2) * s2;
                }
            } else {
                float *r = out + size_t{y} * in.width, *g = r + plane, *b = g + plane;
                for (uint32_t x = 0; x < in.width; ++x, p += step) {
                    r[x] = (static_cast<float>(p[c0]) - m0) * s0;
                    g[x] = (static_cast<float>(p[1]) - m1) * s1;
                    b[x] = (static_cast<float>(p[c2]) - m2) * s2;
                }
            }
        }
    }

    network_input input_;
    std::vector<network_output> outputs_;
    uint32_t width_;
    uint32_t height_;
    letterbox_square square_;
    cv::dnn::Net net_;
    std::vector<cv::String> names_;
    cv::Mat blob_;
    cv::Mat letterboxed_;
    cv::Mat scaled_;
    cv::Mat turned_;
};

namespace {

// What an exception says, in one line.
std::string reason(const std::exception_ptr &e)
{
    // cv::Exception derives from std::exception, so it must be caught first for its err text to be
    // used.
    try {
        std::rethrow_exception(e);
    } catch (const cv::Exception &ex) {
        return "OpenCV: " + (ex.err.empty() ? std::string(ex.what()) : ex.err);
    } catch (const std::exception &ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

} // namespace

void onnx_network_delete::operator()(onnx_network *n) const
{
    // unique_ptr's destructor is noexcept, so an exception out of its deleter would end the
    // program.
    try {
        delete n;
    } catch (...) {
    }
}

bool onnx_backend_built()
{
    return true;
}

onnx_network_ptr onnx_load(const std::string &path, const adapter &a, uint32_t picture_width,
                           uint32_t picture_height, std::string &why)
{
    try {
        onnx_network_ptr net(new onnx_network(a, picture_width, picture_height));
        net->load(path);
        // One run on a blank picture shows that the network takes the input and gives the
        // outputs as declared, and leaves its buffers allocated for the engine's runs.
        std::vector<uint8_t> blank(size_t{picture_width} * picture_height * 4, 0);
        // Rows are packed here, while invoke may pass a longer stride; run takes the stride from
        // the picture, so both work.
        const ovra_img picture{blank.data(), picture_width * 4, picture_width, picture_height};
        std::vector<std::vector<float>> outputs;
        if (!net->run(picture, outputs, why))
            return nullptr;
        return net;
    } catch (...) {
        why = reason(std::current_exception());
        return nullptr;
    }
}

bool onnx_run(onnx_network &net, const ovra_img &picture, std::vector<std::vector<float>> &outputs,
              std::string &why)
{
    try {
        return net.run(picture, outputs, why);
    } catch (...) {
        why = reason(std::current_exception());
        return false;
    }
}

bool onnx_run_turned(onnx_network &net, const ovra_img &picture, double degrees,
                     std::vector<std::vector<float>> &outputs, std::string &why)
{
    try {
        return net.run_turned(picture, degrees, outputs, why);
    } catch (...) {
        why = reason(std::current_exception());
        return false;
    }
}

} // namespace ovra::host
