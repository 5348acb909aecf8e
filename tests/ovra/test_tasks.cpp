#include "test_tasks.h"

#include <ovra.h>

namespace engine_test {

namespace {

std::mutex events_mutex;
std::vector<std::string> recorded;
std::atomic<int> failing_init{-1};
std::atomic<int> begun{0};

void record(const std::string &e)
{
    std::lock_guard lock(events_mutex);
    recorded.push_back(e);
}

template <int Code> int32_t init()
{
    // Recorded before the outcome is chosen, so a failing init also shows in events().
    record("init " + std::to_string(Code));
    return failing_init.load() == Code ? -1 : 0;
}

template <int Code> void deinit()
{
    record("deinit " + std::to_string(Code));
}

int32_t test_check(void *p)
{
    auto *param = static_cast<test_param *>(p);
    // Counted before the wait, so a test can see that a check has begun while the gate still holds
    // it.
    param->checks++;
    if (param->check_hold != nullptr)
        param->check_hold->wait();
    return param->reject ? -1 : 0;
}

int32_t test_run(void *p)
{
    auto *param = static_cast<test_param *>(p);
    begun++;
    param->runs++;
    if (param->hold != nullptr)
        param->hold->wait();
    return param->result;
}

void test_not_run(void *p)
{
    static_cast<test_param *>(p)->not_run++;
}

ovra::engine::task_type_table make_table()
{
    ovra::engine::task_type_table t = ovra::engine::task_types().get();
    t.types[OVRA_TASK_LOAD].init = init<0>;
    t.types[OVRA_TASK_LOAD].deinit = deinit<0>;
    t.types[OVRA_TASK_UNLOAD].init = init<0>;
    t.types[OVRA_TASK_UNLOAD].deinit = deinit<0>;
    t.types[OVRA_TASK_OD] = {nullptr, nullptr, init<2>, deinit<2>, nullptr};
    t.types[OVRA_TASK_FLM] = {nullptr, nullptr, init<4>, deinit<4>, nullptr};
    t.types[OVRA_TASK_FR] = {nullptr, nullptr, init<5>, deinit<5>, nullptr};
    t.types[test_code] = {test_check, test_run, nullptr, nullptr, test_not_run};
    return t;
}

const ovra::engine::task_type_table &table()
{
    // Built on the first call, before swap_ replaces anything, and reused by later instances.
    static const ovra::engine::task_type_table t = make_table();
    return t;
}

} // namespace

void gate::open()
{
    {
        // Setting the flag under the mutex keeps a waiter from missing the notify between testing
        // open_ and sleeping.
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    cv_.notify_all();
}

void gate::wait()
{
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return open_; });
}

test_task_types::test_task_types() : swap_(ovra::engine::task_types(), table())
{
    clear_events();
    failing_init = -1;
    begun = 0;
}

test_task_types::~test_task_types()
{
    failing_init = -1;
}

std::vector<std::string> test_task_types::events() const
{
    std::lock_guard lock(events_mutex);
    return recorded;
}

void test_task_types::clear_events()
{
    std::lock_guard lock(events_mutex);
    recorded.clear();
}

void test_task_types::fail_init(int code)
{
    failing_init = code;
}

int test_task_types::runs_begun() const
{
    return begun.load();
}

} // namespace engine_test
