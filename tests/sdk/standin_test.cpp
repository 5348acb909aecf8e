// The stand-in SDK on its own: it refuses and records every misuse the device platform
// could commit, its cache shows a missing flush as stale input, its NPU reads the input
// through the physical address and writes padded outputs, and a process that ends holding
// anything fails.
#include <mi_ipu.h>
#include <mi_standin.h>
#include <mi_sys.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Copies the text before freeing it, since the caller owns the returned buffer, and turns null
// into an empty string so that results can be compared directly.
std::string take_faults()
{
    char *text = mi_standin_take_faults();
    std::string faults = text != nullptr ? text : "";
    std::free(text);
    return faults;
}

// A model file of an 8 x 8 input (rows of 32 bytes, 256 bytes) and one output of two rows
// of three floats.
constexpr char small_model[] = R"({"host_npu_model": 1, "variable_buffer_size": 1000,
    "input": [1, 8, 8, 3], "outputs": [{"shape": [1, 2, 3], "values": [1, 2, 3, 4, 5, 6]}]})";

class Standin : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X characters in place.
        char templ[] = "/tmp/mi_standin_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
        model = write("small.img", small_model);
        mi_standin_reset();
        ASSERT_EQ(MI_SYS_Init(), 0);
    }
    void TearDown() override
    {
        // Must come before clean(), which throws away the recorded faults. A test that provokes
        // faults therefore has to take them itself, or it fails here.
        EXPECT_EQ(take_faults(), "");
        clean();
        for (const auto &f : files_)
            std::remove(f.c_str());
        // rmdir removes only an empty directory, so the files go first.
        rmdir(dir_.c_str());
    }

    // Releases what the test made, in order: channels, device, mappings, memory.
    void clean()
    {
        // Tensors go back before their channel is destroyed, because a channel with its tensors
        // given out refuses to close. Results are ignored: a case may have put the tensors back
        // already.
        for (auto &[chn, out] : channels_) {
            MI_IPU_PutOutputTensors(chn, &out);
            MI_IPU_DestroyCHN(chn);
        }
        channels_.clear();
        mi_standin_npu npu{};
        mi_standin_get_npu(&npu);
        if (npu.device)
            MI_IPU_DestroyDevice();
        // Unmapping comes before freeing, since memory that is still mapped cannot be freed.
        for (const auto &[virt, size] : mappings_)
            MI_SYS_Munmap(virt, size);
        mappings_.clear();
        for (uint64_t phys : allocations_)
            MI_SYS_MMA_Free(phys);
        allocations_.clear();
        take_faults(); // what cleaning up after a misuse records
    }

    // The path is recorded even when the file could not be opened; removing a file that is not
    // there does no harm in TearDown.
    std::string write(const std::string &name, const std::string &text)
    {
        const std::string path = dir_ + "/" + name;
        FILE *f = std::fopen(path.c_str(), "w");
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            std::fputs(text.c_str(), f);
            std::fclose(f);
        }
        files_.push_back(path);
        return path;
    }
    // The default of 4096 leaves room for the 1000 bytes small_model asks for; a test passes less
    // to have the channel refused.
    void device(uint32_t max_variable_buffer = 4096)
    {
        mi_ipu_device_attr attr{max_variable_buffer, 16, 2, 16};
        ASSERT_EQ(MI_IPU_CreateDevice(&attr, nullptr, nullptr, 0), 0);
    }
    // A channel of path with its output tensors given out into outputs.
    uint32_t channel(const std::string &path, mi_ipu_tensor_vector &outputs)
    {
        // Starts at a value no test expects: the fault texts name channel 0, so an id that was
        // never filled in would show.
        uint32_t chn = 99;
        mi_ipu_channel_attr attr{0, 3, 0};
        // EXPECT rather than ASSERT, because the fatal form returns without a value and so
        // compiles only in void functions.
        EXPECT_EQ(MI_IPU_CreateCHN(&chn, &attr, nullptr, path.c_str()), 0);
        std::memset(&outputs, 0, sizeof outputs);
        outputs.count = 1;
        EXPECT_EQ(MI_IPU_GetOutputTensors(chn, &outputs), 0);
        // Keeps a copy of the tensors, because clean() has to hand them back after the caller's
        // own vector has gone out of scope.
        channels_.push_back({chn, outputs});
        return chn;
    }
    // Contiguous memory of size bytes, mapped.
    mi_ipu_tensor memory(uint32_t size, bool cached)
    {
        mi_ipu_tensor t{};
        EXPECT_EQ(MI_SYS_MMA_Alloc("mma_heap_name0", size, &t.phys[0]), 0);
        // Recorded before the mapping is tried, so the memory is still freed if mapping fails.
        allocations_.push_back(t.phys[0]);
        EXPECT_EQ(MI_SYS_Mmap(t.phys[0], size, &t.virt[0], cached ? 1 : 0), 0);
        mappings_.push_back({t.virt[0], size});
        return t;
    }
    // For a test that unmaps memory() itself: drops the record so that clean() does not unmap the
    // same address a second time.
    void forget_mapping(void *virt)
    {
        std::erase_if(mappings_, [virt](const auto &m) { return m.first == virt; });
    }
    // The input the NPU read on an invoke of chn over t.
    std::vector<uint8_t> npu_reads(uint32_t chn, const mi_ipu_tensor &t, mi_ipu_tensor_vector &out)
    {
        mi_ipu_tensor_vector in{};
        in.count = 1;
        in.tensors[0] = t;
        EXPECT_EQ(MI_IPU_Invoke(chn, &in, &out), 0);
        // The first call, with no buffer, only gives the size; the second copies that many bytes.
        std::vector<uint8_t> seen(mi_standin_last_input(nullptr, 0));
        mi_standin_last_input(seen.data(), seen.size());
        return seen;
    }

    // Path of the file holding small_model, written anew for each test.
    std::string model;

private:
    std::string dir_;
    std::vector<std::string> files_;
    // Open channels, each with output tensors that are still to be put back.
    std::vector<std::pair<uint32_t, mi_ipu_tensor_vector>> channels_;
    // The size is kept with the address because an unmap must name the size that was mapped.
    std::vector<std::pair<void *, uint32_t>> mappings_;
    std::vector<uint64_t> allocations_;
};

// Runs first: MI_SYS_Init cannot be taken back in a process.
TEST(StandinStart, RefusesTheDeviceBeforeTheSystemIsInitialised)
{
    // A plain TEST without the fixture, because Standin::SetUp would initialise the system first.
    mi_standin_memory memory{};
    mi_standin_get_memory(&memory);
    // Another order of tests, or a repeated run, can put an initialising test before this one; the
    // state can then no longer be reached, so the test is skipped.
    if (memory.sys_inited)
        GTEST_SKIP() << "MI_SYS_Init has run in this process already";
    mi_ipu_device_attr attr{0, 16, 2, 16};
    EXPECT_NE(MI_IPU_CreateDevice(&attr, nullptr, nullptr, 0), 0);
    EXPECT_NE(take_faults().find("MI_IPU_CreateDevice before MI_SYS_Init"), std::string::npos);
}

TEST_F(Standin, RefusesAndRecordsEveryMisuse)
{
    // Each misuse starts from nothing and makes what it needs.
    struct misuse {
        // Shown by SCOPED_TRACE when a case fails.
        const char *name;
        // Sets up what the case needs and returns the result of the misuse itself, which must not
        // be 0.
        std::function<int()> call;
        // Part of the text that must be recorded. A string rather than a literal, because some
        // texts contain the model's path.
        std::string fault;
    } cases[] = {
        {"a channel before the device",
         [&] {
             uint32_t chn;
             mi_ipu_channel_attr attr{0, 3, 0};
             return MI_IPU_CreateCHN(&chn, &attr, nullptr, model.c_str());
         },
         "MI_IPU_CreateCHN for " + model + " without a device"},
        {"a second device",
         [&] {
             device();
             mi_ipu_device_attr attr{4096, 16, 2, 16};
             return MI_IPU_CreateDevice(&attr, nullptr, nullptr, 0);
         },
         "MI_IPU_CreateDevice while the device exists"},
        {"a device destroyed with a channel open",
         [&] {
             device();
             mi_ipu_tensor_vector out;
             // The expected text says channel 0 although earlier cases may have opened channels
             // too, so it relies on clean() having closed everything in between.
             channel(model, out);
             return MI_IPU_DestroyDevice();
         },
         "MI_IPU_DestroyDevice while channel 0 (" + model + ") is open"},
        {"a device destroyed twice",
         [&] {
             device();
             MI_IPU_DestroyDevice();
             return MI_IPU_DestroyDevice();
         },
         "MI_IPU_DestroyDevice without a device"},
        {"a channel destroyed twice",
         [&] {
             device();
             uint32_t chn;
             mi_ipu_channel_attr attr{0, 3, 0};
             // Created directly instead of through channel(), which would take the output tensors
             // and make even the first destroy fail.
             MI_IPU_CreateCHN(&chn, &attr, nullptr, model.c_str());
             MI_IPU_DestroyCHN(chn);
             return MI_IPU_DestroyCHN(chn);
         },
         "MI_IPU_DestroyCHN of channel 0, which is not open"},
        {"a channel destroyed with its output tensors out",
         [&] {
             device();
             mi_ipu_tensor_vector out;
             // channel() leaves the tensors given out, so this first destroy is already the
             // misuse.
             return MI_IPU_DestroyCHN(channel(model, out));
         },
         "MI_IPU_DestroyCHN of channel 0 while its output tensors are given out"},
        {"output tensors put back twice",
         [&] {
             device();
             mi_ipu_tensor_vector out;
             const uint32_t chn = channel(model, out);
             MI_IPU_PutOutputTensors(chn, &out);
             return MI_IPU_PutOutputTensors(chn, &out);
         },
         "whose output tensors are not given out"},
        {"output tensors taken twice",
         [&] {
             device();
             mi_ipu_tensor_vector out;
             return MI_IPU_GetOutputTensors(channel(model, out), &out);
         },
         "whose output tensors are given out already"},
        {"an invoke on a destroyed channel",
         [&] {
             device();
             uint32_t chn;
             mi_ipu_channel_attr attr{0, 3, 0};
             MI_IPU_CreateCHN(&chn, &attr, nullptr, model.c_str());
             MI_IPU_DestroyCHN(chn);
             mi_ipu_tensor_vector in{}, out{};
             in.count = 1;
             in.tensors[0] = memory(256, false);
             return MI_IPU_Invoke(chn, &in, &out);
         },
         "MI_IPU_Invoke on channel 0, which is not open"},
        {"an invoke with an input address that is not the mapping of its memory",
         [&] {
             device();
             mi_ipu_tensor_vector in{}, out;
             const uint32_t chn = channel(model, out);
             in.count = 1;
             in.tensors[0] = memory(4096, true);
             // Only the virtual address moves, by 64 bytes; the physical one stays, so the two no
             // longer name the same byte. clean() still unmaps the right address, since mappings_
             // holds the original.
             in.tensors[0].virt[0] = static_cast<uint8_t *>(in.tensors[0].virt[0]) + 64;
             return MI_IPU_Invoke(chn, &in, &out);
         },
         "which is not where"},
        {"an invoke with an input beyond its memory",
         [&] {
             device();
             mi_ipu_tensor_vector in{}, out;
             const uint32_t chn = channel(model, out);
             in.count = 1;
             in.tensors[0] = memory(4096, true);
             // Leaves 4096 - 3968 = 128 bytes up to the end of the memory, half of the 256 the
             // model reads.
             in.tensors[0].phys[0] += 4096 - 128;
             return MI_IPU_Invoke(chn, &in, &out);
         },
         "does not hold the model's 256 bytes"},
        {"memory from a heap that does not exist",
         [&] {
             uint64_t phys;
             return MI_SYS_MMA_Alloc("mma_heap_name1", 4096, &phys);
         },
         "heap \"mma_heap_name1\", which does not exist"},
        {"a map of memory never allocated",
         [&] {
             void *virt;
             return MI_SYS_Mmap(0x1000, 4096, &virt, 1);
         },
         "MI_SYS_Mmap of 0x1000, which is not allocated"},
        {"memory mapped twice",
         [&] {
             void *virt;
             // memory() has mapped it already, so this second mapping is refused even though it
             // asks for the other caching mode.
             return MI_SYS_Mmap(memory(4096, true).phys[0], 4096, &virt, 0);
         },
         "already mapped"},
        {"an unmap of what is not mapped",
         [&] {
             int local = 0;
             return MI_SYS_Munmap(&local, 4096);
         },
         "which is not mapped"},
        {"an unmap over another size than the mapping's",
         [&] { return MI_SYS_Munmap(memory(8192, true).virt[0], 4096); },
         "over 4096 bytes, mapped over 8192"},
        {"memory freed while mapped", [&] { return MI_SYS_MMA_Free(memory(4096, false).phys[0]); },
         "while it is still mapped"},
        {"memory freed twice",
         [&] {
             uint64_t phys;
             // Allocated directly, because memory() would also map it and the first free would be
             // refused for that reason.
             MI_SYS_MMA_Alloc("mma_heap_name0", 4096, &phys);
             MI_SYS_MMA_Free(phys);
             return MI_SYS_MMA_Free(phys);
         },
         "which is not allocated (never, or freed before)"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Not fatal, so one failing case does not hide the ones after it.
        EXPECT_NE(c.call(), 0);
        const std::string faults = take_faults();
        EXPECT_NE(faults.find(c.fault), std::string::npos) << faults;
        // Gives the next case a clean start and drops any further faults the release itself
        // causes.
        clean();
    }
}

TEST_F(Standin, GivesDistinctWholePagesAndShowsAMissingFlushAsStaleInput)
{
    device();
    mi_ipu_tensor_vector out;
    const uint32_t chn = channel(model, out);
    // Sizes of 1, 4096 and 256 bytes each take one whole page, hence 3 * 4096 live bytes below.
    // The open channel's output tensors are not part of that count.
    const mi_ipu_tensor a = memory(1, true), b = memory(4096, true), c = memory(256, false);
    EXPECT_NE(a.phys[0], 0u);
    EXPECT_NE(a.phys[0], b.phys[0]);
    mi_standin_memory m{};
    mi_standin_get_memory(&m);
    EXPECT_EQ(m.live_bytes, 3u * 4096);
    EXPECT_EQ(m.mappings, 3u);

    // Cached: the NPU reads what was flushed, no more.
    std::vector<uint8_t> pattern(256);
    // Starts at 1 and steps by 7, wrapping at 256: 1, 8, 15, and so on. As 7 is odd, all 256 bytes
    // differ, so a shifted or partial copy cannot pass for the right one.
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<uint8_t>(i * 7 + 1);
    std::memcpy(b.virt[0], pattern.data(), 256);
    // Nothing has been flushed yet, so the NPU still sees the zeros of new memory.
    EXPECT_EQ(npu_reads(chn, b, out), std::vector<uint8_t>(256, 0));
    // Exactly 100 bytes arrive; the flush is not rounded up to a cache line, so the other 156 stay
    // 0.
    ASSERT_EQ(MI_SYS_FlushInvCache(b.virt[0], 100), 0);
    std::vector<uint8_t> half(256, 0);
    std::memcpy(half.data(), pattern.data(), 100);
    EXPECT_EQ(npu_reads(chn, b, out), half);
    ASSERT_EQ(MI_SYS_FlushInvCache(b.virt[0], 256), 0);
    EXPECT_EQ(npu_reads(chn, b, out), pattern);

    // Uncached: the CPU writes the memory itself.
    std::memcpy(c.virt[0], pattern.data(), 256);
    EXPECT_EQ(npu_reads(chn, c, out), pattern);

    // What a cached mapping never wrote back is gone with it.
    uint8_t *cpu = static_cast<uint8_t *>(b.virt[0]);
    // Differs from pattern[0], which is 1, so the read after mapping again tells whether this
    // write reached memory.
    cpu[0] = 0xEE;
    ASSERT_EQ(MI_SYS_Munmap(b.virt[0], 4096), 0);
    forget_mapping(b.virt[0]);
    mi_ipu_tensor again = b;
    // Mapped uncached this time, so the read below shows the memory itself. The flushed bytes
    // outlive the first mapping.
    ASSERT_EQ(MI_SYS_Mmap(b.phys[0], 4096, &again.virt[0], 0), 0);
    EXPECT_EQ(static_cast<uint8_t *>(again.virt[0])[0], pattern[0]);
    MI_SYS_Munmap(again.virt[0], 4096);

    // A flush outside every mapping fails.
    int local = 0;
    EXPECT_NE(MI_SYS_FlushInvCache(&local, sizeof local), 0);
    mi_standin_get_memory(&m);
    // The two successful flushes count; the refused one does not.
    EXPECT_EQ(m.flushes, 2u);
}

TEST_F(Standin, DescribesTheModelAndWritesPaddedOutputsThatTheHookMayChange)
{
    mi_ipu_static_info info{};
    // Asked before device() is called: reading a model's needs takes no device.
    ASSERT_EQ(MI_IPU_GetOfflineModeStaticInfo(nullptr, model.c_str(), &info), 0);
    EXPECT_EQ(info.variable_buffer_size, 1000u);
    EXPECT_NE(MI_IPU_GetOfflineModeStaticInfo(nullptr, "/nonexistent", &info), 0);

    device();
    mi_ipu_tensor_vector out;
    const uint32_t chn = channel(model, out);
    mi_ipu_io_desc desc;
    ASSERT_EQ(MI_IPU_GetInOutTensorDesc(chn, &desc), 0);
    EXPECT_EQ(desc.inputs, 1u);
    EXPECT_EQ(desc.outputs, 1u);
    EXPECT_EQ(desc.in[0].dims, 4u);
    EXPECT_EQ(desc.in[0].shape[1], 8u);
    EXPECT_EQ(desc.in[0].shape[2], 8u);
    EXPECT_EQ(desc.out[0].dims, 3u);
    EXPECT_EQ(desc.out[0].shape[2], 3u);
    EXPECT_EQ(desc.out[0].shape[3], 0u); // entries beyond the tensor's dimensions are not set
    EXPECT_NE(out.tensors[0].phys[0], 0u);

    const mi_ipu_tensor input = memory(256, false);
    npu_reads(chn, input, out);
    const auto *floats = static_cast<const float *>(out.tensors[0].virt[0]);
    // A row of three floats is 12 bytes, padded to 32, which is eight floats. The second row
    // therefore starts at index 8, after five zeros.
    EXPECT_EQ(std::vector<float>(floats, floats + 11),
              (std::vector<float>{1, 2, 3, 0, 0, 0, 0, 0, 4, 5, 6}));

    // Carries data both ways: the hook stores what it was shown, and the test sets result to
    // choose what the hook returns.
    struct seen {
        uint64_t phys = 0;
        uint32_t stride = 0, height = 0;
        int result = 0;
    } s;
    // The lambda captures nothing, so that it converts to a plain function pointer; its state
    // comes in through user.
    mi_standin_set_invoke_hook(
        [](const char *, const mi_standin_image *in, mi_standin_output *o, uint32_t n, void *user) {
            auto *s = static_cast<seen *>(user);
            *s = {in->phys, in->stride, in->height, s->result};
            // The hook sees the six values without padding. Index 4 is the second row's middle
            // value, which lands at 8 + 1 = 9 in the padded output. A failing call stores -2
            // instead of -1, so an output written in spite of the failure would show.
            if (n == 1 && o[0].count == 6)
                o[0].values[4] = s->result != 0 ? -2.0f : -1.0f;
            return s->result;
        },
        &s);
    npu_reads(chn, input, out);
    EXPECT_EQ(s.phys, input.phys[0]);
    // A row of 8 pixels with 3 bytes each is 24 bytes, padded to 32.
    EXPECT_EQ(s.stride, 32u);
    EXPECT_EQ(s.height, 8u);
    EXPECT_EQ(floats[9], -1.0f);

    // A failing hook or an injected failure fails the invoke, and nothing is written.
    mi_ipu_tensor_vector in{};
    in.count = 1;
    in.tensors[0] = input;
    s.result = 1;
    EXPECT_NE(MI_IPU_Invoke(chn, &in, &out), 0);
    EXPECT_EQ(floats[9], -1.0f);
    // Removed first, so the next failure can come only from the injection.
    mi_standin_set_invoke_hook(nullptr, nullptr);
    mi_standin_fail_next(MI_STANDIN_INVOKE, 1);
    EXPECT_NE(MI_IPU_Invoke(chn, &in, &out), 0);
    EXPECT_EQ(floats[9], -1.0f);
    mi_standin_npu npu{};
    mi_standin_get_npu(&npu);
    // Two successful invokes, one failed by the hook and one by injection: failed invokes count as
    // well.
    EXPECT_EQ(npu.invokes, 4u);
    EXPECT_EQ(mi_standin_model_invokes(model.c_str()), 4u);
}

TEST_F(Standin, RefusesAChannelWhoseModelNeedsMoreThanTheDevice)
{
    // One byte less than the 1000 the model needs.
    device(999);
    uint32_t chn;
    mi_ipu_channel_attr attr{0, 3, 0};
    EXPECT_NE(MI_IPU_CreateCHN(&chn, &attr, nullptr, model.c_str()), 0);
    // Asks for no variable buffer, so the device's size cannot be the reason for this refusal.
    const std::string failing = write("failing.img", R"({"host_npu_model": 1,
        "variable_buffer_size": 0, "input": [1, 8, 8, 3], "outputs": [{"shape": [2]}],
        "fail": "create_channel"})");
    EXPECT_NE(MI_IPU_CreateCHN(&chn, &attr, nullptr, failing.c_str()), 0);
    // Being refused for lack of room or by an injected failure is an ordinary error, not a misuse,
    // so nothing is recorded.
    EXPECT_EQ(take_faults(), "");
}

TEST_F(Standin, AProcessThatEndsHoldingMemoryFails)
{
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    // Empties the stdio buffers, or the child would print its copy of them again when it exits.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(err[1], 2);
        uint64_t phys;
        void *virt;
        MI_SYS_MMA_Alloc("mma_heap_name0", 100, &phys);
        // Maps the whole page that the 100-byte allocation took; the message expected below also
        // speaks of 4096 bytes.
        MI_SYS_Mmap(phys, 4096, &virt, 1);
        // std::exit runs the exit handlers, which _exit would skip. The child asks for status 0,
        // yet the test expects 1. The fixture is not destroyed here, so its files remain for the
        // parent to remove.
        std::exit(0);
    }
    // Without this the parent would itself hold the pipe open for writing, and the read loop would
    // never see its end.
    close(err[1]);
    std::string text;
    char buf[512];
    // Reads to the end before waiting for the child, which could otherwise block on a full pipe
    // while the parent waits for it.
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(text.find("(4096 bytes) is still allocated and mapped"), std::string::npos) << text;
}

} // namespace
