// The face detector through the object detection task: the host NPU runs the real network
// and its detection stage, the NPU layer reads the stage's four tensors as it reads a camera
// detector's, and the task maps the detector's one class to the engine's face class 2.
// Network 0 takes square pictures, network 4 the 16:9 frames of the face recognition task,
// letterboxed into the network's square.
#include "real_models.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

using real_models::detect;
using real_models::engine;
using real_models::photo;

// A result's box in pixels of a width x height picture.
struct pixel_box {
    float xmin, ymin, xmax, ymax;
};

pixel_box in_pixels(const ovra_od_result &r, uint32_t width, uint32_t height)
{
    return {r.xmin * width, r.ymin * height, r.xmax * width, r.ymax * height};
}

TEST(RealDetector, FindsTheAstronautsFace)
{
    SKIP_WITHOUT_MODELS();
    engine e({OVRA_NET_MOT});
    ASSERT_TRUE(e.ok());
    const auto picture = photo(real_models::astronaut);
    const auto results = detect(OVRA_NET_MOT, picture);
    ASSERT_EQ(results.size(), 1u);
    const auto f = in_pixels(results[0], picture.width, picture.height);
    EXPECT_NEAR(f.xmin, 172, 3);
    EXPECT_NEAR(f.ymin, 74, 3);
    EXPECT_NEAR(f.xmax, 277, 3);
    EXPECT_NEAR(f.ymax, 180, 3);
    // 0.88 from OpenCV's bilinear resize; the engine's own resize moves it by about 0.015.
    EXPECT_NEAR(results[0].score, 0.88, 0.03);
    // The detector's one class, index 0, reaches the task as label 1, which the description
    // maps to the face class.
    EXPECT_EQ(results[0].class_id, 2);
    std::printf("astronaut: (%.1f, %.1f)-(%.1f, %.1f) score %.4f\n", f.xmin, f.ymin, f.xmax, f.ymax,
                results[0].score);
}

TEST(RealDetector, LetterboxesAWideFrameAndMapsTheBoxBack)
{
    SKIP_WITHOUT_MODELS();
    engine e({OVRA_NET_OBJ_DETECTION});
    ASSERT_TRUE(e.ok());
    // The astronaut on the left of a grey 16:9 canvas, as the face recognition task pads it.
    const auto frame = real_models::padded_16_9(photo(real_models::astronaut));
    ASSERT_EQ(frame.width, 910u);

    const auto results = detect(OVRA_NET_OBJ_DETECTION, frame);
    ASSERT_EQ(results.size(), 1u);
    // The face is smaller in the network's input now: the same place, a similar size.
    const auto f = in_pixels(results[0], frame.width, frame.height);
    EXPECT_NEAR((f.xmin + f.xmax) / 2, 224.5, 4);
    EXPECT_NEAR((f.ymin + f.ymax) / 2, 127, 4);
    EXPECT_NEAR(f.xmax - f.xmin, 105, 10.5);
    EXPECT_NEAR(f.ymax - f.ymin, 106, 10.6);
    EXPECT_GT(results[0].score, 0.8);
    EXPECT_EQ(results[0].class_id, 2);
}

TEST(RealDetector, ScalesALetterboxSquareOfAnotherSize)
{
    SKIP_WITHOUT_MODELS();
    // Network 0 with a 512 x 512 input: the task hands the astronaut over as it is, and the
    // host NPU scales the square to the network's 256 with OpenCV's bilinear resize, as the
    // Python reference chain does (box (172.0, 74.2)-(277.3, 179.6), score 0.8784).
    char templ[] = "/tmp/ovra_letterbox_XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::string dir = templ;
    for (const char *f : {"blazeface_256.onnx", "blazeface_256.adapter.json"})
        ASSERT_EQ(::symlink((real_models::models_dir() + "/" + f).c_str(), (dir + "/" + f).c_str()),
                  0);
    std::ofstream(dir + "/mot.tflite_sgsimg.img")
        << R"({"host_npu_model": 1, "variable_buffer_size": 0, "input": [1, 512, 512, 3],
              "backend": "onnx", "adapter": "blazeface_256.adapter.json",
              "outputs": [{"shape": [1, 50, 4]}, {"shape": [1, 50]}, {"shape": [1, 50]}, {"shape": [1]}]})";
    std::ofstream(dir + "/mot.tflite_sgsimg.img_check") << "1";
    {
        engine e({OVRA_NET_MOT}, dir);
        ASSERT_TRUE(e.ok());
        const auto results = detect(OVRA_NET_MOT, photo(real_models::astronaut));
        ASSERT_EQ(results.size(), 1u);
        const auto f = in_pixels(results[0], 512, 512);
        EXPECT_NEAR(f.xmin, 172.0, 0.1);
        EXPECT_NEAR(f.ymin, 74.2, 0.1);
        EXPECT_NEAR(f.xmax, 277.3, 0.1);
        EXPECT_NEAR(f.ymax, 179.6, 0.1);
        EXPECT_NEAR(results[0].score, 0.8784, 1e-4);
    }
    std::filesystem::remove_all(dir);
}

TEST(RealDetector, AFaceLessPictureGivesNoDetection)
{
    SKIP_WITHOUT_MODELS();
    engine e({OVRA_NET_MOT, OVRA_NET_OBJ_DETECTION});
    ASSERT_TRUE(e.ok());
    support::rgba_image grey;
    grey.width = 320;
    grey.height = 180;
    grey.pixels.assign(size_t{grey.stride()} * grey.height, 128);
    for (uint32_t id : {OVRA_NET_MOT, OVRA_NET_OBJ_DETECTION}) {
        const auto d = detect(id, grey);
        EXPECT_TRUE(d.empty()) << "network " << id << " found " << d.size() << " faces";
    }
}

} // namespace
