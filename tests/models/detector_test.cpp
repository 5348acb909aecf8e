// The face detector through the engine: the host NPU runs the real network and its
// detection stage, and the NPU layer reads the stage's four tensors as it reads a camera
// detector's. Network 0 takes square pictures, network 4 the 16:9 frames of the face
// recognition task, letterboxed into the network's square.
#include "real_models.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace {

using real_models::engine;
using real_models::faces_in;
using real_models::photo;

TEST(RealDetector, FindsTheAstronautsFace)
{
    SKIP_WITHOUT_MODELS();
    engine e({OVRA_NET_MOT});
    ASSERT_TRUE(e.ok());
    auto picture = photo(real_models::astronaut);
    const ovra_input_desc in = e.input_of(OVRA_NET_MOT);
    EXPECT_EQ(in.width, 256u);
    EXPECT_EQ(in.height, 256u);

    const auto faces =
        faces_in(e.forward(OVRA_NET_MOT, picture.view(), 300), picture.width, picture.height);
    ASSERT_EQ(faces.size(), 1u);
    const auto &f = faces[0];
    EXPECT_NEAR(f.xmin, 172, 3);
    EXPECT_NEAR(f.ymin, 74, 3);
    EXPECT_NEAR(f.xmax, 277, 3);
    EXPECT_NEAR(f.ymax, 180, 3);
    // 0.88 from OpenCV's bilinear resize; the engine's own resize moves it by about 0.015.
    EXPECT_NEAR(f.score, 0.88, 0.03);
    // The detector's one class, index 0, reaches the engine as label 1 (the face).
    EXPECT_EQ(f.klass, 1);
    std::printf("astronaut: (%.1f, %.1f)-(%.1f, %.1f) score %.4f\n", f.xmin, f.ymin, f.xmax, f.ymax,
                f.score);
}

TEST(RealDetector, LetterboxesAWideFrameAndMapsTheBoxBack)
{
    SKIP_WITHOUT_MODELS();
    engine e({OVRA_NET_OBJ_DETECTION});
    ASSERT_TRUE(e.ok());
    const ovra_input_desc in = e.input_of(OVRA_NET_OBJ_DETECTION);
    EXPECT_EQ(in.width, 256u);
    EXPECT_EQ(in.height, 144u);
    // The astronaut on the left of a grey 16:9 canvas, as the face recognition task pads it.
    auto frame = real_models::padded_16_9(photo(real_models::astronaut));
    ASSERT_EQ(frame.width, 910u);

    const auto faces =
        faces_in(e.forward(OVRA_NET_OBJ_DETECTION, frame.view(), 300), frame.width, frame.height);
    ASSERT_EQ(faces.size(), 1u);
    // The face is smaller in the network's input now: the same place, a similar size.
    const auto &f = faces[0];
    EXPECT_NEAR((f.xmin + f.xmax) / 2, 224.5, 4);
    EXPECT_NEAR((f.ymin + f.ymax) / 2, 127, 4);
    EXPECT_NEAR(f.xmax - f.xmin, 105, 10.5);
    EXPECT_NEAR(f.ymax - f.ymin, 106, 10.6);
    EXPECT_GT(f.score, 0.8);
}

TEST(RealDetector, ScalesALetterboxSquareOfAnotherSize)
{
    SKIP_WITHOUT_MODELS();
    // Network 0 with a 512 x 512 picture: the engine copies the astronaut as it is, and the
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
        auto picture = photo(real_models::astronaut);
        const auto faces = faces_in(e.forward(OVRA_NET_MOT, picture.view(), 300), 512, 512);
        ASSERT_EQ(faces.size(), 1u);
        EXPECT_NEAR(faces[0].xmin, 172.0, 0.1);
        EXPECT_NEAR(faces[0].ymin, 74.2, 0.1);
        EXPECT_NEAR(faces[0].xmax, 277.3, 0.1);
        EXPECT_NEAR(faces[0].ymax, 179.6, 0.1);
        EXPECT_NEAR(faces[0].score, 0.8784, 1e-4);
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
        const auto d = e.forward(id, grey.view(), 300);
        EXPECT_TRUE(d.empty()) << "network " << id << " found " << d.size() / 6 << " faces";
    }
}

} // namespace
