// The message box and the log call with a real log collector, endpoint 5000, in this
// process's private network namespace.
#include <kiro.h>

#include <gtest/gtest.h>

#include <string>

#include "kiro/bus_test.h"
#include "support/kiro_bus.h"
#include "support/log_collector.h"

namespace {

constexpr uint32_t box_id = 4100;

TEST(MsgBoxLog, RecordsReachTheCollector)
{
    REQUIRE_BUS();
    support::log_collector logs(box_id);
    ASSERT_TRUE(logs.ok()) << logs.why();
    ASSERT_EQ(msg_debug(2, "load_model", 42, "[libovra] model %d loaded", 7), 0);
    const auto rec = logs.wait_for_text("[libovra] model 7 loaded");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->mid, KIRO_MID_LOG_DEBUG);
    EXPECT_EQ(rec->level, 2u);
    EXPECT_EQ(rec->func, "load_model");
    EXPECT_EQ(rec->line, 42);
    EXPECT_EQ(rec->size, sizeof(kiro_log_record));
}

} // namespace
