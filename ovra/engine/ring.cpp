// The task ring: four nodes between the submitting threads and the worker. Producers claim
// the tail under the context mutex, which ovra_proc_task holds anyway from its running
// check until its task is in the ring (so that a stop cannot tear the ring down between
// the two) and task_add takes for the same reason; the worker is the only consumer and
// moves the head. Every submission brings its own semaphore and the node points to it, so
// a caller wakes for its own task only, however late it begins to wait, and nothing the
// ring tears down is still waited on.
//
// Both indices are atomic: a producer publishes a filled node by storing the tail after
// it, the worker releases a node by storing the head after its task has finished. So the
// worker's test for emptiness (twice per task, once with the context mutex held) and its
// advance of the head take no lock, and a producer reads the head without one. ring_mutex
// and mutex are left to the teardown, which takes them inside the context mutex. Each lock
// costs some eighty instructions on the camera's CPU, where a load task's hand-off between
// two threads costs a few hundred: the ring takes none per task.
#include "ovra/engine/dispatch.h"
#include "ovra/engine/ring.h"
#include "ovra/log.h"

#include <ovra.h>

#include <array>
#include <atomic>
#include <pthread.h>

namespace ovra::engine {

namespace {

constexpr uint32_t node_count = 4;
constexpr int32_t no_task = 11;

struct task_node {
    int32_t type;
    completion *done; // the submission's, posted once when its task has finished
    int32_t *result;
    void *param;
};

struct task_ctx {
    std::array<task_node, node_count> nodes;
    std::atomic<uint16_t> read_idx;  // head; written by the worker only
    std::atomic<uint16_t> write_idx; // tail; written under the context mutex
    pthread_mutex_t mutex;
    pthread_mutex_t ring_mutex;
    std::atomic<uint8_t> inited;
};

task_ctx ctx{};

uint16_t next(uint16_t i)
{
    return static_cast<uint16_t>((i + 1) & (node_count - 1));
}

bool inited()
{
    return ctx.inited.load(std::memory_order_acquire) != 0;
}

void task_node_init(task_node &node)
{
    node = {};
    node.type = no_task;
}

// The completion of task_add and task_wait: one per thread, since a thread has one task
// outstanding at a time.
completion &this_thread_done()
{
    thread_local completion done;
    return done;
}

} // namespace

int32_t task_check(uint32_t type, void *param)
{
    const task_type &t = task_types()->types[type];
    if (t.check == nullptr || t.run == nullptr || t.check(param) != 0) {
        OVRA_LOG_AS("task_add", 0, "[libovra]invalid task param.");
        return -1;
    }
    return 0;
}

int32_t task_enqueue(uint32_t type, int32_t *result, void *param, completion *done)
{
    if (!inited())
        return enqueue_unprepared;
    const uint16_t write_idx = ctx.write_idx.load(std::memory_order_relaxed);
    // The worker stores the head only after it is done with the node.
    const uint16_t read_idx = ctx.read_idx.load(std::memory_order_acquire);
    if (next(write_idx) == read_idx)
        return enqueue_full;
    ctx.nodes[write_idx] = {static_cast<int32_t>(type), done, result, param};
    ctx.write_idx.store(next(write_idx), std::memory_order_release);
    return write_idx;
}

void log_refusal(int32_t refusal)
{
    if (refusal == enqueue_unprepared)
        OVRA_LOG_AS("task_add", 2, "[libovra]task ctx not inited.");
    else
        OVRA_LOG_AS("task_add", 0, "[libovra]task is full, add new task fail.");
}

uint32_t task_queued()
{
    if (!inited())
        return 0;
    return (ctx.write_idx.load(std::memory_order_acquire) -
            ctx.read_idx.load(std::memory_order_acquire)) &
           (node_count - 1);
}

bool ring_has_task()
{
    return ctx.read_idx.load(std::memory_order_relaxed) !=
           ctx.write_idx.load(std::memory_order_acquire);
}

int32_t run_head_task()
{
    // Only the worker moves the head; the test that found the task (its load of the tail)
    // has ordered the node's filling before this read.
    const uint16_t head = ctx.read_idx.load(std::memory_order_relaxed);
    const task_node node = ctx.nodes[head];
    const uint32_t code = static_cast<uint32_t>(node.type);
    const task_type *type = code < task_codes ? &task_types()->types[code] : nullptr;
    int32_t status = 0;
    if (type == nullptr || type->run == nullptr) {
        // Refused at submission, so it cannot be here; still complete it, so that its
        // submitter wakes and the ring goes on.
        OVRA_LOG_AS("task_process_one", 2, "[libovra]invalid task type, should not happen.");
        *node.result = -1;
        status = -1;
    } else {
        *node.result = type->run(node.param);
    }
    // Result first, then the post: the waiter reads its slot as soon as it wakes, and the
    // node is released only after its task has finished.
    node.done->post();
    ctx.read_idx.store(next(head), std::memory_order_release);
    return status;
}

} // namespace ovra::engine

using namespace ovra::engine;

extern "C" int32_t task_ctx_init(int32_t task_flags)
{
    if (inited()) {
        OVRA_LOG(0, "[libovra]task ctx already inited.");
        return 0;
    }
    ctx.read_idx.store(0, std::memory_order_relaxed);
    ctx.write_idx.store(0, std::memory_order_relaxed);
    for (auto &node : ctx.nodes)
        task_node_init(node);
    if (pthread_mutex_init(&ctx.mutex, nullptr) != 0) {
        OVRA_LOG(2, "[libovra]Ovra mutex init error.");
        return -1;
    }
    if (pthread_mutex_init(&ctx.ring_mutex, nullptr) != 0) {
        OVRA_LOG(2, "[libovra]Ovra ring mutex init error.");
        pthread_mutex_destroy(&ctx.mutex);
        return -1;
    }
    if (task_type_init(task_flags) != 0) {
        OVRA_LOG(2, "[libovra]Ovra task type init failed.");
        pthread_mutex_destroy(&ctx.ring_mutex);
        pthread_mutex_destroy(&ctx.mutex);
        return -1;
    }
    ctx.inited.store(1, std::memory_order_release);
    return 0;
}

extern "C" int32_t task_ctx_deinit(void)
{
    if (!inited())
        return 0;
    // No producer claims a node meanwhile: they hold the context mutex.
    pthread_mutex_lock(&g_ovra_ctx.mutex);
    pthread_mutex_lock(&ctx.ring_mutex);
    pthread_mutex_lock(&ctx.mutex);
    for (uint16_t head = ctx.read_idx.load(std::memory_order_relaxed);
         head != ctx.write_idx.load(std::memory_order_acquire); head = next(head)) {
        task_node &node = ctx.nodes[head];
        task_not_run(static_cast<uint32_t>(node.type), node.param);
        *node.result = -1;
        node.done->post();
        task_node_init(node);
        ctx.read_idx.store(next(head), std::memory_order_release);
    }
    // Still under the context mutex: a producer that comes later finds the ring closed.
    ctx.inited.store(0, std::memory_order_release);
    pthread_mutex_unlock(&ctx.mutex);
    pthread_mutex_unlock(&ctx.ring_mutex);
    pthread_mutex_unlock(&g_ovra_ctx.mutex);
    pthread_mutex_destroy(&ctx.mutex);
    pthread_mutex_destroy(&ctx.ring_mutex);
    task_type_deinit();
    return 0;
}

extern "C" int32_t task_is_empty(void)
{
    if (!inited())
        return 1;
    // The tail is stored after its node is filled: a node seen here is complete.
    const bool empty = ctx.read_idx.load(std::memory_order_relaxed) ==
                       ctx.write_idx.load(std::memory_order_acquire);
    return empty ? 1 : 0;
}

extern "C" int32_t task_add(uint32_t type, int32_t *result, void *param)
{
    if (type >= task_codes || result == nullptr || param == nullptr) {
        OVRA_LOG(2, "[libovra]invalid args.");
        return -1;
    }
    if (!inited()) {
        OVRA_LOG(2, "[libovra]task ctx not inited.");
        return -1;
    }
    if (task_check(type, param) != 0)
        return -1;
    // A record the check accepted that is then refused does not run: its counts say so.
    completion &done = this_thread_done();
    done.reset();
    pthread_mutex_lock(&g_ovra_ctx.mutex);
    const int32_t index = task_enqueue(type, result, param, &done);
    pthread_mutex_unlock(&g_ovra_ctx.mutex);
    if (index < 0) {
        log_refusal(index);
        task_not_run(type, param);
        return -1;
    }
    return index;
}

extern "C" int32_t task_wait(uint32_t index)
{
    if (index >= node_count) {
        OVRA_LOG(0, "[libovra]invalid task id.");
        return -1;
    }
    if (!inited()) {
        OVRA_LOG(2, "[libovra]task ctx not inited.");
        return -1;
    }
    this_thread_done().wait();
    return 0;
}

extern "C" int32_t task_process_one(void)
{
    if (!inited()) {
        OVRA_LOG(2, "[libovra]task ctx not inited.");
        return -1;
    }
    if (task_is_empty()) {
        OVRA_LOG(0, "[libovra]task is empty.");
        return 0;
    }
    return ovra::engine::run_head_task();
}
