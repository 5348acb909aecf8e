// Drives the readers of the files an engine finds in its model directory: a model
// description (as the registry reads it at a load) and, on host builds, a host model file
// (as the emulator reads it at start and at load) and a network adapter (read when an onnx
// host model is loaded). The first byte picks the file (bit 0 a host model, else bit 7 an
// adapter, else a description); the rest is its content. The results are checked against
// their contracts.
#include "ovra/platform/host/adapter.h"
#include "ovra/platform/host/host_model.h"
#include "ovra/registry/model_dir.h"

#include <ovra.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Traps instead of using assert, so the checks also hold in builds with NDEBUG, and the fuzzer
// sees a broken contract as a crash on the current input.
void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// The directory is made at the first call and shared by all later inputs of the process. mkdtemp
// gives each process its own name, so parallel runs do not overwrite each other's files.
const std::string &dir()
{
    // Never destroyed: the exit handler that removes the directory still reads it.
    static const std::string &d = *[] {
        // A writable array, because mkdtemp replaces the X's in place. The pointer it returns is
        // into this local array, hence the copy into a string below.
        char templ[] = "/tmp/ovra_fuzz_XXXXXX";
        const char *made = mkdtemp(templ);
        require(made != nullptr);
        // The error_code overload keeps a failed removal from throwing inside an exit handler,
        // which would end in std::terminate.
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir(), ec);
        });
        return new std::string(made);
    }();
    return d;
}

const char *model_dir()
{
    // The pointer stays valid until the process ends, since the string is neither changed nor
    // destroyed.
    return dir().c_str();
}

constexpr ovra::registry::model_dir_ops fuzz_dir{model_dir};

void write(const std::string &name, const uint8_t *data, size_t size)
{
    // Mode "wb" truncates, so a short input leaves no tail of a longer one written before it under
    // the same name.
    std::FILE *f = std::fopen((dir() + "/" + name).c_str(), "wb");
    require(f != nullptr);
    // With no bytes the file is still created, empty, so the readers meet that case too.
    if (size > 0)
        std::fwrite(data, 1, size, f);
    std::fclose(f);
}

void write(const std::string &name, const std::string &text)
{
    write(name, reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

constexpr char detector[] = "obj_detection.tflite_sgsimg.img";

void description(const uint8_t *data, size_t size)
{
    // The model itself is fixed and only its description varies, so a load that fails can be
    // blamed on the description.
    write(detector,
          R"({"host_npu_model": 1, "variable_buffer_size": 0, "input": [1, 8, 8, 3],
              "outputs": [{"shape": [1, 2, 4]}, {"shape": [1, 2]}, {"shape": [1, 2]},
              {"shape": [1]}]})");
    write(std::string(detector) + "_check", "1");
    write(std::string(detector) + ".dsc", data, size);
    write(std::string(detector) + ".dsc_check", "1");
    require(network_ctx_init() == 0);
    // A description never keeps a model from loading.
    require(network_load(OVRA_NET_OBJ_DETECTION) == 0);
    const ovra_net_desc *d = network_get_desc(OVRA_NET_OBJ_DETECTION);
    require(d != nullptr);
    require(d->type >= OVRA_NET_TYPE_UNKNOWN && d->type <= OVRA_NET_TYPE_YOLOV3);
    // The map is null exactly when the count is 0, which lets the loop below index it without a
    // check of its own.
    require(d->cls_num <= 6 && (d->cls_num == 0) == (d->cls_map == nullptr));
    for (uint32_t i = 0; i < d->cls_num; ++i)
        require(d->cls_map[i][1] <= 5);
    require(network_ctx_deinit() == 0);
}

void host_model(const uint8_t *data, size_t size)
{
    write("host_model", data, size);
    ovra::host::host_model m;
    // Refusing the content is a valid result; only a model that was accepted has promises to keep.
    if (!ovra::host::read_host_model((dir() + "/host_model").c_str(), m))
        return;
    require(m.input.dims == 4 && !m.outputs.empty());
    for (const auto &o : m.outputs) {
        require(o.count >= 1 && o.count <= ovra::host::max_output_elements);
        // For example, 8 values may be 2 rows of 4, but not 3 rows of 3.
        require(o.values.size() == o.count && o.rows * o.row_length == o.count);
    }
    require(m.backend == ovra::host::backend_kind::emulated ||
            ovra::host::plain_file_name(m.adapter));
}

void adapter(const uint8_t *data, size_t size)
{
    using namespace ovra::host;
    write("a.adapter.json", data, size);
    ovra::host::adapter a;
    std::string why;
    if (!read_adapter((dir() + "/a.adapter.json").c_str(), a, why)) {
        require(!why.empty());
        return;
    }
    require(plain_file_name(a.onnx) && !a.outputs.empty());
    require(a.input.width >= 1 && a.input.width <= max_network_side && a.input.height >= 1 &&
            a.input.height <= max_network_side);
    for (const auto &o : a.outputs)
        require(o.count >= 1 && o.count <= max_output_elements);
    // The indexes come from the file, so each is checked here before it is used on the outputs.
    const auto in_outputs = [&](uint32_t i) { return i < a.outputs.size(); };
    switch (a.stage) {
    case output_stage::detection: {
        const auto &d = a.detection;
        // Summed in 64 bits, so that large counts cannot wrap round to a matching total.
        uint64_t scores = 0, regressors = 0;
        for (uint32_t i : d.scores) {
            require(in_outputs(i));
            scores += a.outputs[i].count;
        }
        for (uint32_t i : d.regressors) {
            require(in_outputs(i));
            regressors += a.outputs[i].count;
        }
        // With 2 anchors and a regressor length of 4, the outputs must hold 2 scores and 8
        // regressors in total.
        require(scores == d.anchors() && regressors == uint64_t{d.anchors()} * d.regressor_length);
        require(4 + 2 * d.keypoints <= d.regressor_length && d.max_detections >= 1);
        break;
    }
    case output_stage::landmarks: {
        const auto &l = a.landmarks;
        require(in_outputs(l.from) &&
                uint64_t{l.points} * l.values_per_point == a.outputs[l.from].count);
        for (const auto &group : l.map) {
            require(!group.empty());
            for (uint32_t p : group)
                require(p < l.points);
        }
        break;
    }
    case output_stage::angles: {
        const auto &g = a.angles;
        require(in_outputs(g.from) &&
                uint64_t{g.points} * g.values_per_point == a.outputs[g.from].count);
        require(g.values_per_point >= 3 && g.passes >= 1 && g.passes <= 8 &&
                g.canonical.size() == size_t{g.points} * 3 && plain_file_name(g.canonical_file));
        break;
    }
    case output_stage::value_map:
        for (const auto &v : a.value_map.values) {
            require(v.index < a.value_map.length);
            // A zero entry takes nothing from an output, so its source is left unchecked.
            require(v.op == value_op::zero ||
                    (in_outputs(v.from) && v.element < a.outputs[v.from].count));
        }
        break;
    case output_stage::as_is:
    case output_stage::feature: break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Static, so the swap happens once, before the first input is used, and lasts across inputs.
    static base::scoped_seam<ovra::registry::model_dir_ops> swap(ovra::registry::model_dir(),
                                                                 fuzz_dir);
    if (size == 0)
        return 0;
    // Bit 0 is tested first: 0x81 goes to the host model, 0x80 to the adapter and 0x02 to the
    // description.
    if (data[0] & 1)
        host_model(data + 1, size - 1);
    else if (data[0] & 0x80)
        adapter(data + 1, size - 1);
    else
        description(data + 1, size - 1);
    return 0;
}
