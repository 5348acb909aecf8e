// The host NPU checks a real network against its adapter when the model loads: a network
// that does not give what the adapter declares is refused with the reason. The test thread
// plays the engine's worker.
#include "real_models.h"

// The engine tests' model directory and log collector.
#include "ovra/engine_support.h"

#include <unistd.h>

namespace {

using engine_test::engine_logs;
using engine_test::model_dir;

TEST(RealBackend, RefusesANetworkThatDoesNotGiveTheDeclaredOutputs)
{
    SKIP_WITHOUT_MODELS();
    constexpr uint32_t id = OVRA_NET_FAS;
    model_dir dir;
    ASSERT_EQ(::symlink((real_models::models_dir() + "/antispoof.onnx").c_str(),
                        (dir.path() + "/antispoof.onnx").c_str()),
              0);
    // The network gives one score, not the two this adapter declares.
    dir.install(id, engine_test::host_model(128, 128, R"([{"shape": [1, 2]}])",
                                            R"(, "backend": "onnx", "adapter": "a.adapter.json")"));
    dir.write("a.adapter.json", R"({"adapter": 1, "backend": "onnx", "onnx": "antispoof.onnx",
        "input": {"name": "input", "layout": "NCHW", "shape": [1, 3, 128, 128], "channels": "RGB",
                  "mean": [0, 0, 0], "scale": [1, 1, 1]},
        "outputs": [{"name": "score", "shape": [1, 2]}]})");
    engine_logs logs;
    ASSERT_EQ(network_ctx_init(), 0);
    logs.take();
    EXPECT_EQ(network_load(id), -1);
    EXPECT_LOGGED(logs.take(), logs,
                  "[libovra]host npu cannot run " + engine_test::model_name(id) +
                      ": antispoof.onnx: the network's output \"score\" does not have 2 floats.",
                  2, "channel_create");
    EXPECT_EQ(network_ctx_deinit(), 0);
}

} // namespace
