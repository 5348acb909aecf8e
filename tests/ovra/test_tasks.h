// Task types for the ring and engine tests, put in place of the build's dispatch table for
// a scope (only while the engine is stopped): the real load and unload types, a test type
// under code 3 whose run function the test controls, and init and deinit functions for the
// codes of the vision types (2, 4, 5) that record when they are called. Codes 2, 4 and 5
// stay refused: they have no check or run.
#ifndef TESTS_OVRA_TEST_TASKS_H
#define TESTS_OVRA_TEST_TASKS_H

#include "base/seam.h"
#include "ovra/engine/dispatch.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace engine_test {

constexpr uint32_t test_code = 3;

// A latch the test opens.
class gate {
public:
    void open();
    void wait();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// The record of the test type. run returns result, after waiting for hold when set; the
// check waits for check_hold when set.
struct test_param {
    int32_t result = 0;
    bool reject = false; // the check refuses the record
    gate *hold = nullptr;
    gate *check_hold = nullptr;
    std::atomic<int> checks{0}; // checks begun
    std::atomic<int> runs{0};
    std::atomic<int> not_run{0}; // times the engine told the record it got -1 without running
};

class test_task_types {
public:
    test_task_types();
    ~test_task_types();
    test_task_types(const test_task_types &) = delete;
    test_task_types &operator=(const test_task_types &) = delete;

    // "init 0", "deinit 5" ... in the order they happened (code 0 stands for the network
    // family, whose init and deinit are shared by codes 0 and 1).
    std::vector<std::string> events() const;
    void clear_events();
    // The init of this code fails (-1 for none).
    void fail_init(int code);
    // Number of runs of the test type that have begun.
    int runs_begun() const;

private:
    base::scoped_seam<ovra::engine::task_type_table> swap_;
};

} // namespace engine_test

#endif // TESTS_OVRA_TEST_TASKS_H
