// Network adapters: what the host NPU needs to run a real network in place of a model
// compiled for the camera's NPU. An adapter file ("<name>.adapter.json", beside the host
// model) names the ONNX file, the network's input tensor and how the engine's picture
// becomes that tensor, the network's outputs, and how those outputs become the tensors the
// engine reads from this model on the camera (a detection stage, a landmark map, a feature,
// a map of single values, or the outputs as they are).
#ifndef OVRA_PLATFORM_HOST_ADAPTER_H
#define OVRA_PLATFORM_HOST_ADAPTER_H

#include "ovra/platform/host/host_model.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace ovra::host {

enum class tensor_layout { nhwc, nchw };
enum class resize_mode { stretch, letterbox };

// The network's input tensor, batch 1 and three channels. Channel c of a pixel is
// (pixel[c] - mean[c]) * scale[c], c in the order the network wants (RGB or BGR of the
// picture's R, G, B; A is dropped).
struct network_input {
    std::string name;
    tensor_layout layout = tensor_layout::nhwc;
    uint32_t width = 0;
    uint32_t height = 0;
    bool bgr = false;
    std::array<float, 3> mean{};
    std::array<float, 3> scale{};
    // stretch: the engine's picture is the input as it is (same size). letterbox: the picture
    // is centred on a square of fill and the square scaled to the input.
    resize_mode resize = resize_mode::stretch;
    std::array<uint8_t, 3> fill{};
};

struct network_output {
    std::string name;
    std::vector<uint32_t> shape;
    uint32_t count = 0; // elements
};

struct anchor_grid {
    uint32_t cells;    // per side
    uint32_t per_cell; // anchors
};

// An SSD-style detection stage: anchors on square grids, regressed boxes in input pixels
// relative to the anchor centres, logit scores, greedy suppression.
struct detection_decl {
    std::vector<uint32_t> scores;     // outputs holding the logits, concatenated in order
    std::vector<uint32_t> regressors; // outputs holding the regressors, likewise
    std::vector<anchor_grid> grids;
    double anchor_centre = 0.5; // where an anchor lies in its cell
    uint32_t regressor_length = 0;
    uint32_t keypoints = 0;
    double score_clamp = 0;
    double score_threshold = 0;
    double nms_iou = 0;
    uint32_t max_detections = 0;
    uint32_t class_index = 0;
    uint32_t anchors() const;
};

// Landmark points as means of groups of network points, normalised and clamped.
struct landmark_decl {
    uint32_t from = 0; // output index
    uint32_t points = 0;
    uint32_t values_per_point = 0;
    double normalise_x = 1;
    double normalise_y = 1;
    double clamp_lo = 0;
    double clamp_hi = 1;
    std::vector<std::vector<uint32_t>> map; // per landmark, the network points averaged
};

enum class value_op { copy, one_minus, zero };

struct mapped_value {
    uint32_t index; // in the engine's output
    value_op op;
    uint32_t from;    // output index (not used by zero)
    uint32_t element; // element of that output
};

// Single values of the network's outputs placed into an engine output of length floats;
// elements no value names are 0.
struct output_map_decl {
    uint32_t length = 0;
    std::vector<mapped_value> values;
};

// Head angles from a face mesh: the rigid fit of a canonical frontal mesh (a file beside the
// adapter) onto the network's mesh gives yaw, pitch and roll; each further pass runs the
// network again on the picture turned back by the roll found so far, about its centre, and
// refines the estimate (a network that sees faces upright reads a turned face as less
// turned than it is).
struct angles_decl {
    uint32_t from = 0; // output index of the mesh
    uint32_t points = 0;
    uint32_t values_per_point = 0;
    std::string canonical_file;
    std::vector<float> canonical; // points x (x, y, z), in the network's frame
    uint32_t passes = 1;
};

enum class output_stage { as_is, detection, landmarks, feature, value_map, angles };

struct adapter {
    std::string name;
    std::string onnx; // file name, beside the adapter
    network_input input;
    std::vector<network_output> outputs;
    output_stage stage = output_stage::as_is;
    detection_decl detection;
    landmark_decl landmarks;
    output_map_decl value_map;
    angles_decl angles;
};

// Longest adapter file read, and bounds that keep every size derived from one in 32 bits.
constexpr size_t max_adapter_bytes = 1u << 20;
constexpr uint32_t max_network_side = 4096;
constexpr uint32_t max_anchors = 1u << 20;

// Reads the adapter file at path (and the files it names beside it, but for the network):
// true and a filled, or false with why saying what is wrong.
bool read_adapter(const char *path, adapter &a, std::string &why);

// Whether the adapter's results fit the host model's output tensors and its input the host
// model's picture: true, or false with why.
bool adapter_fits(const adapter &a, const host_model &m, std::string &why);

// A plain file name: no directory part, not "." or "..". Adapters and ONNX files are named
// so, and found beside the file that names them.
bool plain_file_name(const std::string &name);

// Where a point of the network's input lies in the engine's picture, both normalised:
// x' = x * sx + tx, y' = y * sy + ty (the identity for a stretched picture).
struct picture_map {
    double sx = 1, tx = 0, sy = 1, ty = 0;
};

// The letterbox square of a width x height picture: its side, and where the picture sits.
struct letterbox_square {
    uint32_t side;
    uint32_t left;
    uint32_t top;
};
letterbox_square letterbox_of(uint32_t width, uint32_t height);

picture_map picture_map_of(const network_input &in, uint32_t width, uint32_t height);

} // namespace ovra::host

#endif // OVRA_PLATFORM_HOST_ADAPTER_H
