// What the vision task tests share: an engine started on a model directory of their own,
// frames whose pixels name their own coordinates, the NPU's invoke callback (test_npu.h) turned
// into a script of outputs per model with the inputs each model saw, and the outputs of a
// detector, of the landmark network and of per-face float networks.
#ifndef TESTS_OVRA_VISION_SUPPORT_H
#define TESTS_OVRA_VISION_SUPPORT_H

#include "engine_support.h"

#include "support/exact_buffer.h"

#include <ovra.h>
#include "test_npu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vision_test {

// A frame's pixel (x, y) holds R = x & 255, G = y & 255, B = (x >> 8) | (y >> 8) << 4 and
// A = 0x5a, so that no frame pixel is white and every sample position can be read back.
inline void encode_pixel(std::uint8_t *p, std::uint32_t x, std::uint32_t y)
{
    p[0] = static_cast<std::uint8_t>(x);
    p[1] = static_cast<std::uint8_t>(y);
    p[2] = static_cast<std::uint8_t>((x >> 8) | ((y >> 8) << 4));
    p[3] = 0x5a;
}

// The coordinates a pixel of such a frame names; false for any other pixel.
inline bool decode_pixel(const std::uint8_t *p, std::uint32_t &x, std::uint32_t &y)
{
    if (p[3] != 0x5a)
        return false;
    x = p[0] | (p[2] & 15u) << 8;
    y = p[1] | (p[2] >> 4) << 8;
    return true;
}

inline bool is_white(const std::uint8_t *p)
{
    return p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255;
}

// A frame in ordinary memory that ends at its last byte (rows stride bytes apart, the
// padding behind each row 0xEE), or in NPU memory with a physical address.
class test_frame {
public:
    test_frame(std::uint32_t width, std::uint32_t height, std::uint32_t stride = 0,
               bool npu = false)
        : width_(width), height_(height), stride_(stride ? stride : width * 4),
          heap_(npu ? 0 : std::size_t{stride_} * height)
    {
        frame_.stride = stride_;
        frame_.width = width;
        frame_.height = height;
        frame_.buf.size = stride_ * height;
        if (npu) {
            EXPECT_EQ(ovra_alloc_buffer(&frame_.buf, 1), 0);
        } else {
            frame_.buf.virt = heap_.data();
        }
        auto *base = static_cast<std::uint8_t *>(frame_.buf.virt);
        std::memset(base, 0xee, frame_.buf.size);
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x)
                encode_pixel(base + std::size_t{y} * stride_ + std::size_t{x} * 4, x, y);
        if (npu)
            ovra_flush_cache(frame_.buf.virt, frame_.buf.size);
    }
    ~test_frame()
    {
        if (frame_.buf.phys != 0)
            ovra_free_buffer(&frame_.buf);
    }
    test_frame(const test_frame &) = delete;
    test_frame &operator=(const test_frame &) = delete;

    const ovra_frame &frame() const { return frame_; }
    ovra_img img() const
    {
        return {static_cast<std::uint8_t *>(frame_.buf.virt), stride_, width_, height_};
    }

private:
    std::uint32_t width_, height_, stride_;
    support::exact_buffer heap_;
    ovra_frame frame_{};
};

// An image as a model saw it, packed rows.
struct seen_input {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;

    bool operator==(const seen_input &) const = default;
};

inline seen_input packed(const ovra_img &img)
{
    seen_input s{img.width, img.height, {}};
    for (std::uint32_t y = 0; y < img.height; ++y) {
        const std::uint8_t *row = img.data + std::size_t{y} * img.stride;
        s.pixels.insert(s.pixels.end(), row, row + std::size_t{img.width} * 4);
    }
    return s;
}

// img resized bilinearly to width x height, as a network input would hold it.
inline seen_input resized(const ovra_img &img, std::uint32_t width, std::uint32_t height)
{
    std::vector<std::uint8_t> px(std::size_t{width} * height * 4);
    const ovra_img dst{px.data(), width * 4, width, height};
    EXPECT_EQ(img_resize_bl(&img, &dst), 0);
    return {width, height, px};
}

// The outputs of one model on an invoke: fills the logical output floats, or returns
// nonzero to fail the invoke.
using model_outputs =
    std::function<int(const ovra_img &input, test_npu::output *outputs, std::uint32_t count)>;

// The invoke callback for a scope: per model file name (its basename) the outputs, and
// every input each model saw. Models without a script give the floats of their files.
class invoke_script {
public:
    invoke_script() { test_npu::set_invoke_cb(&invoke_script::invoke, this); }
    ~invoke_script() { test_npu::set_invoke_cb(nullptr, nullptr); }
    invoke_script(const invoke_script &) = delete;
    invoke_script &operator=(const invoke_script &) = delete;

    void on(std::uint32_t net_id, model_outputs outputs)
    {
        std::lock_guard lock(mutex_);
        scripts_[engine_test::model_name(net_id)] = std::move(outputs);
    }
    std::vector<seen_input> inputs(std::uint32_t net_id) const
    {
        std::lock_guard lock(mutex_);
        const auto it = inputs_.find(engine_test::model_name(net_id));
        return it == inputs_.end() ? std::vector<seen_input>{} : it->second;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        inputs_.clear();
    }

private:
    static int32_t invoke(const char *path, const ovra_img *input, test_npu::output *outputs,
                          uint32_t count, void *user)
    {
        auto *self = static_cast<invoke_script *>(user);
        std::string name = path;
        name = name.substr(name.find_last_of('/') + 1);
        model_outputs script;
        {
            std::lock_guard lock(self->mutex_);
            self->inputs_[name].push_back(packed(*input));
            const auto it = self->scripts_.find(name);
            if (it != self->scripts_.end())
                script = it->second;
        }
        return script ? script(*input, outputs, count) : 0;
    }

    mutable std::mutex mutex_;
    std::map<std::string, model_outputs> scripts_;
    std::map<std::string, std::vector<seen_input>> inputs_;
};

// A detection as the detector's stage gives it: class is the model's class index.
struct det {
    float xmin, ymin, xmax, ymax, score, cls;
};

// The detector's outputs for a list of detections; count, when given, is what the model
// reports instead of their number.
inline model_outputs detections(std::vector<det> dets, std::optional<float> count = {})
{
    return [dets, count](const ovra_img &, test_npu::output *out, std::uint32_t n) {
        if (n != 4)
            return 1;
        for (std::size_t i = 0; i < dets.size() && i < out[2].count; ++i) {
            const det &d = dets[i];
            float *box = out[0].values + i * 4;
            box[0] = d.ymin;
            box[1] = d.xmin;
            box[2] = d.ymax;
            box[3] = d.xmax;
            out[1].values[i] = d.cls;
            out[2].values[i] = d.score;
        }
        out[3].values[0] = count.value_or(static_cast<float>(dets.size()));
        return 0;
    };
}

// Five key points, x then y, normalised to the crop.
using key_set = std::array<std::array<float, 2>, 5>;

// The key points of integer pixel positions in a crop of width x height: each in the middle
// of its pixel, so that truncation gives the pixel back.
inline key_set at_pixels(const std::array<std::array<int, 2>, 5> &px, std::uint32_t width,
                         std::uint32_t height)
{
    key_set k;
    for (int i = 0; i < 5; ++i)
        k[i] = {(static_cast<float>(px[i][0]) + 0.5f) / static_cast<float>(width),
                (static_cast<float>(px[i][1]) + 0.5f) / static_cast<float>(height)};
    return k;
}

// Outputs that differ per face: the n-th invoke of the model gives entry n (the last one
// repeats).
template <typename T>
model_outputs per_face(std::vector<T> faces,
                       std::function<void(const T &, float *, std::uint32_t)> fill)
{
    auto calls = std::make_shared<std::size_t>(0);
    return [faces, fill, calls](const ovra_img &, test_npu::output *out, std::uint32_t n) {
        if (n < 1 || faces.empty())
            return 1;
        const T &f = faces[std::min(*calls, faces.size() - 1)];
        ++*calls;
        fill(f, out[0].values, out[0].count);
        return 0;
    };
}

// The landmark network: 98 landmarks at 0.5 except the key landmarks 96, 97, 54, 76, 82.
inline model_outputs landmarks(std::vector<key_set> faces)
{
    return per_face<key_set>(std::move(faces), [](const key_set &k, float *v, std::uint32_t count) {
        for (std::uint32_t i = 0; i < count; ++i)
            v[i] = 0.5f;
        const int index[5] = {96, 97, 54, 76, 82};
        for (int i = 0; i < 5; ++i) {
            v[2 * index[i]] = k[i][0];
            v[2 * index[i] + 1] = k[i][1];
        }
    });
}

// A network whose n-th invoke gives the floats of entry n.
inline model_outputs floats(std::vector<std::vector<float>> faces)
{
    return per_face<std::vector<float>>(
        std::move(faces), [](const std::vector<float> &f, float *v, std::uint32_t count) {
            for (std::uint32_t i = 0; i < count && i < f.size(); ++i)
                v[i] = f[i];
        });
}

inline test_npu::counters counters()
{
    return test_npu::get_counters();
}

// The engine on the tests' model directory: each test installs its models, then starts
// the engine and loads them with load tasks. The NPU's test interface is reset before the members
// of a derived fixture (an invoke_script) are made.
class vision_engine : public ::testing::Test {
protected:
    vision_engine() { test_npu::reset(); }
    void TearDown() override
    {
        ovra_ctx_deinit();
        EXPECT_EQ(counters().live_allocations, live_at_start_);
    }

    void start(std::int32_t flags, std::vector<std::uint32_t> networks)
    {
        ASSERT_EQ(ovra_ctx_init(flags), 0);
        for (std::uint32_t id : networks) {
            ovra_net_param p{id, 0, 0};
            ASSERT_EQ(ovra_proc_task(OVRA_TASK_LOAD, &p), 0) << "network " << id;
        }
        logs.take();
    }
    void restart(std::int32_t flags, std::vector<std::uint32_t> networks)
    {
        ovra_ctx_deinit();
        start(flags, std::move(networks));
    }

    engine_test::model_dir dir;
    engine_test::engine_logs logs;
    std::uint32_t live_at_start_ = counters().live_allocations;
};

} // namespace vision_test

#endif // TESTS_OVRA_VISION_SUPPORT_H
