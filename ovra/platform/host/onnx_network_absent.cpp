// The host NPU of a build without OpenCV DNN: ONNX networks are refused at load.
#include "ovra/platform/host/onnx_network.h"

namespace ovra::host {

class onnx_network {};

void onnx_network_delete::operator()(onnx_network *n) const
{
    delete n;
}

bool onnx_backend_built()
{
    return false;
}

onnx_network_ptr onnx_load(const std::string &, const adapter &, uint32_t, uint32_t,
                           std::string &why)
{
    why = "this libovra is built without the ONNX backend (OpenCV DNN was not found; "
          "see OVRA_HOST_ONNX)";
    return nullptr;
}

bool onnx_run(onnx_network &, const ovra_img &, std::vector<std::vector<float>> &, std::string &why)
{
    why = "no ONNX backend";
    return false;
}

bool onnx_run_turned(onnx_network &, const ovra_img &, double, std::vector<std::vector<float>> &,
                     std::string &why)
{
    why = "no ONNX backend";
    return false;
}

} // namespace ovra::host
