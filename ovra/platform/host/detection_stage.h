// The detection stage of an SSD-style detector, as the camera's detector models end in it:
// anchor decoding on the declared grids, sigmoid scores, greedy non-maximum suppression, and
// the four output tensors of TensorFlow Lite's detection post-processing operator (boxes
// ymin, xmin, ymax, xmax; classes; scores; count) that the NPU layer reads on the camera.
#ifndef OVRA_PLATFORM_HOST_DETECTION_STAGE_H
#define OVRA_PLATFORM_HOST_DETECTION_STAGE_H

#include "ovra/platform/host/adapter.h"

#include <cstdint>
#include <span>
#include <vector>

namespace ovra::host {

// A box normalised to the network input, (xmin, ymin) to (xmax, ymax).
struct detection {
    double xmin, ymin, xmax, ymax;
    double score;
};

// Anchor centres (x, y), normalised: grid by grid, cells row by row, the anchors of a cell
// next to each other.
std::vector<std::array<double, 2>> anchor_centres(const detection_decl &d);

// The kept detections, best first: logits holds one score per anchor, regressors
// regressor_length values per anchor in network input pixels (width x height).
std::vector<detection> detect(const detection_decl &d,
                              const std::vector<std::array<double, 2>> &anchors, uint32_t width,
                              uint32_t height, std::span<const float> logits,
                              std::span<const float> regressors);

// The TFLite layout, boxes mapped into the picture: at most rows detections (boxes holds
// rows x 4 floats, classes and scores rows floats), the rest zero; count[0] the number
// written.
struct detection_tensors {
    std::span<float> boxes;
    std::span<float> classes;
    std::span<float> scores;
    std::span<float> count;
};
void write_detections(const std::vector<detection> &kept, const picture_map &map,
                      uint32_t class_index, const detection_tensors &out);

} // namespace ovra::host

#endif // OVRA_PLATFORM_HOST_DETECTION_STAGE_H
