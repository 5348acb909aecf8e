// A real network run by OpenCV DNN for the host NPU: loaded from its ONNX file, given the
// engine's picture as its adapter declares, its outputs read back as floats. Builds without
// OpenCV DNN (OVRA_HOST_ONNX) have the same interface and refuse every network.
#ifndef OVRA_PLATFORM_HOST_ONNX_NETWORK_H
#define OVRA_PLATFORM_HOST_ONNX_NETWORK_H

#include "ovra/platform/host/adapter.h"

#include <ovra.h>

#include <memory>
#include <string>
#include <vector>

namespace ovra::host {

class onnx_network;

struct onnx_network_delete {
    void operator()(onnx_network *n) const;
};
using onnx_network_ptr = std::unique_ptr<onnx_network, onnx_network_delete>;

// Whether this build has the backend.
bool onnx_backend_built();

// Loads the network at path for the adapter a's input and outputs (the network keeps its own
// copy of them) and runs it once on a blank picture to check that it gives the declared
// outputs: the network, or null with why.
onnx_network_ptr onnx_load(const std::string &path, const adapter &a, uint32_t picture_width,
                           uint32_t picture_height, std::string &why);

// Runs the network on picture (4 bytes per pixel R, G, B, A, of the size given at load):
// true with each adapter output's floats in outputs, or false with why.
bool onnx_run(onnx_network &net, const ovra_img &picture, std::vector<std::vector<float>> &outputs,
              std::string &why);

// The same on the picture turned by degrees, counter-clockwise on screen, about its centre
// (bilinear, the border pixels repeated outside it). Stretched inputs only.
bool onnx_run_turned(onnx_network &net, const ovra_img &picture, double degrees,
                     std::vector<std::vector<float>> &outputs, std::string &why);

} // namespace ovra::host

#endif // OVRA_PLATFORM_HOST_ONNX_NETWORK_H
