// Host models of the onnx backend that the host NPU refuses: every fault of an adapter, of
// its fit to the host model and of the network file is refused when the model is loaded,
// with the reason logged, and the engine goes on. Builds without the backend refuse every
// such model, saying so. The test thread plays the engine's worker.
#include "engine_support.h"

#include "ovra/platform/host/onnx_network.h"

#include <string>

namespace {

using engine_test::engine_logs;
using engine_test::model_dir;

// The one network slot used in this test: install(), network_load() and model_name() all take it,
// so the name that refusal() looks for in the log is the name of the model just loaded.
constexpr uint32_t id = OVRA_NET_FACE_RECOGNITION;

// A valid adapter of a 4 x 4 network with one output "y" of 4 floats; parts replaced by the
// cases.
std::string
adapter(const std::string &backend = R"("onnx")", const std::string &onnx = R"("tiny.onnx")",
        const std::string &input = R"({"name": "x", "layout": "NCHW", "shape": [1, 3, 4, 4],
                        "channels": "RGB", "mean": [0, 0, 0], "scale": [1, 1, 1]})",
        const std::string &outputs = R"([{"name": "y", "shape": [1, 4]}])",
        const std::string &stage = "")
{
    // The arguments are pasted in as raw JSON, so a string value must bring its own quotes, as
    // R"("onnx")" does. The stage follows the outputs directly and so must be empty or begin with
    // a comma.
    return R"({"adapter": 1, "name": "tiny", "backend": )" + backend + R"(, "onnx": )" + onnx +
           R"(, "input": )" + input + R"(, "outputs": )" + outputs + stage + "}";
}

// The defaults fit those of adapter(): a 4 x 4 picture and 4 values for the output "y". A case
// that changes one of the two texts therefore has a single mismatch. Unlike the arguments of
// adapter(), adapter_name comes without quotes, which are added here.
std::string host_model(const std::string &outputs = R"([{"shape": [1, 4]}])", uint32_t side = 4,
                       const std::string &adapter_name = "tiny.adapter.json")
{
    return engine_test::host_model(side, side, outputs,
                                   R"(, "backend": "onnx", "adapter": ")" + adapter_name + "\"");
}

// The reason the host NPU gave for refusing the model, from its log record.
std::string refusal(const std::vector<support::log_entry> &records, const std::string &model)
{
    // The model's name is part of the prefix, so a refusal of another model does not match. The
    // first matching record wins, and what follows the prefix is returned as the reason.
    const std::string head = "[libovra]host npu cannot run " + model + ": ";
    for (const auto &r : records)
        if (r.text.compare(0, head.size(), head) == 0)
            return r.text.substr(head.size());
    // No expected reason begins with this text, so a missing record fails the comparison and the
    // failure message says why.
    return "(no refusal logged)";
}

// The two JSON texts are owned, but the reason is only a pointer. A reason built at run time must
// stay alive in a string of its own for as long as the cases are used.
struct refused_case {
    const char *what;
    std::string host;
    std::string adapter;
    const char *reason;              // the start of the logged reason
    // Null means that no mesh.json is written, which is itself the fault in the case of angles
    // without their canonical mesh.
    const char *canonical = nullptr; // mesh.json beside the adapter, when given
};

// An adapter of head angles from a mesh of two points (output "y", 6 floats).
std::string angles_adapter(const std::string &canonical = R"("mesh.json")",
                           const std::string &axes = "x right, y down, z away from the viewer")
{
    // Two points of 3 values each make the 6 floats of "y", so the shape is consistent and only
    // the canonical mesh, the axes or the host model can be at fault. The canonical argument
    // brings its own quotes, while axes is put between quotes here.
    return adapter(R"("onnx")", R"("tiny.onnx")",
                   R"({"name": "x", "layout": "NCHW", "shape": [1, 3, 4, 4], "channels": "RGB",
                       "mean": [0, 0, 0], "scale": [1, 1, 1]})",
                   R"([{"name": "y", "shape": [1, 6]}])",
                   R"(, "angles": {"from": "y", "points": 2, "values_per_point": 3, "axes": ")" +
                       axes + R"(", "canonical_mesh": )" + canonical + R"(, "passes": 3}})");
}

// Two distinct points, as many as angles_adapter() declares, so cases that use this mesh are
// refused for their other fault and not for the mesh.
constexpr char two_points[] = R"({"canonical_mesh": 1, "mesh": [[0, 0, 0], [1, 2, 3]]})";

// Each case breaks one thing and expects its own reason. Except for the network file that is not
// ONNX, the expected reasons are the same with and without the backend, so faults of the adapter
// and of its fit must be found before the backend is needed.
TEST(HostOnnxBackend, RefusesWhatItCannotRunWhenTheModelLoads)
{
    // Kept in a named string because the table below stores its c_str().
    const std::string backend_absent = "tiny.onnx: this libovra is built without the ONNX backend";
    // The grids give 16 * 16 * 2 + 8 * 8 * 6 = 512 + 384 = 896 anchors, while "y" holds 4 values.
    // That is the mismatch the reason names.
    const std::string detection_stage =
        R"(, "detection": {"kind": "ssd_anchors", "scores": ["y"], "regressors": ["y"],
           "anchor_grids": [{"cells": 16, "anchors_per_cell": 2}, {"cells": 8, "anchors_per_cell": 6}],
           "anchor_centre": 0.5, "regressor_length": 16, "keypoints": 6, "score_clamp": 100,
           "score_threshold": 0.5, "nms_iou": 0.3, "max_detections": 50, "class_index": 0})";
    // Reasons are written only as far as they are fixed: the text after "OpenCV: " is left open.
    // Numbers in them follow from the case, such as map entry 2 where two points allow only 0 and
    // 1, or the default host model's 4 values where angles give 3.
    const refused_case cases[] = {
        {"no adapter file", host_model(R"([{"shape": [1, 4]}])", 4, "other.adapter.json"),
         adapter(), "other.adapter.json: no adapter file"},
        {"an emulated adapter", host_model(), adapter(R"("emulated")"),
         "tiny.adapter.json: the adapter is for the \"emulated\" backend"},
        {"a network file elsewhere", host_model(), adapter(R"("onnx")", R"("../tiny.onnx")"),
         "tiny.adapter.json: \"onnx\" must name a file beside the adapter"},
        {"a picture of another size", host_model(R"([{"shape": [1, 4]}])", 8), adapter(),
         "tiny.adapter.json: the host model's input 8 x 8 is not the network's 4 x 4"},
        {"an input of four channels", host_model(),
         adapter(R"("onnx")", R"("tiny.onnx")",
                 R"({"name": "x", "layout": "NHWC", "shape": [1, 4, 4, 4], "channels": "RGB",
                     "mean": [0, 0, 0], "scale": [1, 1, 1]})"),
         "tiny.adapter.json: \"shape\" must be [1, height, width, 3]"},
        {"a letterbox without boxes to map back", host_model(),
         adapter(R"("onnx")", R"("tiny.onnx")",
                 R"({"name": "x", "layout": "NCHW", "shape": [1, 3, 4, 4], "channels": "RGB",
                     "mean": [0, 0, 0], "scale": [1, 1, 1], "resize": "letterbox"})"),
         "tiny.adapter.json: a letterboxed input needs a detection stage"},
        {"more values than the network gives", host_model(R"([{"shape": [1, 5]}])"), adapter(),
         "tiny.adapter.json: output 0 of the host model has 5 values, the network's \"y\" 4"},
        {"scores for fewer anchors than the grids have", host_model(),
         adapter(R"("onnx")", R"("tiny.onnx")",
                 R"({"name": "x", "layout": "NCHW", "shape": [1, 3, 4, 4], "channels": "RGB",
                     "mean": [0, 0, 0], "scale": [1, 1, 1]})",
                 R"([{"name": "y", "shape": [1, 4]}])", detection_stage),
         "tiny.adapter.json: the score outputs hold 4 values for 896 anchors"},
        {"a landmark beyond the network's points", host_model(R"([{"shape": [1, 2]}])"),
         adapter(R"("onnx")", R"("tiny.onnx")",
                 R"({"name": "x", "layout": "NCHW", "shape": [1, 3, 4, 4], "channels": "RGB",
                     "mean": [0, 0, 0], "scale": [1, 1, 1]})",
                 R"([{"name": "y", "shape": [1, 4]}])",
                 R"(, "landmarks": {"from": "y", "points": 2, "values_per_point": 2,
                     "normalise_by": [4, 4], "count": 1, "clamp": [0, 1], "map": [[2]]}})"),
         "tiny.adapter.json: \"map\" entry 0 names a point beyond 1"},
        {"an unknown value operation", host_model(R"([{"shape": [1, 3]}])"),
         adapter(
             R"("onnx")", R"("tiny.onnx")",
             R"({"name": "x", "layout": "NCHW", "shape": [1, 3, 4, 4], "channels": "RGB",
                     "mean": [0, 0, 0], "scale": [1, 1, 1]})",
             R"([{"name": "y", "shape": [1, 4]}])",
             R"(, "output_map": {"length": 3, "values": [{"index": 0, "from": "y", "op": "negate"}]})"),
         "tiny.adapter.json: \"op\" must be \"copy\", \"one_minus\" or \"zero\""},
        {"a projection left out of the network", host_model(),
         adapter(R"("onnx")", R"("tiny.onnx")",
                 R"({"name": "x", "layout": "NCHW", "shape": [1, 3, 4, 4], "channels": "RGB",
                     "mean": [0, 0, 0], "scale": [1, 1, 1]})",
                 R"([{"name": "y", "shape": [1, 4]}])",
                 R"(, "feature": {"projection": {"in_graph": false}})"),
         "tiny.adapter.json: the feature's projection must be part of the network"},
        {"a network file that is not ONNX", host_model(), adapter(),
         ovra::host::onnx_backend_built() ? "tiny.onnx: OpenCV: " : backend_absent.c_str()},
        {"angles without their canonical mesh", host_model(R"([{"shape": [1, 3]}])"),
         angles_adapter(), "tiny.adapter.json: mesh.json: no canonical mesh file"},
        {"angles of a canonical mesh named elsewhere", host_model(R"([{"shape": [1, 3]}])"),
         angles_adapter(R"("../mesh.json")"),
         "tiny.adapter.json: \"canonical_mesh\" must name a file beside the adapter", two_points},
        {"a canonical mesh of another size", host_model(R"([{"shape": [1, 3]}])"), angles_adapter(),
         "tiny.adapter.json: mesh.json: \"mesh\" must hold 2 points",
         R"({"canonical_mesh": 1, "mesh": [[0, 0, 0]]})"},
        {"a canonical mesh in one place", host_model(R"([{"shape": [1, 3]}])"), angles_adapter(),
         "tiny.adapter.json: mesh.json: the mesh's points all lie in one place",
         R"({"canonical_mesh": 1, "mesh": [[1, 2, 3], [1, 2, 3]]})"},
        {"a canonical mesh that is not one", host_model(R"([{"shape": [1, 3]}])"), angles_adapter(),
         "tiny.adapter.json: mesh.json: not a canonical mesh file",
         R"({"mesh": [[0, 0, 0], [1, 1, 1]]})"},
        {"a mesh of other axes", host_model(R"([{"shape": [1, 3]}])"),
         angles_adapter(R"("mesh.json")", "x right, y up, z towards the viewer"),
         "tiny.adapter.json: \"axes\" must be", two_points},
        {"angles into four values", host_model(), angles_adapter(),
         "tiny.adapter.json: the angles give one output of 3 values", two_points},
    };
    engine_logs logs;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        model_dir dir;
        // The files must be in place before network_ctx_init(), which already reads the host
        // model.
        dir.install(id, c.host);
        dir.write("tiny.adapter.json", c.adapter);
        // Present in every case but reached only by the one about the network file; the others
        // must be refused before its content matters.
        dir.write("tiny.onnx", "not a network");
        if (c.canonical != nullptr)
            dir.write("mesh.json", c.canonical);
        // The start succeeds although the model cannot run: a fault in the adapter or the network
        // file shows only at the load.
        ASSERT_EQ(network_ctx_init(), 0);
        // Drops the records of the start, so that those taken after the load belong to it.
        logs.take();
        EXPECT_EQ(network_load(id), -1);
        // A refused load leaves no half-loaded state behind.
        EXPECT_EQ(network_get_load_status(id), OVRA_NET_STATUS_NONE);
        const auto records = logs.take();
        // The engine's own general record of the failed load is expected beside the host NPU's
        // reason.
        EXPECT_LOGGED(records, logs, "[libovra]create ipu channel failed!", 2, "hw_network_load");
        if (logs.ready()) {
            // rfind() from position 0 can match only at the very start, so this is a "starts with"
            // test that gives npos for anything else.
            EXPECT_EQ(refusal(records, engine_test::model_name(id)).rfind(c.reason, 0), 0u)
                << refusal(records, engine_test::model_name(id));
        }
        // Shutting down still works after a refused load, and the next case starts the engine
        // again.
        EXPECT_EQ(network_ctx_deinit(), 0);
    }
}

// FIFOs in the place of the adapter or of the network: refused at once, never waited on.
TEST(HostOnnxBackend, RefusesFifosInThePlaceOfItsFilesWithoutWaiting)
{
    struct fifo_case {
        const char *name;
        const char *reason;
    };
    // Without the backend the network file's kind does not matter: the refusal is the one for the
    // absent backend, whatever stands there.
    const std::string onnx_reason = ovra::host::onnx_backend_built()
                                        ? "tiny.onnx: not a regular file that can be read"
                                        : "tiny.onnx: this libovra is built without";
    // A FIFO in the adapter's place gives the same reason as an adapter that does not exist.
    const fifo_case cases[] = {
        {"tiny.adapter.json", "tiny.adapter.json: no adapter file"},
        {"tiny.onnx", onnx_reason.c_str()},
    };
    engine_logs logs;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        model_dir dir;
        dir.install(id, host_model());
        dir.write("tiny.adapter.json", adapter());
        // Comes after the adapter is written, since in the first case the FIFO takes that file's
        // name. In the second the adapter stays valid, so the load gets as far as the network
        // file.
        dir.fifo(c.name);
        // Opening a FIFO to read normally blocks until a writer comes. The watch is set up before
        // the start and the load, so it covers both.
        const engine_test::fifo_watch watch({dir.path() + "/" + c.name},
                                            std::chrono::milliseconds(2000));
        ASSERT_EQ(network_ctx_init(), 0);
        logs.take();
        EXPECT_EQ(network_load(id), -1);
        const auto records = logs.take();
        // A load that had waited could still end in -1, so the return value alone would not show
        // it.
        EXPECT_FALSE(watch.stepped_in()) << "the load waited on the FIFO";
        if (logs.ready()) {
            EXPECT_EQ(refusal(records, engine_test::model_name(id)).rfind(c.reason, 0), 0u)
                << refusal(records, engine_test::model_name(id));
        }
        EXPECT_EQ(network_ctx_deinit(), 0);
    }
}

// Here network_ctx_init() itself fails, unlike in the tests above, where only the load does. No
// adapter is written, so the host model's text alone must be enough to refuse. The last entry
// names the onnx backend but no adapter.
TEST(HostOnnxBackend, HostModelsThatCannotNameANetworkStopTheStart)
{
    // Read at the start like every host model: fixed values on a real network's output, an
    // adapter outside the model directory, an unknown backend.
    const std::string bad[] = {
        engine_test::host_model(4, 4, R"([{"shape": [1, 4], "values": [1, 2, 3, 4]}])",
                                R"(, "backend": "onnx", "adapter": "tiny.adapter.json")"),
        host_model(R"([{"shape": [1, 4]}])", 4, "../tiny.adapter.json"),
        engine_test::host_model(4, 4, R"([{"shape": [1, 4]}])", R"(, "backend": "tflite")"),
        engine_test::host_model(4, 4, R"([{"shape": [1, 4]}])", R"(, "backend": "onnx")"),
    };
    for (const auto &model : bad) {
        SCOPED_TRACE(model);
        model_dir dir;
        dir.install(id, model);
        // No network_ctx_deinit() follows a failed start; the next model's start comes directly
        // after it.
        EXPECT_EQ(network_ctx_init(), -1);
    }
}

} // namespace
