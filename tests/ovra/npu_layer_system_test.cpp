// The NPU network layer on the build's NPU (the host emulator, or the device platform on the
// stand-in SDK): device start, slots, the shared input buffer, forward passes with their
// conversions, and the NPU buffers. The test thread plays the engine's worker.
#include "engine_support.h"

#include "base/seam.h"
#include "ovra/platform/npu.h"
#include "support/exact_buffer.h"

#include <pthread.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using engine_test::detector_outputs;
using engine_test::engine_logs;
using engine_test::host_model;
using engine_test::model_dir;
using ovra::platform::npu_ops;

// The platform's table, passed through with a count of the calls that matter here.
struct platform_calls {
    // The table the forwarders below pass their calls to. It must be set before the counting table
    // is installed and stay valid while that table is in use.
    static inline const npu_ops *real = nullptr;
    // Counts attempts, including those made to fail by fail_device.
    static inline int device_creates = 0;
    // A copy of the attributes last passed, because the caller's object may be gone by the time a
    // test looks at them.
    static inline ovra::platform::device_attr device{};
    static inline int channel_creates = 0;
    static inline int channel_destroys = 0;
    // When true, device creation returns -1 without reaching the emulator, so no device is left
    // behind there.
    static inline bool fail_device = false;

    static int device_create(const ovra::platform::device_attr *attr)
    {
        ++device_creates;
        device = *attr;
        return fail_device ? -1 : real->device_create(attr);
    }
    // Counted before the call is passed on, so a creation the emulator refuses counts too.
    static int channel_create(ovra::platform::channel_id *chn,
                              const ovra::platform::channel_attr *attr, const char *path)
    {
        ++channel_creates;
        return real->channel_create(chn, attr, path);
    }
    static int channel_destroy(ovra::platform::channel_id chn)
    {
        ++channel_destroys;
        return real->channel_destroy(chn);
    }
};

// Puts the counting table in place of the emulator's for the lifetime of the object. The counts
// are static because the table holds plain functions, so two such objects at once would share
// them.
class counted_platform {
public:
    // Members are initialized in the order they are declared: the table is built while the seam
    // still gives the emulator's, and only then swapped in.
    counted_platform() : table_(make_table()), swap_(ovra::platform::npu(), table_)
    {
        // Static values outlive a test, so the counts start again from zero with every new
        // fixture.
        platform_calls::device_creates = 0;
        platform_calls::channel_creates = 0;
        platform_calls::channel_destroys = 0;
        platform_calls::fail_device = false;
    }

private:
    // Starts from a full copy, so the functions not replaced here go straight to the emulator. The
    // original is looked up before the swap; afterwards the seam would give the counting table and
    // the forwarders would call themselves.
    static npu_ops make_table()
    {
        platform_calls::real = &ovra::platform::npu().get();
        npu_ops t = *platform_calls::real;
        t.device_create = platform_calls::device_create;
        t.channel_create = platform_calls::channel_create;
        t.channel_destroy = platform_calls::channel_destroy;
        return t;
    }
    // Must stay declared before swap_: it is then built first and destroyed last, so the seam is
    // put back while the table still exists.
    npu_ops table_;
    base::scoped_seam<npu_ops> swap_;
};

test_npu::counters counters()
{
    return test_npu::get_counters();
}

class NpuLayer : public ::testing::Test {
protected:
    void SetUp() override { test_npu::reset(); }
    void TearDown() override
    {
        if (started_) {
            EXPECT_EQ(hw_network_ctx_deinit(), 0) << "channels left open at teardown";
        }
        test_npu::reset();
        EXPECT_EQ(counters().live_allocations, 0u);
    }
    void start()
    {
        ASSERT_EQ(hw_network_ctx_init(), 0);
        started_ = true;
    }
    void load(uint32_t id) { ASSERT_EQ(network_load(id), 0) << "network " << id; }

    // Declared first, so it is destroyed last. It is still installed during TearDown, where deinit
    // closes channels through it.
    counted_platform platform;
    model_dir dir;
    engine_logs logs;
    bool started_ = false;
};

// ------------------------------------------------------------------------------ start

TEST_F(NpuLayer, StartsWithoutModelsAndRefusesEveryLoad)
{
    start();
    const auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]Final variable buf size: 0", 0, "ipu_init");
    EXPECT_EQ(platform_calls::device.max_variable_buffer_size, 0u);
    EXPECT_EQ(platform_calls::device.yuv_width_align, 16u);
    EXPECT_EQ(platform_calls::device.yuv_height_align, 2u);
    // This pitch alignment is where padded input strides come from, such as 1704 bytes becoming
    // 1712 in DescribesTheInputGeometry.
    EXPECT_EQ(platform_calls::device.xrgb_pitch_align, 16u);
    for (uint32_t id = 0; id < OVRA_NET_NUM; ++id)
        EXPECT_EQ(network_load(id), -1) << id;
    // A second start changes nothing.
    EXPECT_EQ(hw_network_ctx_init(), 0);
    // Still one: the second init returned 0 without asking for another device.
    EXPECT_EQ(platform_calls::device_creates, 1);
}

TEST_F(NpuLayer, SizesTheDeviceForTheLargestModel)
{
    const std::string out = R"([{"shape": [1, 2]}])";
    dir.install(7, R"({"host_npu_model": 1, "variable_buffer_size": 70000, "input": [1, 8, 8, 3],
                      "outputs": )" +
                       out + "}");
    // The largest size sits between two smaller ones, so taking the first, the last or the sum
    // (190005) would give a wrong result.
    dir.install(9, R"({"host_npu_model": 1, "variable_buffer_size": 120000, "input": [1, 8, 8, 3],
                      "outputs": )" +
                       out + "}");
    dir.install(10, R"({"host_npu_model": 1, "variable_buffer_size": 5, "input": [1, 8, 8, 3],
                       "outputs": )" +
                        out + "}");
    start();
    EXPECT_EQ(platform_calls::device.max_variable_buffer_size, 120000u);
    const auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]Final variable buf size: 120000", 0);
}

TEST_F(NpuLayer, DoesNotStartWhenAPresentModelIsUnusable)
{
    const std::string model = host_model(8, 8, R"([{"shape": [1, 2]}])");
    struct start_case {
        const char *name;
        std::string model, check;
        bool fail_device;
        // All of these must be logged by the one init call; other records may appear beside them.
        std::vector<std::string> messages;
    } cases[] = {
        {"check file holds 0",
         model,
         "0",
         false,
         {"[libovra]Model check failed in ipu init.", "[libovra]ipu init failed."}},
        {"no static information",
         host_model(8, 8, R"([{"shape": [1, 2]}])", R"(, "fail": "static_info")"),
         "1",
         false,
         {"[libovra]Get " + dir.model(8) + " info failed!", "[libovra]ipu init failed."}},
        {"not a host model", "{}", "1", false, {"[libovra]Get " + dir.model(8) + " info failed!"}},
        {"no device",
         model,
         "1",
         true,
         {"[libovra]create ipu device failed!", "[libovra]ipu init failed."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Overwrites the files of the case before, so each start sees only network 8 in the state
        // the case describes.
        dir.install(8, c.model, c.check);
        platform_calls::fail_device = c.fail_device;
        logs.take();
        // A failed init leaves the layer stopped, which is why the loop can call it again without
        // a deinit in between.
        EXPECT_EQ(hw_network_ctx_init(), -1);
        const auto records = logs.take();
        for (const auto &m : c.messages)
            EXPECT_LOGGED(records, logs, m, 2, "ipu_init");
        // Nothing started: the layer refuses work.
        EXPECT_EQ(hw_network_load(8), -1);
    }
    platform_calls::fail_device = false;
}

// ------------------------------------------------------------------------------ slots

TEST_F(NpuLayer, LoadsMarksRevivesAndReleasesMarkedNetworksOnTheNextLoad)
{
    dir.install(8, host_model(16, 16, R"([{"shape": [1, 196]}])"));
    dir.install(9, host_model(16, 16, R"([{"shape": [1, 3]}])"));
    start();
    logs.take();

    load(8);
    EXPECT_EQ(network_get_load_status(8), OVRA_NET_STATUS_LOADED);
    EXPECT_EQ(platform_calls::channel_creates, 1);
    // A load of a loaded network succeeds without a second channel: the count stays at 1.
    load(8);
    EXPECT_EQ(platform_calls::channel_creates, 1);
    auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]Unload all model with status mark unload.", 0,
                  "hw_network_load");
    EXPECT_LOGGED(records, logs, "[libovra]network 8 is already loaded.", 0);

    // Marked: keeps its channel, cannot run, comes back on its next load.
    EXPECT_EQ(hw_network_mark_unload(8), 0);
    EXPECT_EQ(network_get_load_status(8), OVRA_NET_STATUS_MARK_UNLOAD);
    // Asking for the input description is the probe for whether the marked network is usable.
    ovra_input_desc desc{};
    EXPECT_EQ(network_get_input_desc(8, &desc), -1);
    load(8);
    EXPECT_EQ(network_get_load_status(8), OVRA_NET_STATUS_LOADED);
    EXPECT_EQ(platform_calls::channel_creates, 1);
    EXPECT_EQ(platform_calls::channel_destroys, 0);
    records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]network 8 not load.", 2, "hw_network_get_input_desc");
    EXPECT_LOGGED(records, logs, "[libovra]network 8 is mark unloaded, set status to loaded.", 0);

    // Loading another network releases the marked one first.
    EXPECT_EQ(hw_network_mark_unload(8), 0);
    // The load of 9 closes the channel of 8 and opens its own, giving one destroy and two creates
    // in total.
    load(9);
    EXPECT_EQ(network_get_load_status(8), OVRA_NET_STATUS_NONE);
    EXPECT_EQ(network_get_load_status(9), OVRA_NET_STATUS_LOADED);
    EXPECT_EQ(platform_calls::channel_destroys, 1);
    EXPECT_EQ(platform_calls::channel_creates, 2);

    // Marking a network that is not loaded changes nothing.
    EXPECT_EQ(hw_network_mark_unload(8), 0);
    EXPECT_EQ(network_get_load_status(8), OVRA_NET_STATUS_NONE);

    // Teardown releases the rest (the NPU refuses to destroy a device with channels).
    EXPECT_EQ(hw_network_ctx_deinit(), 0);
    // The layer is already stopped, and a second deinit from TearDown would return -1.
    started_ = false;
    // One for network 8, released by the load of 9, and one for network 9, released by the
    // teardown.
    EXPECT_EQ(platform_calls::channel_destroys, 2);
    EXPECT_EQ(network_get_load_status(9), OVRA_NET_STATUS_NONE);
}

TEST_F(NpuLayer, RefusesBadIdsAndAStoppedLayer)
{
    logs.take();
    // Before the start even a valid id is refused, and deinit has nothing to stop.
    EXPECT_EQ(hw_network_load(8), -1);
    EXPECT_EQ(hw_network_mark_unload(8), -1);
    EXPECT_EQ(hw_network_unload(8), -1);
    EXPECT_EQ(hw_network_ctx_deinit(), -1);
    auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]network ctx not inited.", 2, "hw_network_unload");
    EXPECT_LOGGED(records, logs, "[libovra]network ctx not inited.", 2, "hw_network_ctx_deinit");

    start();
    logs.take();
    EXPECT_EQ(hw_network_mark_unload(19), -1);
    EXPECT_EQ(hw_network_unload(19), -1);
    EXPECT_EQ(hw_network_load(19), -1);
    // The status call has no error value of its own: a bad id looks like an empty slot, and only
    // the log tells them apart.
    EXPECT_EQ(hw_network_get_load_status(19), OVRA_NET_STATUS_NONE);
    EXPECT_EQ(hw_network_unload(8), 0); // not loaded: nothing to do
    records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]invalid net id 19", 0, "hw_network_mark_unload");
    EXPECT_LOGGED(records, logs, "[libovra]invalid net id 19", 0, "hw_network_unload");
    EXPECT_LOGGED(records, logs, "[libovra]invalid net id.", 2, "hw_network_get_load_status");
}

TEST_F(NpuLayer, LeavesTheSlotEmptyWhenTheChannelCannotBeCreated)
{
    // The model is good enough for the start and fails only when its channel is created, so the
    // load itself is what gets tested.
    dir.install(8, host_model(16, 16, R"([{"shape": [1, 4]}])", R"(, "fail": "create_channel")"));
    start();
    logs.take();
    EXPECT_EQ(network_load(8), -1);
    const auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]create ipu channel failed!", 2, "hw_network_load");
    // The slot must not count as loaded, or teardown would try to close a channel that does not
    // exist.
    EXPECT_EQ(network_get_load_status(8), OVRA_NET_STATUS_NONE);
}

TEST_F(NpuLayer, DescribesTheInputGeometry)
{
    // 4 * 426 = 1704 bytes, rounded up to 1712.
    dir.install(8, host_model(240, 426, R"([{"shape": [1, 2]}])"));
    start();
    load(8);
    ovra_input_desc desc{};
    ASSERT_EQ(network_get_input_desc(8, &desc), 0);
    // host_model takes the height first: 240 rows of 426 pixels, at 4 bytes a pixel.
    EXPECT_EQ(desc.stride, 1712u);
    EXPECT_EQ(desc.width, 426u);
    EXPECT_EQ(desc.height, 240u);
    ovra_buffer buf{};
    ASSERT_EQ(network_get_input(8, &buf), 0);
    // Stride times height, 1712 * 240, so the row padding is part of the size a caller must
    // provide.
    EXPECT_EQ(buf.size, 410880u);
    EXPECT_EQ(network_get_input_desc(8, nullptr), -1);
    EXPECT_EQ(network_get_input(8, nullptr), -1);
}

// ---------------------------------------------------------------- shared input buffer

TEST_F(NpuLayer, GrowsTheSharedInputBufferAndReleasesItWithTheLastNetwork)
{
    dir.install(9, host_model(16, 16, R"([{"shape": [1, 3]}])"));  // 64 * 16 = 1024 bytes
    dir.install(8, host_model(64, 100, R"([{"shape": [1, 4]}])")); // 400 * 64 = 25600 bytes
    start();
    load(9);
    ovra_buffer small{}, large{}, again{};
    logs.take();
    // The buffer is allocated here and not by the load: the records were drained after load(9),
    // and the growth from 0 to 1024 is still found below.
    ASSERT_EQ(network_get_input(9, &small), 0);
    EXPECT_EQ(small.size, 1024u);
    EXPECT_NE(small.phys, 0u);
    load(8);
    ASSERT_EQ(network_get_input(8, &large), 0);
    EXPECT_EQ(large.size, 25600u);
    auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]realloc input buffer from 0 to 1024.", 0);
    EXPECT_LOGGED(records, logs, "[libovra]realloc input buffer from 1024 to 25600.", 0);
    // One allocation, not two: the 1024-byte buffer was released when the larger one replaced it.
    EXPECT_EQ(counters().live_allocations, 1u);
    // 25600 bytes take 6.25 pages of 4096, so seven pages are allocated: 7 * 4096 = 28672.
    EXPECT_EQ(counters().live_bytes, 28672u);

    // It never shrinks while networks are loaded: the small input is in the large buffer.
    ASSERT_EQ(network_get_input(9, &again), 0);
    EXPECT_EQ(again.virt, large.virt);
    // The size reported is what this network needs, not what the shared buffer can hold.
    EXPECT_EQ(again.size, 1024u);
    EXPECT_EQ(counters().allocations, 2u);

    // Network 9 is still loaded, so the buffer stays; it goes only with the unload of the last
    // network below.
    ASSERT_EQ(hw_network_unload(8), 0);
    EXPECT_EQ(counters().live_allocations, 1u);
    ASSERT_EQ(hw_network_unload(9), 0);
    EXPECT_EQ(counters().live_allocations, 0u);
    records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]free network input buffer of size 25600.", 0);

    // A later load allocates it anew.
    load(9);
    ASSERT_EQ(network_get_input(9, &again), 0);
    EXPECT_EQ(counters().live_allocations, 1u);
}

TEST_F(NpuLayer, RetriesTheSharedInputBufferAfterAFailedAllocation)
{
    dir.install(9, host_model(16, 16, R"([{"shape": [1, 3]}])"));
    dir.install(8, host_model(64, 100, R"([{"shape": [1, 4]}])"));
    start();
    load(9);
    load(8);
    ovra_buffer buf{};
    ASSERT_EQ(network_get_input(9, &buf), 0);
    test_npu::fail_allocations(1);
    logs.take();
    EXPECT_EQ(network_get_input(8, &buf), -1);
    const auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]alloc input buffer failed.", 2);
    // The old buffer went with the attempt; the next request tries again from nothing.
    EXPECT_EQ(counters().live_allocations, 0u);
    ASSERT_EQ(network_get_input(9, &buf), 0);
    EXPECT_EQ(buf.size, 1024u);
    test_npu::fail_mappings(1);
    EXPECT_EQ(network_get_input(8, &buf), -1);
    EXPECT_EQ(counters().live_allocations, 0u);
    ASSERT_EQ(network_get_input(8, &buf), 0);
}

// ------------------------------------------------------------------------------ forward

// What the invoke callback saw of the input, and outputs it may set.
struct seen_input {
    std::vector<uint8_t> bytes;
    const uint8_t *data = nullptr;
    uint32_t stride = 0, width = 0, height = 0;
    int calls = 0;
    int cancel_state = -1; // the calling thread's, while the callback ran
    // Returned from the callback; 0 lets the invoke succeed.
    int32_t result = 0;
    // Written into output tensor `tensor` at element `index` when set.
    int tensor = -1;
    // Not checked against the tensor's length, so a test must choose an element that exists.
    uint32_t index = 0;
    float value = 0;
};

int32_t record_input(const char *, const ovra_img *input, test_npu::output *outputs,
                     uint32_t output_count, void *user)
{
    auto *seen = static_cast<seen_input *>(user);
    seen->calls++;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &seen->cancel_state);
    pthread_setcancelstate(seen->cancel_state, nullptr);
    seen->data = input->data;
    seen->stride = input->stride;
    seen->width = input->width;
    seen->height = input->height;
    seen->bytes.assign(input->data, input->data + size_t{input->stride} * input->height);
    if (seen->tensor >= 0 && static_cast<uint32_t>(seen->tensor) < output_count)
        outputs[seen->tensor].values[seen->index] = seen->value;
    return seen->result;
}

// Steps of 7 modulo 256 pass through all 256 byte values before repeating, so a shifted, missing
// or repeated row shows up. Seed 3 gives 3, 10, 17 and, at index 37, 262 - 256 = 6.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(seed + i * 7);
    return p;
}

class Forward : public NpuLayer {
protected:
    void SetUp() override
    {
        NpuLayer::SetUp();
        // 8 x 8 input: stride 32, 256 bytes; output 2 floats.
        dir.install(7, host_model(8, 8, R"([{"shape": [1, 2], "values": [0.25, 0.75]}])"));
        start();
        load(7);
        test_npu::set_invoke_cb(record_input, &seen);
    }

    seen_input seen;
    float out_floats[2] = {};
    // A physical address of 0 marks ordinary memory. The size is the capacity on the way in and
    // the number of bytes written after a successful forward.
    ovra_buffer out{out_floats, 0, sizeof out_floats};
};

TEST_F(Forward, CopiesOrdinaryMemoryIntoTheSharedBufferAndFlushesIt)
{
    support::exact_buffer frame(256);
    const auto bytes = pattern(256, 3);
    std::memcpy(frame.data(), bytes.data(), 256);
    const ovra_buffer in{frame.data(), 0, 256};
    const uint32_t flushes = counters().flushes;
    ASSERT_EQ(network_forward(7, &in, &out), 0);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.bytes, bytes); // the flush made the copy visible to the NPU
    EXPECT_NE(seen.data, frame.data());
    EXPECT_EQ(seen.stride, 32u);
    EXPECT_EQ(seen.width, 8u);
    EXPECT_EQ(seen.height, 8u);
    EXPECT_EQ(counters().flushes, flushes + 1);
    EXPECT_EQ(out.size, 8u);
    EXPECT_EQ(out_floats[0], 0.25f);
    EXPECT_EQ(out_floats[1], 0.75f);
    EXPECT_EQ(test_npu::model_invokes(dir.model(7)), 1u);
}

// The emulator holds its lock while the network and the invoke callback run: a caller
// cancelled meanwhile would leave it locked, so cancellation is off until it is released.
TEST_F(Forward, RunsTheInvokeCallbackWithCancellationOff)
{
#if OVRA_TEST_DEVICE_NPU
    GTEST_SKIP() << "the host emulator's lock; the stand-in SDK's invoke hook holds none";
#endif
    std::vector<uint8_t> frame(256);
    const ovra_buffer in{frame.data(), 0, 256};
    ASSERT_EQ(network_forward(7, &in, &out), 0);
    EXPECT_EQ(seen.cancel_state, PTHREAD_CANCEL_DISABLE);
    int after = -1;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &after);
    EXPECT_EQ(after, PTHREAD_CANCEL_ENABLE) << "the caller's state is given back";
}

TEST_F(Forward, ReadsMemoryWithAPhysicalAddressInPlace)
{
    ovra_buffer frame{nullptr, 0, 256};
    ASSERT_EQ(ovra_alloc_buffer(&frame, 0), 0); // uncached: the NPU sees CPU writes at once
    const auto bytes = pattern(256, 11);
    std::memcpy(frame.virt, bytes.data(), 256);
    const uint32_t flushes = counters().flushes;
    ASSERT_EQ(network_forward(7, &frame, &out), 0);
    EXPECT_EQ(seen.data, frame.virt);
    EXPECT_EQ(seen.bytes, bytes);
    // For memory with a physical address the layer does not flush; that is left to the caller.
    EXPECT_EQ(counters().flushes, flushes);
    ovra_free_buffer(&frame);
}

TEST_F(Forward, SeesOnlyWhatWasFlushedOfCachedMemory)
{
    // This is the shared buffer itself, which is cached and has a physical address, so the forward
    // below neither copies nor flushes it.
    ovra_buffer in{};
    ASSERT_EQ(network_get_input(7, &in), 0);
    const auto bytes = pattern(in.size, 5);
    std::memcpy(in.virt, bytes.data(), in.size);
    // Not flushed: the NPU reads what its memory held before.
    ASSERT_EQ(network_forward(7, &in, &out), 0);
    // The emulator's NPU side still holds zeros, as nothing has been flushed to it so far.
    EXPECT_EQ(seen.bytes, std::vector<uint8_t>(in.size, 0));
    ASSERT_EQ(ovra_flush_cache(in.virt, in.size), 0);
    ASSERT_EQ(network_forward(7, &in, &out), 0);
    EXPECT_EQ(seen.bytes, bytes);
    EXPECT_EQ(seen.data == static_cast<uint8_t *>(in.virt), false); // the NPU's own copy
}

TEST_F(Forward, RefusesBadArgumentsAndBuffersThatAreTooSmall)
{
    std::vector<uint8_t> frame(256);
    struct refusal {
        const char *name;
        ovra_buffer in, out;
        uint32_t id;
        const char *message;
    } cases[] = {
        {"input one byte short",
         {frame.data(), 0, 255},
         out,
         7,
         "[libovra]io buffer size too small 255 8."},
        {"output one byte short",
         {frame.data(), 0, 256},
         {out_floats, 0, 7},
         7,
         "[libovra]io buffer size too small 256 7."},
        {"no input memory", {nullptr, 0, 256}, out, 7, "[libovra]invalid args."},
        {"no output memory", {frame.data(), 0, 256}, {nullptr, 0, 8}, 7, "[libovra]invalid args."},
        {"id above 18", {frame.data(), 0, 256}, out, 19, "[libovra]invalid args."},
        {"network not loaded", {frame.data(), 0, 256}, out, 9, "[libovra]network 9 not load."},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        logs.take();
        EXPECT_EQ(hw_network_forward(c.id, &c.in, &c.out), -1);
        const auto records = logs.take();
        EXPECT_LOGGED(records, logs, c.message, 2, "hw_network_forward");
    }
    EXPECT_EQ(hw_network_forward(7, nullptr, &out), -1);
    // The input here is the one that is a byte short, but the missing output alone is enough for a
    // refusal.
    EXPECT_EQ(hw_network_forward(7, &cases[0].in, nullptr), -1);
    // A marked network cannot run.
    ASSERT_EQ(network_unload(7), 0);
    const ovra_buffer in{frame.data(), 0, 256};
    EXPECT_EQ(network_forward(7, &in, &out), -1);
    // None of the refusals above got as far as an invoke.
    EXPECT_EQ(seen.calls, 0);
}

TEST_F(Forward, AFailedInvokeLeavesTheOutputAndTheNetwork)
{
    std::vector<uint8_t> frame(256);
    const ovra_buffer in{frame.data(), 0, 256};
    out_floats[0] = 9.0f;
    seen.result = 1; // the callback fails the invoke
    logs.take();
    EXPECT_EQ(network_forward(7, &in, &out), -1);
    const auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]ipu invoke funtion failed.", 2);
    EXPECT_EQ(out_floats[0], 9.0f);
    EXPECT_EQ(out.size, 8u);
    EXPECT_EQ(network_get_load_status(7), OVRA_NET_STATUS_LOADED);

    dir.install(9, host_model(8, 8, R"([{"shape": [1, 2]}])", R"(, "fail": "invoke")"));
    load(9);
    EXPECT_EQ(network_forward(9, &in, &out), -1);
    EXPECT_EQ(out_floats[0], 9.0f);
    EXPECT_EQ(test_npu::model_invokes(dir.model(9)), 1u);
}

// -------------------------------------------------------------------- conversions

class Detection : public NpuLayer {
protected:
    // Network 4 with three detections, boxes as (ymin, xmin, ymax, xmax); the NPU pads
    // each box row of 4 floats to 8.
    void SetUp() override
    {
        NpuLayer::SetUp();
        dir.install(4, host_model(8, 8,
                                  detector_outputs(3,
                                                   "0.1, 0.2, 0.3, 0.4,"
                                                   "0.5, 0.6, 0.7, 0.8,"
                                                   "-0.1, -0.2, 1.1, 1.2",
                                                   "0, 1, 2.7", "0.9, 0.8, 0.3", "3")));
        start();
        load(4);
        test_npu::set_invoke_cb(record_input, &seen);
    }

    // Runs network 4 into an output of exactly capacity bytes; the detections written.
    std::vector<float> run(uint32_t capacity)
    {
        // Sized to the capacity and no more, so the result has no spare room beyond what the
        // forward is told.
        support::exact_buffer floats(capacity);
        ovra_buffer out{floats.data(), 0, capacity};
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one.
        EXPECT_EQ(network_forward(4, &in, &out), 0);
        const auto *f = reinterpret_cast<const float *>(floats.data());
        // The size now holds the bytes written: three detections of six floats are 72 bytes, so 18
        // floats are returned.
        return std::vector<float>(f, f + out.size / sizeof(float));
    }

    std::vector<uint8_t> frame = std::vector<uint8_t>(256);
    // Points into frame, so it must stay declared after it.
    ovra_buffer in{frame.data(), 0, 256};
    seen_input seen;
};

TEST_F(Detection, ReordersBoxesAndSkipsTheRowPadding)
{
    // A detection is written as xmin, ymin, xmax, ymax, score, class + 1: class 0 becomes 1.0, and
    // 2.7 becomes 2 and then 3.0. Coordinates outside 0 to 1 pass through unclamped.
    const std::vector<float> expected = {
        0.2f,  0.1f,  0.4f, 0.3f, 0.9f, 1.0f, //
        0.6f,  0.5f,  0.8f, 0.7f, 0.8f, 2.0f, //
        -0.2f, -0.1f, 1.2f, 1.1f, 0.3f, 3.0f, // class 2.7 truncates to 2
    };
    EXPECT_EQ(run(1200), expected);
}

TEST_F(Detection, BoundsTheCountByTheOutputAndTheBoxRows)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The number of detections is the smallest of the truncated count, the 3 box rows and the
    // capacity divided by 24 bytes. A count of 3 with 48 bytes gives 2; negative and NaN counts
    // give 0.
    struct count_case {
        float count;
        uint32_t capacity;
        size_t detections;
    } cases[] = {
        {3.0f, 1200, 3},  {2.9f, 1200, 2}, {5.0f, 1200, 3}, {inf, 1200, 3}, {0.0f, 1200, 0},
        {-1.0f, 1200, 0}, {nan, 1200, 0},  {3.0f, 48, 2},   {1e30f, 48, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "count " << c.count << ", capacity " << c.capacity);
        // Tensor 3 is the count; the callback replaces its value before the layer converts the
        // outputs. The index stays 0, its only element.
        seen.tensor = 3;
        seen.value = c.count;
        EXPECT_EQ(run(c.capacity).size(), c.detections * 6);
    }
}

TEST_F(Detection, RefusesADetectorWithoutItsFourOutputs)
{
    // Loading does not look at the number of outputs, so the network loads and the refusal comes
    // only after the invoke.
    dir.install(0, host_model(8, 8, R"([{"shape": [1, 3, 4]}, {"shape": [1, 3]}])"));
    load(0);
    // 300 floats are 1200 bytes, the capacity that works for network 4, so the output size is not
    // the reason for the refusal.
    float floats[300];
    ovra_buffer out{floats, 0, sizeof floats};
    logs.take();
    EXPECT_EQ(network_forward(0, &in, &out), -1);
    const auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]invalid args.", 2, "hw_network_post_process");
    EXPECT_EQ(hw_network_post_process(4, nullptr, &out), -1);
}

TEST_F(NpuLayer, GenericOutputsDropThePaddingAndStayWithinTheOutput)
{
    std::string values;
    for (int i = 0; i < 30; ++i)
        values += (i ? "," : "") + std::to_string(i);
    // Rows of 10 floats, laid out 16 apart; a second output tensor is not copied.
    dir.install(8, host_model(8, 8,
                              R"([{"shape": [1, 3, 10], "values": [)" + values +
                                  R"(]}, {"shape": [1, 2], "values": [-1, -1]}])"));
    // Five dimensions: the size test multiplies only the first four (4 bytes), so the
    // copy itself must stop at the output's end.
    std::string twelve;
    // Starting at 100 keeps these values apart from the 0 to 29 of the other network.
    for (int i = 0; i < 12; ++i)
        twelve += (i ? "," : "") + std::to_string(i + 100);
    dir.install(9,
                host_model(8, 8, R"([{"shape": [1, 1, 1, 1, 12], "values": [)" + twelve + "]}]"));
    start();
    load(8);
    load(9);
    std::vector<uint8_t> frame(256);
    const ovra_buffer in{frame.data(), 0, 256};

    // Exactly 30 floats. If padding were copied, element 10 would hold filler instead of 10, and
    // there would be no room left for the last rows.
    support::exact_buffer floats(120);
    ovra_buffer out{floats.data(), 0, 120};
    ASSERT_EQ(network_forward(8, &in, &out), 0);
    // The second tensor would have added 8 bytes to this.
    EXPECT_EQ(out.size, 120u);
    const auto *f = reinterpret_cast<const float *>(floats.data());
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(f[i], static_cast<float>(i)) << i;

    // Room for five of the twelve floats: more than the 4 bytes the size test asks for, less than
    // the 48 the tensor holds.
    support::exact_buffer five(20);
    ovra_buffer small{five.data(), 0, 20};
    ASSERT_EQ(network_forward(9, &in, &small), 0);
    EXPECT_EQ(small.size, 20u);
    const auto *g = reinterpret_cast<const float *>(five.data());
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(g[i], static_cast<float>(i + 100)) << i;
}

// ------------------------------------------------------------------------ buffers

TEST_F(NpuLayer, AllocatesWholePagesOfNpuMemory)
{
    struct alloc_case {
        uint32_t size;
        int32_t result;
        // Live bytes after the call: the size rounded up to pages of 4096, so 4097 takes two
        // pages. UINT32_MAX must fail, as its rounded size no longer fits in 32 bits.
        uint64_t bytes;
    } cases[] = {{1, 0, 4096}, {4096, 0, 4096}, {4097, 0, 8192}, {0, -1, 0}, {UINT32_MAX, -1, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        ovra_buffer buf{nullptr, 0, c.size};
        ASSERT_EQ(ovra_alloc_buffer(&buf, 1), c.result);
        EXPECT_EQ(counters().live_bytes, c.bytes);
        // The record keeps the size asked for, on success and on failure; the rounding shows only
        // in the emulator's counters.
        EXPECT_EQ(buf.size, c.size);
        if (c.result == 0) {
            EXPECT_NE(buf.phys, 0u);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.virt) % 4096, 0u);
            std::memset(buf.virt, 0xAB, c.bytes); // the whole page is the caller's
            EXPECT_EQ(ovra_flush_cache(buf.virt, static_cast<uint32_t>(c.bytes)), 0);
            ovra_free_buffer(&buf);
        }
        EXPECT_EQ(counters().live_allocations, 0u);
    }
    EXPECT_EQ(ovra_alloc_buffer(nullptr, 1), -1);

    ovra_buffer a{nullptr, 0, 100}, b{nullptr, 0, 100};
    ASSERT_EQ(ovra_alloc_buffer(&a, 0), 0);
    ASSERT_EQ(ovra_alloc_buffer(&b, 0), 0);
    EXPECT_NE(a.phys, b.phys);
    // A record with any field zero is left alone.
    for (ovra_buffer partial : {ovra_buffer{a.virt, 0, a.size}, ovra_buffer{nullptr, a.phys, 1},
                                ovra_buffer{a.virt, a.phys, 0}})
        ovra_free_buffer(&partial);
    ovra_free_buffer(nullptr);
    // Both buffers are still there, so none of the partial records released the memory of a.
    EXPECT_EQ(counters().live_allocations, 2u);
    ovra_free_buffer(&a);
    ovra_free_buffer(&b);
    // Flushing memory that is not mapped NPU memory fails.
    int local = 0;
    EXPECT_NE(ovra_flush_cache(&local, sizeof local), 0);
}

TEST_F(NpuLayer, LeavesNothingAllocatedWhenAllocationOrMappingFails)
{
    ovra_buffer buf{nullptr, 0, 100};
    test_npu::fail_allocations(1);
    EXPECT_EQ(ovra_alloc_buffer(&buf, 1), -1);
    test_npu::fail_mappings(1);
    EXPECT_EQ(ovra_alloc_buffer(&buf, 1), -1);
    EXPECT_EQ(counters().live_allocations, 0u);
    EXPECT_EQ(counters().allocations, 1u); // the mapping failed after the allocation
    EXPECT_EQ(buf.virt, nullptr);
    EXPECT_EQ(buf.phys, 0u);
}

} // namespace
