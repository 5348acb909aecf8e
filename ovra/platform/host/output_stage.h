// Turns a network's outputs into the host model's output tensors, as its adapter declares:
// the detection stage, the landmark map, a map of single values, or the outputs as they are.
#ifndef OVRA_PLATFORM_HOST_OUTPUT_STAGE_H
#define OVRA_PLATFORM_HOST_OUTPUT_STAGE_H

#include "ovra/platform/host/adapter.h"
#include "ovra/platform/host/host_model.h"

#include <array>
#include <vector>

namespace ovra::host {

class output_stage_runner {
public:
    // a and m must fit each other (adapter_fits); picture is the host model's input size.
    output_stage_runner(const adapter &a, const host_model &m);

    // network holds each adapter output's floats (their counts as declared); values gets
    // each host model output's floats (their counts as the host model has them).
    void run(const std::vector<std::vector<float>> &network,
             std::vector<std::vector<float>> &values) const;

private:
    const adapter &adapter_;
    picture_map map_;
    std::vector<std::array<double, 2>> anchors_;
};

} // namespace ovra::host

#endif // OVRA_PLATFORM_HOST_OUTPUT_STAGE_H
