// Turns a network's outputs into the host model's output tensors, as its adapter declares:
// the detection stage, the landmark map, a map of single values, head angles from a mesh, or
// the outputs as they are.
#ifndef OVRA_PLATFORM_HOST_OUTPUT_STAGE_H
#define OVRA_PLATFORM_HOST_OUTPUT_STAGE_H

#include "ovra/platform/host/adapter.h"
#include "ovra/platform/host/host_model.h"

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace ovra::host {

// Runs the network again on its picture turned by degrees, counter-clockwise on screen about
// the picture's centre: true with each adapter output's floats, or false with why.
using turned_run =
    std::function<bool(double degrees, std::vector<std::vector<float>> &network, std::string &why)>;

class output_stage_runner {
public:
    // a and m must fit each other (adapter_fits); picture is the host model's input size.
    output_stage_runner(const adapter &a, const host_model &m);

    // network holds each adapter output's floats (their counts as declared); values gets
    // each host model output's floats (their counts as the host model has them). The angles
    // stage runs the network again through turned. False with why when the outputs give no
    // result (a mesh without extent) or a further pass fails.
    bool run(const std::vector<std::vector<float>> &network,
             std::vector<std::vector<float>> &values, const turned_run &turned,
             std::string &why) const;

private:
    const adapter &adapter_;
    picture_map map_;
    std::vector<std::array<double, 2>> anchors_;
};

} // namespace ovra::host

#endif // OVRA_PLATFORM_HOST_OUTPUT_STAGE_H
