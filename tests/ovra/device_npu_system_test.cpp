// The device platform's calls into the vendor's SDK, as the stand-in SDK logs them: what
// each step of the engine passes, in which order, and that a stopped engine holds nothing.
// Device builds only.
#include "vision_support.h"

#include <mi_standin.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using engine_test::detector_outputs;
using engine_test::host_model;

std::vector<std::string> logged_calls()
{
    char *text = mi_standin_log();
    std::vector<std::string> lines;
    std::istringstream in(text != nullptr ? text : "");
    std::free(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string address(const void *p)
{
    char text[24];
    std::snprintf(text, sizeof text, "%p", p);
    return text;
}

bool number_char(char c)
{
    return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == 'x';
}

// Whether line matches pattern, in which {name} stands for a number or an address: the
// same one wherever the same name appears (vars holds what each name stood for so far).
// A pattern that ends in {*} matches any rest of the line.
bool line_matches(const std::string &line, const std::string &pattern,
                  std::map<std::string, std::string> &vars)
{
    size_t at = 0;
    for (size_t p = 0; p < pattern.size(); ++p) {
        if (pattern[p] != '{') {
            if (at >= line.size() || line[at++] != pattern[p])
                return false;
            continue;
        }
        const size_t close = pattern.find('}', p);
        const std::string name = pattern.substr(p + 1, close - p - 1);
        if (name == "*")
            return true;
        const size_t start = at;
        while (at < line.size() && number_char(line[at]))
            ++at;
        const std::string value = line.substr(start, at - start);
        if (value.empty())
            return false;
        const auto [it, fresh] = vars.emplace(name, value);
        if (!fresh && it->second != value)
            return false;
        p = close;
    }
    return at == line.size();
}

std::string listing(const std::vector<std::string> &lines)
{
    std::string s = "\nlogged:";
    for (const auto &l : lines)
        s += "\n  " + l;
    return s;
}

// The calls are exactly the patterns, one a call.
::testing::AssertionResult calls_are(const std::vector<std::string> &calls,
                                     const std::vector<std::string> &patterns,
                                     std::map<std::string, std::string> &vars)
{
    if (calls.size() == patterns.size()) {
        size_t i = 0;
        while (i < calls.size() && line_matches(calls[i], patterns[i], vars))
            ++i;
        if (i == calls.size())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "call " << i << " is not " << patterns[i] << listing(calls);
    }
    return ::testing::AssertionFailure()
           << calls.size() << " calls where " << patterns.size() << " are due" << listing(calls);
}

// The patterns appear among the calls in this order, with other calls between them.
::testing::AssertionResult calls_include(const std::vector<std::string> &calls,
                                         const std::vector<std::string> &patterns,
                                         std::map<std::string, std::string> &vars)
{
    size_t next = 0;
    for (const auto &c : calls) {
        auto tried = vars;
        if (next < patterns.size() && line_matches(c, patterns[next], tried)) {
            vars = tried;
            ++next;
        }
    }
    if (next == patterns.size())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "no call " << patterns[next] << " after the earlier ones" << listing(calls);
}

class DeviceNpu : public ::testing::Test {
protected:
    void SetUp() override { mi_standin_reset(); }
    void TearDown() override
    {
        // Whichever of the engine and the bare layer the test started.
        ovra_ctx_deinit();
        hw_network_ctx_deinit();
        mi_standin_npu npu{};
        mi_standin_get_npu(&npu);
        EXPECT_EQ(npu.device, 0u);
    }

    std::string model(uint32_t id) const { return dir.model(id); }

    engine_test::model_dir dir;
    std::map<std::string, std::string> vars;
};

TEST_F(DeviceNpu, StartsTheSystemReadsEveryModelAndSizesTheDeviceForTheLargest)
{
    const std::string out = R"([{"shape": [1, 2]}])";
    dir.install(7, R"({"host_npu_model": 1, "variable_buffer_size": 70000,
                      "input": [1, 8, 8, 3], "outputs": )" +
                       out + "}");
    dir.install(9, R"({"host_npu_model": 1, "variable_buffer_size": 120000,
                      "input": [1, 8, 8, 3], "outputs": )" +
                       out + "}");
    ASSERT_EQ(hw_network_ctx_init(), 0);
    EXPECT_TRUE(calls_are(logged_calls(),
                          {
                              "MI_SYS_Init() = 0",
                              "MI_IPU_GetOfflineModeStaticInfo(reader=null, path=" + model(7) +
                                  ") variable_buffer_size=70000 = 0",
                              "MI_IPU_GetOfflineModeStaticInfo(reader=null, path=" + model(9) +
                                  ") variable_buffer_size=120000 = 0",
                              "MI_IPU_CreateDevice(max_variable_buffer_size=120000, "
                              "yuv_width_align=16, yuv_height_align=2, xrgb_width_align=16, "
                              "reader=null, model=null, len=0) = 0",
                          },
                          vars));
    mi_standin_reset();
    EXPECT_EQ(hw_network_ctx_deinit(), 0);
    EXPECT_TRUE(calls_are(logged_calls(), {"MI_IPU_DestroyDevice() = 0"}, vars));
}

TEST_F(DeviceNpu, BindsAChannelFlushesItsInputAndReleasesItInOrder)
{
    // 8 x 8 input: rows of 32 bytes, 256 bytes; two floats out.
    dir.install(7, host_model(8, 8, R"([{"shape": [1, 2], "values": [0.25, 0.75]}])"));
    ASSERT_EQ(hw_network_ctx_init(), 0);
    mi_standin_reset();
    ASSERT_EQ(network_load(7), 0);
    EXPECT_TRUE(calls_are(logged_calls(),
                          {
                              "MI_IPU_CreateCHN(subnet=0, out_depth=3, in_depth=0, reader=null, "
                              "path=" +
                                  model(7) + ") chn={chn} = 0",
                              "MI_IPU_GetInOutTensorDesc(chn={chn}) inputs=1 outputs=1 = 0",
                              "MI_IPU_GetOutputTensors(chn={chn}, count=1) = 0",
                          },
                          vars));

    // Ordinary memory goes through the shared input buffer: mapped cached, flushed over the
    // input before the invoke reads it there.
    std::vector<uint8_t> frame(256, 0x5a);
    const ovra_buffer in{frame.data(), 0, 256};
    float floats[2] = {};
    ovra_buffer out{floats, 0, sizeof floats};
    mi_standin_reset();
    ASSERT_EQ(network_forward(7, &in, &out), 0);
    EXPECT_TRUE(calls_are(logged_calls(),
                          {
                              "MI_SYS_MMA_Alloc(heap=mma_heap_name0, size=4096) phys={phys} = 0",
                              "MI_SYS_Mmap(phys={phys}, size=4096, cached=1) virt={virt} = 0",
                              "MI_SYS_FlushInvCache(virt={virt}, len=256) = 0",
                              "MI_IPU_Invoke(chn={chn}, in.count=1, in[0].virt={virt}, "
                              "in[0].phys={phys}, out.count=1) = 0",
                          },
                          vars));
    std::vector<uint8_t> seen(256);
    ASSERT_EQ(mi_standin_last_input(seen.data(), seen.size()), 256u);
    EXPECT_EQ(seen, frame);
    EXPECT_EQ(floats[0], 0.25f);
    EXPECT_EQ(floats[1], 0.75f);

    // NPU memory of the caller's is the input itself, flushed by its owner.
    ovra_buffer npu_frame{nullptr, 0, 256};
    ASSERT_EQ(ovra_alloc_buffer(&npu_frame, 1), 0);
    mi_standin_reset();
    ASSERT_EQ(network_forward(7, &npu_frame, &out), 0);
    vars["own_virt"] = address(npu_frame.virt);
    vars["own_phys"] = hex(npu_frame.phys);
    EXPECT_TRUE(calls_are(logged_calls(),
                          {"MI_IPU_Invoke(chn={chn}, in.count=1, in[0].virt={own_virt}, "
                           "in[0].phys={own_phys}, out.count=1) = 0"},
                          vars));
    ovra_free_buffer(&npu_frame);

    // The tensors go back before the channel goes, and the shared buffer after the last
    // network.
    mi_standin_reset();
    ASSERT_EQ(hw_network_unload(7), 0);
    EXPECT_TRUE(calls_are(logged_calls(),
                          {
                              "MI_IPU_PutOutputTensors(chn={chn}, count=1) = 0",
                              "MI_IPU_DestroyCHN(chn={chn}) = 0",
                              "MI_SYS_Munmap(virt={virt}, size=4096) = 0",
                              "MI_SYS_MMA_Free(phys={phys}) = 0",
                          },
                          vars));
}

TEST_F(DeviceNpu, KeepsTheChannelIdTheSdkGivesAndAChannelPerNetwork)
{
    dir.install(7, host_model(8, 8, R"([{"shape": [1, 2], "values": [1, 2]}])"));
    dir.install(9, host_model(8, 8, R"([{"shape": [1, 3], "values": [3, 4, 5]}])"));
    ASSERT_EQ(hw_network_ctx_init(), 0);
    // A channel of someone else's takes the SDK's first id.
    uint32_t other = 99;
    mi_ipu_channel_attr attr{0, 1, 0};
    ASSERT_EQ(MI_IPU_CreateCHN(&other, &attr, nullptr, model(7).c_str()), 0);
    ASSERT_EQ(network_load(7), 0);
    ASSERT_EQ(network_load(9), 0);
    std::vector<uint8_t> frame(256);
    const ovra_buffer in{frame.data(), 0, 256};
    float floats[3] = {};
    ovra_buffer out{floats, 0, sizeof floats};
    mi_standin_reset();
    ASSERT_EQ(network_forward(9, &in, &out), 0);
    EXPECT_EQ(std::vector<float>(floats, floats + 3), (std::vector<float>{3, 4, 5}));
    out.size = sizeof floats;
    ASSERT_EQ(network_forward(7, &in, &out), 0);
    EXPECT_EQ(std::vector<float>(floats, floats + 2), (std::vector<float>{1, 2}));
    // The SDK gave 1 to network 7 and 2 to network 9.
    EXPECT_TRUE(calls_include(logged_calls(),
                              {"MI_IPU_Invoke(chn=2, {*}", "MI_IPU_Invoke(chn=1, {*}"}, vars));
    ASSERT_EQ(MI_IPU_DestroyCHN(other), 0);
}

// A detection task end to end on fixed outputs, then the stop with models still bound (one
// of them marked): every channel gives its tensors back and goes, the memory goes, and the
// device is destroyed last, leaving nothing held.
TEST_F(DeviceNpu, RunsADetectionAndReleasesEverythingBeforeTheDeviceAtTheStop)
{
    dir.install(OVRA_NET_OBJ_DETECTION,
                host_model(240, 426,
                           detector_outputs(3, "0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0, 0, 0, 0",
                                            "0, 1, 0", "0.9, 0.7, 0.1", "2")));
    dir.install(OVRA_NET_FANGLE, host_model(64, 64, R"([{"shape": [1, 3]}])"));
    ASSERT_EQ(ovra_ctx_init(OVRA_TASK_FLAG_OD), 0);
    for (uint32_t id : {OVRA_NET_OBJ_DETECTION, OVRA_NET_FANGLE}) {
        ovra_net_param p{id, 0, 0};
        ASSERT_EQ(ovra_proc_task(OVRA_TASK_LOAD, &p), 0) << id;
    }
    EXPECT_TRUE(
        calls_include(logged_calls(),
                      {"MI_IPU_CreateCHN(subnet=0, out_depth=3, in_depth=0, reader=null, path=" +
                           model(OVRA_NET_OBJ_DETECTION) + ") chn={od} = 0",
                       "MI_IPU_CreateCHN(subnet=0, out_depth=3, in_depth=0, reader=null, path=" +
                           model(OVRA_NET_FANGLE) + ") chn={fangle} = 0"},
                      vars));
    ovra_net_param unload{OVRA_NET_FANGLE, 0, 0};
    ASSERT_EQ(ovra_proc_task(OVRA_TASK_UNLOAD, &unload), 0);

    const vision_test::test_frame frame(640, 360);
    std::vector<ovra_od_result> results(4);
    ovra_od_param p{};
    p.net_id = OVRA_NET_OBJ_DETECTION;
    p.score_thresh = 0.5f;
    p.results = results.data();
    p.num = 4;
    p.frame = frame.frame();
    mi_standin_reset();
    ASSERT_EQ(ovra_proc_task(OVRA_TASK_OD, &p), 0);
    ASSERT_EQ(p.num, 2);
    EXPECT_FLOAT_EQ(results[0].xmin, 0.2f);
    EXPECT_FLOAT_EQ(results[0].ymin, 0.1f);
    EXPECT_FLOAT_EQ(results[0].score, 0.9f);
    EXPECT_EQ(results[0].class_id, 2); // model class 0
    EXPECT_FLOAT_EQ(results[1].xmax, 0.8f);
    EXPECT_EQ(results[1].class_id, 0); // model class 1
    EXPECT_TRUE(calls_include(logged_calls(),
                              {"MI_SYS_FlushInvCache(virt={virt}, len=410880) = 0",
                               "MI_IPU_Invoke(chn={od}, in.count=1, in[0].virt={virt}, "
                               "in[0].phys={phys}, out.count=4) = 0"},
                              vars));

    mi_standin_reset();
    ASSERT_EQ(ovra_ctx_deinit(), 0);
    const auto calls = logged_calls();
    EXPECT_TRUE(calls_include(
        calls,
        {"MI_IPU_PutOutputTensors(chn={od}, count=4) = 0", "MI_IPU_DestroyCHN(chn={od}) = 0"},
        vars));
    EXPECT_TRUE(calls_include(calls,
                              {"MI_IPU_PutOutputTensors(chn={fangle}, count=1) = 0",
                               "MI_IPU_DestroyCHN(chn={fangle}) = 0"},
                              vars));
    EXPECT_TRUE(calls_include(
        calls, {"MI_SYS_Munmap(virt={virt}, size=413696) = 0", "MI_SYS_MMA_Free(phys={phys}) = 0"},
        vars));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "MI_IPU_DestroyDevice() = 0") << listing(calls);
    mi_standin_npu npu{};
    mi_standin_get_npu(&npu);
    mi_standin_memory memory{};
    mi_standin_get_memory(&memory);
    EXPECT_EQ(npu.channels, 0u);
    EXPECT_EQ(memory.live_allocations, 0u);
    EXPECT_EQ(memory.mappings, 0u);
}

} // namespace
