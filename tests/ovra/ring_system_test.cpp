// The task ring driven directly: the test thread is the worker, other threads submit.
#include "engine_support.h"
#include "test_tasks.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using engine_test::engine_logs;
using engine_test::gate;
using engine_test::test_code;
using engine_test::test_param;
using engine_test::test_task_types;
using namespace std::chrono_literals;

// A thread that submits one test task with task_add and, once allowed, waits for it with
// task_wait.
class submitter {
public:
    // Returns only once task_add has returned in the new thread. That makes index() valid at once
    // and makes the order of construction the order in the ring. With wait_at_once false the
    // thread then stops short of task_wait until let_wait, result or the destructor opens the
    // gate.
    explicit submitter(int32_t tag, bool wait_at_once = true)
    {
        param_.result = tag;
        if (wait_at_once)
            may_wait_.open();
        thread_ = std::thread([this] {
            // The index is stored before the gate opens and read only after the constructor has
            // passed it, so it needs no atomic.
            index_ = task_add(test_code, &result_, &param_);
            added_.open();
            // A refused task has no node to wait for; done() then stays false.
            if (index_ < 0)
                return;
            may_wait_.wait();
            wait_ = task_wait(static_cast<uint32_t>(index_));
            done_ = true;
        });
        added_.wait();
    }
    // Opens the gate first, or a thread still held back could never be joined. The task must also
    // have been run or torn down by now: the test thread is the worker, so a join on a queued task
    // would block for good.
    ~submitter()
    {
        may_wait_.open();
        thread_.join();
    }
    int32_t index() const { return index_; }
    void let_wait() { may_wait_.open(); }
    bool done() const { return done_; }
    // Joins the thread and gives the task's result.
    int32_t result()
    {
        may_wait_.open();
        thread_.join();
        // Puts an empty thread in place of the joined one, so that the destructor, or a second
        // call, has something to join.
        thread_ = std::thread([] {});
        return result_;
    }
    // What task_wait returned.
    int32_t waited() const { return wait_; }

private:
    // The ring is given the addresses of this record and of result_, so both must outlive the
    // task; the join in the destructor sees to that.
    test_param param_;
    // A value that no test expects, so a slot that was never written shows up as a failure.
    int32_t result_ = -7;
    int32_t index_ = -1;
    int32_t wait_ = -1;
    // Atomic because tests read it while the thread may still be in task_wait. The plain results
    // are read only after a join.
    std::atomic<bool> done_{false};
    gate added_, may_wait_;
    std::thread thread_;
};

// TearDown runs before the members are destroyed, so the test task types still exist when
// task_ctx_deinit calls them. Tests may tear the ring down themselves, and the second call here
// must then do no harm.
class Ring : public ::testing::Test {
protected:
    // Flags of 0 prepare no task type, yet tasks of test_code can still be submitted and run.
    void SetUp() override { ASSERT_EQ(task_ctx_init(0), 0); }
    void TearDown() override { task_ctx_deinit(); }

    test_task_types types;
    engine_logs logs;
};

TEST_F(Ring, RefusesBadSubmissions)
{
    int32_t result = 0;
    test_param rejected;
    rejected.reject = true;
    ovra_net_param bad_net{19, 0, 0};
    struct refusal {
        const char *name;
        uint32_t type;
        int32_t *result;
        void *param;
        std::vector<std::pair<std::string, int>> messages;
    } cases[] = {
        {"type above 10", 11, &result, &rejected, {{"[libovra]invalid args.", 2}}},
        {"no result slot", test_code, nullptr, &rejected, {{"[libovra]invalid args.", 2}}},
        {"no record", test_code, &result, nullptr, {{"[libovra]invalid args.", 2}}},
        {"record the check rejects",
         test_code,
         &result,
         &rejected,
         {{"[libovra]invalid task param.", 0}}},
        {"network id 19",
         OVRA_TASK_LOAD,
         &result,
         &bad_net,
         {{"[libovra]invalid network id.", 0}, {"[libovra]invalid task param.", 0}}},
        {"unload of network id 19",
         OVRA_TASK_UNLOAD,
         &result,
         &bad_net,
         {{"[libovra]invalid network id.", 0}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        logs.take();
        EXPECT_EQ(task_add(c.type, c.result, c.param), -1);
        const auto records = logs.take();
        for (const auto &[text, level] : c.messages)
            EXPECT_LOGGED(records, logs, text, level);
    }
    // A record the check refuses may not even be of the type's kind: it is not written.
    EXPECT_EQ(rejected.not_run.load(), 0);
    // Codes without a task type of this build, the vision codes included.
    test_param fine;
    for (uint32_t type : {2u, 4u, 5u, 6u, 7u, 8u, 9u, 10u}) {
        logs.take();
        EXPECT_EQ(task_add(type, &result, &fine), -1) << type;
        const auto records = logs.take();
        EXPECT_LOGGED(records, logs, "[libovra]invalid task param.", 0, "task_add");
    }
    EXPECT_EQ(task_is_empty(), 1);
    logs.take();
    EXPECT_EQ(task_wait(4), -1);
    EXPECT_EQ(task_process_one(), 0);
    const auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]invalid task id.", 0, "task_wait");
    EXPECT_LOGGED(records, logs, "[libovra]task is empty.", 0, "task_process_one");
}

TEST_F(Ring, RefusesEverythingWhenNotPrepared)
{
    task_ctx_deinit();
    int32_t result = 0;
    test_param p;
    logs.take();
    EXPECT_EQ(task_add(test_code, &result, &p), -1);
    EXPECT_EQ(task_wait(0), -1);
    EXPECT_EQ(task_process_one(), -1);
    // Without a ring the answer is still "empty", not an error.
    EXPECT_EQ(task_is_empty(), 1);
    const auto records = logs.take();
    for (const char *func : {"task_add", "task_wait", "task_process_one"})
        EXPECT_LOGGED(records, logs, "[libovra]task ctx not inited.", 2, func);
    // Preparing twice changes nothing.
    ASSERT_EQ(task_ctx_init(0), 0);
    EXPECT_EQ(task_ctx_init(0), 0);
    const auto again = logs.take();
    EXPECT_LOGGED(again, logs, "[libovra]task ctx already inited.", 0, "task_ctx_init");
}

TEST_F(Ring, HoldsThreeTasksAndRefusesAFourthAtOnce)
{
    // Each constructor returns after its task is queued, so the three take nodes 0, 1 and 2 in
    // this order.
    submitter a(1), b(2), c(3);
    EXPECT_EQ(a.index(), 0);
    EXPECT_EQ(b.index(), 1);
    EXPECT_EQ(c.index(), 2);
    EXPECT_EQ(task_is_empty(), 0);
    int32_t result = 0;
    test_param fourth;
    logs.take();
    // Called on the test thread, which is also the only worker: if a full ring made task_add wait
    // for room, this would hang.
    EXPECT_EQ(task_add(test_code, &result, &fourth), -1);
    const auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]task is full, add new task fail.", 0, "task_add");
    // First in, first out; each submitter gets its own result.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(task_process_one(), 0);
    EXPECT_EQ(a.result(), 1);
    EXPECT_EQ(b.result(), 2);
    EXPECT_EQ(c.result(), 3);
    // Safe to read only now, as result() has joined each thread.
    for (auto *s : {&a, &b, &c})
        EXPECT_EQ(s->waited(), 0);
    EXPECT_EQ(task_is_empty(), 1);
}

TEST_F(Ring, ALateWaiterTakesOnlyItsOwnCompletion)
{
    // A's task finishes before A begins to wait; by then the ring has wrapped and B's task
    // sits in the same node.
    submitter a(100, false);
    // The four nodes are used in turn: A takes 0, the fillers 1, 2 and 3, and B comes round to 0
    // again.
    ASSERT_EQ(a.index(), 0);
    ASSERT_EQ(task_process_one(), 0);
    for (int32_t tag = 1; tag <= 3; ++tag) {
        submitter filler(tag);
        ASSERT_EQ(task_process_one(), 0);
        EXPECT_EQ(filler.result(), tag);
    }
    submitter b(200);
    ASSERT_EQ(b.index(), 0);
    // Gives B time to enter task_wait on the node whose earlier completion A has not yet
    // collected.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(b.done()) << "B woke before its task ran";
    // Lets A wait at last. It must return at once with its own result although B's task is still
    // queued in that node.
    EXPECT_EQ(a.result(), 100);
    EXPECT_FALSE(b.done()) << "B woke from A's completion";
    ASSERT_EQ(task_process_one(), 0);
    EXPECT_EQ(b.result(), 200);
    EXPECT_EQ(a.waited(), 0);
    EXPECT_EQ(b.waited(), 0);
}

TEST_F(Ring, TeardownCompletesQueuedTasksWithMinusOne)
{
    submitter a(1), b(2);
    // Drops what was recorded so far, so that the list below holds the teardown's events alone.
    types.clear_events();
    task_ctx_deinit();
    // A submitter that comes to wait only after the teardown is told the ring is gone;
    // either way its slot holds -1.
    EXPECT_EQ(a.result(), -1);
    EXPECT_EQ(b.result(), -1);
    // The queued tasks are completed without being run; the -1 comes from the teardown.
    EXPECT_EQ(types.runs_begun(), 0);
    // Every task type's state is released, whatever the flags.
    EXPECT_EQ(types.events(),
              (std::vector<std::string>{"deinit 5", "deinit 4", "deinit 2", "deinit 0"}));
}

TEST_F(Ring, PreparesTheTaskTypesTheFlagsSelect)
{
    task_ctx_deinit();
    using events = std::vector<std::string>;
    // Several flags can need the same type, which is still prepared once: 0x10 brings in 2 before
    // 4 and 0x20 brings in 2 before 5, yet 0x3f lists "init 2" a single time. 0x08 and 0x40
    // prepare nothing here.
    const struct {
        int32_t flags;
        events inits;
    } cases[] = {
        {0x00, {}},
        {0x01, {"init 0"}},
        {0x02, {"init 0"}},
        {0x04, {"init 2"}},
        {0x08, {}},
        {0x10, {"init 2", "init 4"}},
        {0x20, {"init 2", "init 5"}},
        {0x3f, {"init 0", "init 2", "init 4", "init 5"}},
        {0x40, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        types.clear_events();
        ASSERT_EQ(task_ctx_init(c.flags), 0);
        EXPECT_EQ(types.events(), c.inits);
        types.clear_events();
        task_ctx_deinit();
        EXPECT_EQ(types.events(), (events{"deinit 5", "deinit 4", "deinit 2", "deinit 0"}));
    }
    // Leaves a prepared ring behind, the state in which SetUp hands it over.
    ASSERT_EQ(task_ctx_init(0), 0);
}

TEST_F(Ring, ReleasesEverythingWhenATaskTypeCannotBePrepared)
{
    task_ctx_deinit();
    // The failing type's own init is recorded, and no init follows it: with 0x3f and type 0
    // failing, 2, 4 and 5 are never tried. All four are released even so, which means that each
    // deinit must cope with a type that was not prepared.
    const struct {
        int code;
        int32_t flags;
        const char *message;
        std::vector<std::string> events;
    } cases[] = {
        {5,
         0x20,
         "[libovra]task fr init failed.",
         {"init 2", "init 5", "deinit 5", "deinit 4", "deinit 2", "deinit 0"}},
        {0,
         0x3f,
         "[libovra]task network init failed.",
         {"init 0", "deinit 5", "deinit 4", "deinit 2", "deinit 0"}},
        {2,
         0x10,
         "[libovra]task od init failed.",
         {"init 2", "deinit 5", "deinit 4", "deinit 2", "deinit 0"}},
        {4,
         0x10,
         "[libovra]task flm init failed.",
         {"init 2", "init 4", "deinit 5", "deinit 4", "deinit 2", "deinit 0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        // Names the one type whose init fails, and replaces the choice of the previous row.
        types.fail_init(c.code);
        types.clear_events();
        logs.take();
        EXPECT_EQ(task_ctx_init(c.flags), -1);
        EXPECT_EQ(types.events(), c.events);
        const auto records = logs.take();
        EXPECT_LOGGED(records, logs, c.message, 0, "task_type_init");
        EXPECT_LOGGED(records, logs, "[libovra]Ovra task type init failed.", 2, "task_ctx_init");
        // Nothing is left prepared: a later start can try again.
        int32_t result = 0;
        test_param p;
        EXPECT_EQ(task_add(test_code, &result, &p), -1);
    }
    // -1 matches no type, so every init succeeds again and the start after the failures goes
    // through.
    types.fail_init(-1);
    ASSERT_EQ(task_ctx_init(0x3f), 0);
}

} // namespace
