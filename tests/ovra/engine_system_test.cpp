// The engine context and its entry points: start and stop, the worker, load and unload
// tasks on host models, submissions while tasks run and while the engine stops.
#include "engine_support.h"
#include "test_tasks.h"

#include "base/seam.h"
#include "ovra/engine/engine_sys.h"
#include "ovra/engine/ring.h"

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <future>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using engine_test::detector_outputs;
using engine_test::engine_logs;
using engine_test::gate;
using engine_test::host_model;
using engine_test::model_dir;
using engine_test::test_code;
using engine_test::test_param;
using engine_test::test_task_types;
using namespace std::chrono_literals;

uint8_t engine_state()
{
    return std::atomic_ref<uint8_t>(g_ovra_ctx.state).load();
}

bool exit_requested()
{
    pthread_mutex_lock(&g_ovra_ctx.mutex);
    const bool exit = g_ovra_ctx.exit != 0;
    pthread_mutex_unlock(&g_ovra_ctx.mutex);
    return exit;
}

template <typename Pred> bool eventually(Pred pred)
{
    for (int i = 0; i < 1000; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// Threads of this process named like the worker.
int threads_named(const std::string &name)
{
    int n = 0;
    DIR *dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return -1;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        std::getline(comm, line);
        n += line == name;
    }
    closedir(dir);
    return n;
}

test_npu::counters counters()
{
    return test_npu::get_counters();
}

class Engine : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_npu::reset();
        // A detector with a 240 x 426 input and a generic network; network 7 has no file.
        dir.install(OVRA_NET_OBJ_DETECTION, host_model(240, 426, detector_outputs(10)));
        dir.install(OVRA_NET_FACE_LANDMARK, host_model(112, 112, R"([{"shape": [1, 196]}])"));
    }
    void TearDown() override
    {
        ovra_ctx_deinit();
        EXPECT_EQ(engine_state(), OVRA_THREAD_STOPPED);
        EXPECT_EQ(counters().live_allocations, 0u);
    }

    model_dir dir;
    engine_logs logs;
};

// ------------------------------------------------------------------ start and stop

TEST_F(Engine, StartsOneWorkerAndStopsIt)
{
    ASSERT_EQ(ovra_ctx_init(0), 0);
    EXPECT_EQ(engine_state(), OVRA_THREAD_RUNNING);
    EXPECT_EQ(g_ovra_ctx.inited, 1);
    EXPECT_EQ(threads_named("ovra_thread"), 1);
    logs.take();
    EXPECT_EQ(ovra_ctx_init(0), 0);
    EXPECT_EQ(threads_named("ovra_thread"), 1);
    auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]ovra ctx already inited.", 0, "ovra_ctx_init");

    EXPECT_EQ(ovra_ctx_deinit(), 0);
    EXPECT_EQ(engine_state(), OVRA_THREAD_STOPPED);
    EXPECT_EQ(g_ovra_ctx.inited, 0);
    // The worker has been joined; its task entry may outlive the join for a moment (under
    // qemu-user on a busy machine for tens of milliseconds), so it is given a second to go.
    int left = threads_named("ovra_thread");
    for (int i = 0; i < 100 && left != 0; ++i) {
        usleep(10000);
        left = threads_named("ovra_thread");
    }
    EXPECT_EQ(left, 0);
    EXPECT_EQ(ovra_ctx_deinit(), 0);
    records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]ovra ctx not inited.", 0, "ovra_ctx_deinit");
}

TEST_F(Engine, APresentModelWhoseCheckFailsKeepsTheEngineFromStarting)
{
    dir.write(engine_test::model_name(OVRA_NET_FACE_LANDMARK) + "_check", "0");
    logs.take();
    // Started, but dead: it refuses every task until it is stopped.
    ASSERT_EQ(ovra_ctx_init(0), 0);
    EXPECT_EQ(engine_state(), OVRA_THREAD_STOPPED);
    ovra_net_param p{OVRA_NET_OBJ_DETECTION, 0, 0};
    EXPECT_EQ(ovra_proc_task(OVRA_TASK_LOAD, &p), -1);
    auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]Model check failed in ipu init.", 2, "ipu_init");
    EXPECT_LOGGED(records, logs, "[libovra]network ctx init failed.", 2, "ovra_process");
    EXPECT_LOGGED(records, logs, "[libovra]ovra thread not running.", 2, "ovra_proc_task");
    EXPECT_EQ(ovra_ctx_init(0), 0); // still "inited"
    EXPECT_EQ(ovra_ctx_deinit(), 0);

    dir.write(engine_test::model_name(OVRA_NET_FACE_LANDMARK) + "_check", "1");
    ASSERT_EQ(ovra_ctx_init(0), 0);
    EXPECT_EQ(ovra_proc_task(OVRA_TASK_LOAD, &p), 0);
}

TEST_F(Engine, GoesBackToStoppedWhenTheWorkerCannotBeCreated)
{
    const ovra::engine::engine_sys_ops failing{[](pthread_t *, void *(*)(void *)) { return 11; }};
    {
        base::scoped_seam swap(ovra::engine::engine_sys(), failing);
        logs.take();
        EXPECT_EQ(ovra_ctx_init(0), -1);
        EXPECT_EQ(engine_state(), OVRA_THREAD_STOPPED);
        EXPECT_EQ(g_ovra_ctx.inited, 0);
        const auto records = logs.take();
        EXPECT_LOGGED(records, logs, "[libovra]create ovra process thread failed.", 0,
                      "ovra_ctx_init");
        ovra_net_param p{OVRA_NET_OBJ_DETECTION, 0, 0};
        EXPECT_EQ(ovra_proc_task(OVRA_TASK_LOAD, &p), -1);
    }
    // Nothing was left half started.
    ASSERT_EQ(ovra_ctx_init(0), 0);
    EXPECT_EQ(engine_state(), OVRA_THREAD_RUNNING);
}

TEST_F(Engine, AFailingTaskTypeAtStartReleasesEverything)
{
    test_task_types types;
    types.fail_init(5);
    logs.take();
    ASSERT_EQ(ovra_ctx_init(OVRA_TASK_FLAG_FR), 0);
    EXPECT_EQ(engine_state(), OVRA_THREAD_STOPPED);
    EXPECT_EQ(types.events(), (std::vector<std::string>{"init 2", "init 5", "deinit 5", "deinit 4",
                                                        "deinit 2", "deinit 0"}));
    const auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]task fr init failed.", 0, "task_type_init");
    EXPECT_LOGGED(records, logs, "[libovra]task ctx init failed.", 0, "ovra_process");
    ovra_net_param p{OVRA_NET_OBJ_DETECTION, 0, 0};
    EXPECT_EQ(ovra_proc_task(OVRA_TASK_LOAD, &p), -1);
    EXPECT_EQ(ovra_ctx_deinit(), 0);

    // The registry was torn down with the ring: the NPU device can be made again.
    types.fail_init(-1);
    types.clear_events();
    ASSERT_EQ(ovra_ctx_init(OVRA_TASK_FLAG_FLM), 0);
    EXPECT_EQ(engine_state(), OVRA_THREAD_RUNNING);
    EXPECT_EQ(types.events(), (std::vector<std::string>{"init 2", "init 4"}));
    EXPECT_EQ(ovra_proc_task(OVRA_TASK_LOAD, &p), 0);
}

// ---------------------------------------------------------------- load and unload

TEST_F(Engine, LoadsAndUnloadsModels)
{
    // Flags 0: the load and unload tasks are accepted all the same.
    ASSERT_EQ(ovra_ctx_init(0), 0);
    ovra_net_param det{OVRA_NET_OBJ_DETECTION, 0, 0};
    ASSERT_EQ(ovra_proc_task(OVRA_TASK_LOAD, &det), 0);
    EXPECT_EQ(det.width, 426);
    EXPECT_EQ(det.height, 240);
    // Loaded again: 0, and the geometry is filled again.
    det.width = det.height = 0;
    EXPECT_EQ(ovra_proc_task(OVRA_TASK_LOAD, &det), 0);
    EXPECT_EQ(det.width, 426);
    EXPECT_EQ(det.height, 240);

    ovra_net_param flm{OVRA_NET_FACE_LANDMARK, 0, 0};
    ASSERT_EQ(ovra_proc_task(OVRA_TASK_LOAD, &flm), 0);
    EXPECT_EQ(flm.width, 112);

    // Unloading marks; the worker is idle between tasks, so this thread may look.
    EXPECT_EQ(ovra_proc_task(OVRA_TASK_UNLOAD, &det), 0);
    EXPECT_EQ(network_get_load_status(OVRA_NET_OBJ_DETECTION), OVRA_NET_STATUS_MARK_UNLOAD);
    EXPECT_EQ(ovra_proc_task(OVRA_TASK_LOAD, &det), 0);
    EXPECT_EQ(network_get_load_status(OVRA_NET_OBJ_DETECTION), OVRA_NET_STATUS_LOADED);

    logs.take();
    ovra_net_param missing{OVRA_NET_FCLS, 5, 5};
    EXPECT_EQ(ovra_proc_task(OVRA_TASK_LOAD, &missing), -1);
    EXPECT_EQ(missing.width, 5);
    auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]Load model 7 failed.", 2, "task_load_proc");

    ovra_net_param bad{19, 0, 0};
    EXPECT_EQ(ovra_proc_task(OVRA_TASK_LOAD, &bad), -1);
    EXPECT_EQ(ovra_proc_task(OVRA_TASK_UNLOAD, &bad), -1);
    records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]invalid network id.", 0, "task_load_check");
    EXPECT_LOGGED(records, logs, "[libovra]invalid network id.", 0, "task_unload_check");
    EXPECT_LOGGED(records, logs, "[libovra]add ovra task faild.", 2, "ovra_proc_task");

    // Stopping unloads every model and destroys the device (checked in TearDown).
    EXPECT_EQ(ovra_ctx_deinit(), 0);
    EXPECT_EQ(network_get_load_status(OVRA_NET_OBJ_DETECTION), OVRA_NET_STATUS_NONE);
}

TEST_F(Engine, RefusesBadSubmissions)
{
    ovra_net_param p{OVRA_NET_OBJ_DETECTION, 0, 0};
    logs.take();
    EXPECT_EQ(ovra_proc_task(OVRA_TASK_LOAD, &p), -1);
    auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]ovra thread not running.", 2, "ovra_proc_task");

    ASSERT_EQ(ovra_ctx_init(0), 0);
    logs.take();
    EXPECT_EQ(ovra_proc_task(11, &p), -1);
    EXPECT_EQ(ovra_proc_task(OVRA_TASK_LOAD, nullptr), -1);
    records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]invalid task type/param.", 2, "ovra_proc_task");
    // Codes without a task type (the vision types check records of their own kind).
    for (uint32_t type : {3u, 5u, 6u, 7u, 8u, 9u, 10u}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(ovra_proc_task(type, &p), -1);
        records = logs.take();
        EXPECT_LOGGED(records, logs, "[libovra]invalid task param.", 0, "task_add");
        EXPECT_LOGGED(records, logs, "[libovra]add ovra task faild.", 2, "ovra_proc_task");
    }
}

// ------------------------------------------------- tasks while running and stopping

// A test task submitted with ovra_proc_task on a thread of its own.
class proc_task {
public:
    explicit proc_task(int32_t tag, gate *hold = nullptr)
    {
        param_.result = tag;
        param_.hold = hold;
        result_ =
            std::async(std::launch::async, [this] { return ovra_proc_task(test_code, &param_); });
    }
    int32_t result() { return result_.get(); }
    bool returned() const { return result_.wait_for(0s) == std::future_status::ready; }
    int runs() const { return param_.runs.load(); }
    int not_run() const { return param_.not_run.load(); }

private:
    test_param param_;
    std::future<int32_t> result_;
};

TEST_F(Engine, RefusesAFourthOutstandingTaskAtOnce)
{
    test_task_types types;
    ASSERT_EQ(ovra_ctx_init(0), 0);
    gate hold;
    proc_task first(1, &hold);
    ASSERT_TRUE(eventually([&] { return types.runs_begun() == 1; }));
    proc_task second(2), third(3);
    ASSERT_TRUE(eventually([] { return ovra::engine::task_queued() == 3; }));
    logs.take();
    test_param fourth;
    EXPECT_EQ(ovra_proc_task(test_code, &fourth), -1);
    const auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]task is full, add new task fail.", 0, "task_add");
    EXPECT_LOGGED(records, logs, "[libovra]add ovra task faild.", 2, "ovra_proc_task");
    hold.open();
    EXPECT_EQ(first.result(), 1);
    EXPECT_EQ(second.result(), 2);
    EXPECT_EQ(third.result(), 3);
    EXPECT_EQ(fourth.runs.load(), 0);
    // The refused record is told that it has no results; the others are not.
    EXPECT_EQ(fourth.not_run.load(), 1);
    EXPECT_EQ(first.not_run() + second.not_run() + third.not_run(), 0);
}

TEST_F(Engine, StopsWithQueuedTasks)
{
    test_task_types types;
    ASSERT_EQ(ovra_ctx_init(0), 0);
    gate hold;
    proc_task running(7, &hold);
    ASSERT_TRUE(eventually([&] { return types.runs_begun() == 1; }));
    proc_task queued_a(8), queued_b(9);
    ASSERT_TRUE(eventually([] { return ovra::engine::task_queued() == 3; }));
    auto stop = std::async(std::launch::async, [] { return ovra_ctx_deinit(); });
    ASSERT_TRUE(eventually(exit_requested));
    // Being stopped: refused at once.
    test_param late;
    EXPECT_EQ(ovra_proc_task(test_code, &late), -1);
    hold.open();
    EXPECT_EQ(stop.get(), 0);
    // The running task returns its own result, the queued ones -1 without running.
    EXPECT_EQ(running.result(), 7);
    EXPECT_EQ(queued_a.result(), -1);
    EXPECT_EQ(queued_b.result(), -1);
    EXPECT_EQ(queued_a.runs() + queued_b.runs() + late.runs.load(), 0);
    // Each of them is told that it has no results; the one that ran is not.
    EXPECT_EQ(queued_a.not_run(), 1);
    EXPECT_EQ(queued_b.not_run(), 1);
    EXPECT_EQ(late.not_run.load(), 1);
    EXPECT_EQ(running.not_run(), 0);
    EXPECT_EQ(engine_state(), OVRA_THREAD_STOPPED);
}

TEST_F(Engine, ASecondConcurrentStopLeavesTheJoinToTheFirst)
{
    test_task_types types;
    ASSERT_EQ(ovra_ctx_init(0), 0);
    gate hold;
    proc_task running(5, &hold);
    ASSERT_TRUE(eventually([&] { return types.runs_begun() == 1; }));
    auto first = std::async(std::launch::async, [] { return ovra_ctx_deinit(); });
    ASSERT_TRUE(eventually(exit_requested));
    // Returns while the first is still waiting for the worker.
    EXPECT_EQ(ovra_ctx_deinit(), 0);
    EXPECT_NE(first.wait_for(0s), std::future_status::ready);
    hold.open();
    EXPECT_EQ(first.get(), 0);
    EXPECT_EQ(running.result(), 5);
    EXPECT_EQ(g_ovra_ctx.inited, 0);
}

TEST_F(Engine, ChecksTheRecordWithoutHoldingTheEngine)
{
    test_task_types types;
    ASSERT_EQ(ovra_ctx_init(0), 0);
    gate in_check;
    test_param p;
    p.result = 3;
    p.check_hold = &in_check;
    auto submitted = std::async(std::launch::async, [&] { return ovra_proc_task(test_code, &p); });
    ASSERT_TRUE(eventually([&] { return p.checks.load() == 1; }));
    // A check that takes its time holds up neither other tasks nor a stop.
    ovra_net_param load{OVRA_NET_OBJ_DETECTION, 0, 0};
    EXPECT_EQ(ovra_proc_task(OVRA_TASK_LOAD, &load), 0);
    EXPECT_EQ(ovra_ctx_deinit(), 0);
    logs.take();
    in_check.open();
    // The engine stopped after the check began: the task is refused, it never ran.
    EXPECT_EQ(submitted.get(), -1);
    EXPECT_EQ(p.runs.load(), 0);
    const auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]ovra thread not running.", 2, "ovra_proc_task");
}

TEST_F(Engine, AFailingTaskReturnsItsOwnResultAndTheEngineGoesOn)
{
    test_task_types types;
    ASSERT_EQ(ovra_ctx_init(0), 0);
    test_param failing;
    failing.result = -42;
    EXPECT_EQ(ovra_proc_task(test_code, &failing), -42);
    ovra_net_param p{OVRA_NET_OBJ_DETECTION, 0, 0};
    EXPECT_EQ(ovra_proc_task(OVRA_TASK_LOAD, &p), 0);
}

// The worker's handle is the application's to see; a cancel request must neither end the
// worker in its wait (with the context mutex locked, every submitter would block for good)
// nor in a task.
TEST_F(Engine, TheWorkerIgnoresACancelRequest)
{
    ASSERT_EQ(ovra_ctx_init(0), 0);
    ASSERT_EQ(pthread_cancel(g_ovra_ctx.thread), 0);
    std::this_thread::sleep_for(200ms); // time to act on it
    const bool locked = pthread_mutex_trylock(&g_ovra_ctx.mutex) != 0;
    // Held now by this test or by a cancelled worker: let go, so the engine can be stopped.
    pthread_mutex_unlock(&g_ovra_ctx.mutex);
    ASSERT_FALSE(locked) << "the cancelled worker left the context mutex locked";
    ovra_net_param p{OVRA_NET_OBJ_DETECTION, 0, 0};
    EXPECT_EQ(ovra_proc_task(OVRA_TASK_LOAD, &p), 0);
    EXPECT_EQ(p.width, 426);
}

} // namespace
