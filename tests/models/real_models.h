// What the tests of the real networks share: the model directory scripts/models writes
// (build/models, or CAM_MODELS_DIR), the reason to skip when it or the ONNX backend is
// absent, the test photos, an engine running on those models, and the engine's own tasks
// (object detection, face landmarks, face recognition of kind 0) run on a photo through
// ovra_proc_task, as a camera application runs them.
#ifndef TESTS_MODELS_REAL_MODELS_H
#define TESTS_MODELS_REAL_MODELS_H

#include "base/seam.h"
#include "ovra/registry/model_dir.h"
#include "support/png_image.h"

#include <ovra.h>
#include <ovra_host_npu.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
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

// The engine on the real models (or on the model directory dir) with every vision task type,
// for the object's lifetime, with the networks ids loaded by load tasks. At most one exists
// at a time.
class engine {
public:
    explicit engine(std::vector<uint32_t> ids, const std::string &dir = models_dir());
    ~engine();
    engine(const engine &) = delete;
    engine &operator=(const engine &) = delete;

    bool ok() const { return ok_; }

private:
    base::scoped_seam<ovra::registry::model_dir_ops> dir_;
    bool ok_ = false;
};

// A picture copied into NPU memory and flushed, as the camera's capture hands a frame over.
class npu_frame {
public:
    explicit npu_frame(const support::rgba_image &picture);
    ~npu_frame();
    npu_frame(const npu_frame &) = delete;
    npu_frame &operator=(const npu_frame &) = delete;

    bool ok() const { return frame_.buf.virt != nullptr; }
    const ovra_frame &frame() const { return frame_; }

private:
    ovra_frame frame_{};
};

// The outputs the networks give while the object lives, per model file name
// ("fas.tflite_sgsimg.img"), one entry per invoke in order: the floats of every output
// tensor, one after another. The host NPU's invoke callback collects them; nothing changes.
class network_outputs {
public:
    network_outputs();
    ~network_outputs();
    network_outputs(const network_outputs &) = delete;
    network_outputs &operator=(const network_outputs &) = delete;

    std::vector<std::vector<float>> of(const std::string &model_file) const;

private:
    static int32_t record(const char *model_path, const ovra_img *input,
                          ovra_host_npu_output *outputs, uint32_t output_count, void *user);
    mutable std::mutex lock_;
    std::map<std::string, std::vector<std::vector<float>>> seen_;
};

// The model files of the networks the chain runs.
inline constexpr char fas_model[] = "fas.tflite_sgsimg.img";
inline constexpr char landmark_model[] = "face_landmark.tflite_sgsimg.img";

// An object detection task with detector id on the picture: its results (empty and a failed
// test when the task fails).
std::vector<ovra_od_result> detect(uint32_t id, const support::rgba_image &picture);

// A face landmark task on the picture's faces: the records of the kept faces.
std::vector<ovra_flm> landmark(const support::rgba_image &picture, std::vector<ovra_bbox> boxes);

// One kept face of a face recognition task.
struct recognised_face {
    ovra_bbox box;
    ovra_flm flm;
    ovra_fr_score score;
    std::vector<float> feature; // empty when the task left the slot as it was
    ovra_bbox picture_box;      // in the face picture
    ovra_flm picture_flm;       // its points, in pixels of the face picture
    support::rgba_image picture;
};

struct recognition {
    int32_t result = -1;
    uint16_t face_mask = 0;
    std::vector<recognised_face> faces;
};

// Face pictures of this size come with every recognised face.
constexpr uint32_t picture_width = 120, picture_height = 150;

// A face recognition task of kind 0 on the picture with the gates asked for, through
// ovra_proc_task: up to five faces with their pictures.
recognition recognise(const support::rgba_image &picture, bool check_angle, bool check_fas);

// The key points of a landmark record, in the order left eye, right eye, nose tip, left and
// right mouth corner, lie inside box (pixels of a width x height picture), the eyes above
// the nose above the mouth and left before right ("left" is the smaller x in the picture).
testing::AssertionResult points_in_face_order(const ovra_flm &flm, const ovra_bbox &box,
                                              uint32_t width, uint32_t height);

// A picture made of another: scaled (bilinear), rotated about its centre (degrees, bilinear,
// black outside), mirrored left to right, or padded on the right or below to 16:9 with grey
// as the face recognition task pads a frame.
support::rgba_image scaled(const support::rgba_image &in, uint32_t width, uint32_t height);
support::rgba_image rotated(const support::rgba_image &in, double degrees);
support::rgba_image mirrored(const support::rgba_image &in);
support::rgba_image padded_16_9(const support::rgba_image &in);

} // namespace real_models

#endif // TESTS_MODELS_REAL_MODELS_H
