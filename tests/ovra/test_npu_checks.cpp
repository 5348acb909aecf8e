// What every engine test program of a device build checks on the stand-in SDK: a test
// during which the stand-in recorded a fault (a call out of order, a double release,
// something still held at a destroy) fails, and once the tests are done nothing may be
// left: no device, channel, allocation or mapping. (The stand-in itself fails a process
// that ends holding anything.)
#include <mi_standin.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string taken_faults()
{
    char *text = mi_standin_take_faults();
    std::string faults = text != nullptr ? text : "";
    std::free(text);
    return faults;
}

class fault_listener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { before_ = taken_faults(); }
    void OnTestEnd(const ::testing::TestInfo &) override
    {
        const std::string faults = taken_faults();
        EXPECT_EQ(faults, "") << "the stand-in SDK recorded faults during this test";
        if (!before_.empty())
            ADD_FAILURE() << "faults recorded before this test:\n" << before_;
    }
    std::string before_;
};

class nothing_left : public ::testing::Environment {
    void TearDown() override
    {
        mi_standin_npu npu{};
        mi_standin_get_npu(&npu);
        mi_standin_memory memory{};
        mi_standin_get_memory(&memory);
        EXPECT_EQ(npu.device, 0u) << "the NPU device outlives the tests";
        EXPECT_EQ(npu.channels, 0u) << "channels outlive the tests";
        EXPECT_EQ(memory.live_allocations, 0u) << "contiguous memory outlives the tests";
        EXPECT_EQ(memory.mappings, 0u) << "mappings outlive the tests";
        EXPECT_EQ(taken_faults(), "");
    }
};

// Set up before main, as GoogleTest allows for environments and listeners.
[[maybe_unused]] const bool checks = [] {
    ::testing::AddGlobalTestEnvironment(new nothing_left);
    ::testing::UnitTest::GetInstance()->listeners().Append(new fault_listener);
    return true;
}();

} // namespace
