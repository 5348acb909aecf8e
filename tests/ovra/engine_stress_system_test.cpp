// Eight threads submit a thousand tasks each while the engine is stopped and started
// again: every call returns its own task's result or -1, and nothing hangs.
#include "engine_support.h"
#include "test_tasks.h"

#include <kiro.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace {

using engine_test::detector_outputs;
using engine_test::host_model;
using engine_test::model_dir;
using engine_test::test_code;
using engine_test::test_param;
using engine_test::test_task_types;
using namespace std::chrono_literals;

constexpr int threads = 8;
constexpr int tasks_per_thread = 1000;
// Task k waits until k * restarts / tasks_per_thread restarts are complete, in integer division:
// tasks 0 to 199 run at once, task 200 needs one restart, and tasks 800 to 999 need four.
constexpr int restarts = 5;

struct outcome {
    int done = 0;    // ran and returned their own result
    int refused = 0; // -1
    int wrong = 0;   // anything else
};

TEST(EngineStress, EveryCallReturnsItsOwnResultOrMinusOne)
{
    test_npu::reset();
    model_dir dir;
    dir.install(OVRA_NET_OBJ_DETECTION, host_model(240, 426, detector_outputs(10)));
    test_task_types types;
    // With a message box the log calls of every thread take the bus's locks too.
    if (engine_test::bus_problem().empty()) {
        ASSERT_EQ(msg_box_init(4950), 0);
    }

    ASSERT_EQ(ovra_ctx_init(OVRA_TASK_FLAG_LOAD), 0);
    std::atomic<int> cycles{0};
    std::atomic<int> finished{0};

    auto submit = [&](int thread) {
        outcome o;
        for (int k = 0; k < tasks_per_thread; ++k) {
            // Spread the thousand tasks over the restarts.
            while (cycles.load() < k * restarts / tasks_per_thread)
                std::this_thread::sleep_for(100us);
            int32_t result;
            if (k % 4 == 3) {
                ovra_net_param p{OVRA_NET_OBJ_DETECTION, 0, 0};
                result = ovra_proc_task(OVRA_TASK_LOAD, &p);
                if (result == 0 && p.width == 426 && p.height == 240)
                    o.done++;
                else if (result == -1 && p.width == 0 && p.height == 0)
                    o.refused++;
                else
                    o.wrong++;
            } else {
                test_param p;
                p.result = thread * tasks_per_thread + k + 1;
                result = ovra_proc_task(test_code, &p);
                if (result == p.result && p.runs.load() == 1)
                    o.done++;
                else if (result == -1 && p.runs.load() == 0)
                    o.refused++;
                else
                    o.wrong++;
            }
            if (result == -1)
                std::this_thread::yield();
        }
        finished++;
        return o;
    };

    std::vector<std::future<outcome>> submitters;
    for (int t = 0; t < threads; ++t)
        submitters.push_back(std::async(std::launch::async, submit, t));
    auto stopper = std::async(std::launch::async, [&] {
        while (finished.load() < threads) {
            std::this_thread::sleep_for(2ms);
            EXPECT_EQ(ovra_ctx_deinit(), 0);
            EXPECT_EQ(ovra_ctx_init(OVRA_TASK_FLAG_LOAD), 0);
            cycles++;
        }
    });

    outcome total;
    for (auto &s : submitters) {
        ASSERT_EQ(s.wait_for(120s), std::future_status::ready) << "a submitter hangs";
        const outcome o = s.get();
        total.done += o.done;
        total.refused += o.refused;
        total.wrong += o.wrong;
    }
    ASSERT_EQ(stopper.wait_for(60s), std::future_status::ready) << "a restart hangs";
    stopper.get();
    EXPECT_EQ(ovra_ctx_deinit(), 0);

    EXPECT_EQ(total.wrong, 0);
    EXPECT_EQ(total.done + total.refused, threads * tasks_per_thread);
    EXPECT_GT(total.done, 0);
    EXPECT_GE(cycles.load(), restarts);
    const auto c = test_npu::get_counters();
    EXPECT_EQ(c.live_allocations, 0u);
    RecordProperty("done", total.done);
    RecordProperty("refused", total.refused);
    RecordProperty("restarts", cycles.load());
}

} // namespace
