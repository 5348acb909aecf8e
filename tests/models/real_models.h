// What the tests of the real networks share: the model directory scripts/models writes
// (build/models, or CAM_MODELS_DIR), the reason to skip when it or the ONNX backend is
// absent, the test photos, and an engine running on those models with a task type that
// runs a test's own steps on the engine's worker.
#ifndef TESTS_MODELS_REAL_MODELS_H
#define TESTS_MODELS_REAL_MODELS_H

#include "base/seam.h"
#include "ovra/engine/dispatch.h"
#include "ovra/registry/model_dir.h"
#include "support/png_image.h"

#include <ovra.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace real_models {

const std::string &models_dir();

// Why the real networks cannot run here, or empty when they can.
const std::string &missing();

#define SKIP_WITHOUT_MODELS()                                                                      \
    do {                                                                                           \
        if (!real_models::missing().empty())                                                       \
            GTEST_SKIP() << real_models::missing();                                                \
    } while (0)

// The test photos of Debian's packages: the astronaut and the cameraman (scikit-image),
// Grace Hopper (matplotlib's sample data).
extern const char *const astronaut;
extern const char *const cameraman;
extern const char *const hopper;

// A photo, or a failed test with the reason (PNG through libpng, JPEG through OpenCV).
support::rgba_image photo(const char *path);

// The engine on the real models (or on the model directory dir) for the object's lifetime,
// with the networks ids loaded by load tasks. At most one exists at a time.
class engine {
public:
    explicit engine(std::vector<uint32_t> ids, const std::string &dir = models_dir());
    ~engine();
    engine(const engine &) = delete;
    engine &operator=(const engine &) = delete;

    bool ok() const { return ok_; }

    // Runs steps on the engine's worker through ovra_proc_task and returns its result.
    int32_t on_worker(const std::function<int32_t()> &steps);

    // The picture resized (bilinear) into network id's input and run: the floats (or 6-float
    // detections) it gives, empty when a step fails. Runs on the worker.
    std::vector<float> forward(uint32_t id, const ovra_img &picture, uint32_t capacity_floats);

    // The input geometry of a loaded network.
    ovra_input_desc input_of(uint32_t id);

private:
    base::scoped_seam<ovra::registry::model_dir_ops> dir_;
    base::scoped_seam<ovra::engine::task_type_table> types_;
    bool ok_ = false;
};

// A detection as the NPU layer gives it, in pixels of the picture.
struct face {
    float xmin, ymin, xmax, ymax, score;
    int klass;
};
std::vector<face> faces_in(const std::vector<float> &detections, uint32_t width, uint32_t height);

// The faces network 0 finds in a picture padded to a square (grey on the right or below),
// in pixels of the picture.
std::vector<face> detect_faces(engine &e, const support::rgba_image &picture);

// The box of a face normalised to its picture.
ovra_bbox normalised(const face &f, const support::rgba_image &picture);

// The 98 landmarks (x, y) of a face in pixels of its picture, from network 8 on the crop the
// landmark task takes (the box widened by 2.5 % on every side), or none when it fails.
std::vector<std::array<float, 2>> landmarks(engine &e, const support::rgba_image &picture,
                                            const ovra_bbox &box);

// The key points the engine takes from the landmarks: eye centres, nose tip, mouth corners.
constexpr std::array<int, 5> key_points{96, 97, 54, 76, 82};

// The unit feature of a face: the picture warped by a similarity transform that turns the
// eye line horizontal and puts the eyes onto the template's (g_dst_flm_norm) in network 11's
// input, nearest neighbour, white outside; empty when a step fails.
std::vector<float> feature(engine &e, const support::rgba_image &picture,
                           const std::vector<std::array<float, 2>> &points);

// A picture made of another: scaled (bilinear), rotated about its centre (degrees, bilinear,
// black outside), mirrored left to right, or padded on the right or below to 16:9 with grey
// as the face recognition task pads a frame.
support::rgba_image scaled(const support::rgba_image &in, uint32_t width, uint32_t height);
support::rgba_image rotated(const support::rgba_image &in, double degrees);
support::rgba_image mirrored(const support::rgba_image &in);
support::rgba_image padded_16_9(const support::rgba_image &in);

} // namespace real_models

#endif // TESTS_MODELS_REAL_MODELS_H
