// The engine context and its entry points: one worker thread per process owns the model
// registry and the task ring and runs every task; submitters block until their own task
// has run.
//
// The worker sleeps on a count of wake-ups of the engine's own, which every submission and
// the stop post once: a counted wake-up cannot be lost however it meets the worker's test
// of the ring, so the worker tests the ring and exit without the context mutex (exit is
// atomic) and takes no lock per task. On the camera's CPU a condition variable's wait and
// signal, with the mutex taken around them, cost more than the rest of a load task's
// hand-off together (completion.h says why the count is a futex word, not a semaphore).
//
// A submitter reaches no cancellation point from the moment it holds the context mutex
// until its task has completed (the ring points at its frame meanwhile): refusals are
// logged after the mutex is let go, and the wait for the completion is none.
#include "base/lock.h"
#include "ovra/engine/dispatch.h"
#include "ovra/engine/engine_sys.h"
#include "ovra/engine/ring.h"
#include "ovra/log.h"

#include <ovra.h>

#include <atomic>
#include <sys/prctl.h>
#include <unistd.h>

extern "C" {
ovra_ctx g_ovra_ctx = {{}, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0, 0, 0, 0};
}

namespace ovra::engine {

namespace {

// The worker writes state without the mutex while ovra_ctx_init polls it.
std::atomic_ref<uint8_t> state()
{
    return std::atomic_ref<uint8_t>(g_ovra_ctx.state);
}

// Written under the mutex, read by the worker without it.
std::atomic_ref<uint8_t> exit_flag()
{
    return std::atomic_ref<uint8_t>(g_ovra_ctx.exit);
}

// The worker's wake-ups. Posted under the mutex.
wake_count worker_wake;

void set_state(uint8_t s)
{
    state().store(s, std::memory_order_release);
}

constexpr useconds_t start_poll_us = 30000;

int real_thread_create(pthread_t *thread, void *(*start)(void *))
{
    return pthread_create(thread, nullptr, start, nullptr);
}

constexpr engine_sys_ops real{real_thread_create};

void *ovra_process(void *)
{
    prctl(PR_SET_NAME, "ovra_thread", 0, 0, 0);
    // The worker ends only when ovra_ctx_deinit asks it to, through exit: cancelled
    // (g_ovra_ctx.thread is the application's to see), it would leave every submitter waiting
    // for a task that never runs. Its cancellation is off, and asynchronous (which off means
    // nothing), so that each cancellation point it passes
    // (the reads of check files at every load, the wait for tasks) need not switch the
    // cancellation type around its system call.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    if (network_ctx_init() != 0) {
        OVRA_LOG(2, "[libovra]network ctx init failed.");
        set_state(OVRA_THREAD_STOPPED);
        return nullptr;
    }
    // Written before this thread was created.
    if (task_ctx_init(g_ovra_ctx.task_flags) != 0) {
        OVRA_LOG(0, "[libovra]task ctx init failed.");
        network_ctx_deinit();
        set_state(OVRA_THREAD_STOPPED);
        return nullptr;
    }
    set_state(OVRA_THREAD_RUNNING);

    for (;;) {
        // Read first: a task added, or the stop asked, after the tests below is a post the
        // wait then sees.
        const uint32_t seen = worker_wake.seen();
        if (exit_flag().load(std::memory_order_acquire) != 0)
            break;
        if (!ring_has_task()) {
            worker_wake.wait(seen);
            continue;
        }
        run_head_task();
    }

    set_state(OVRA_THREAD_EXITING);
    task_ctx_deinit();
    network_ctx_deinit();
    set_state(OVRA_THREAD_STOPPED);
    return nullptr;
}

} // namespace

base::seam<engine_sys_ops> &engine_sys()
{
    static base::seam<engine_sys_ops> seam(real);
    return seam;
}

} // namespace ovra::engine

using namespace ovra::engine;

extern "C" int32_t ovra_ctx_init(int32_t task_flags)
{
    // The start-up wait sleeps with the mutex held: it must not be cancelled there.
    base::no_cancel_lock lock(g_ovra_ctx.mutex);
    if (g_ovra_ctx.inited) {
        OVRA_LOG(0, "[libovra]ovra ctx already inited.");
        return 0;
    }
    exit_flag().store(0, std::memory_order_relaxed);
    set_state(OVRA_THREAD_STARTING);
    g_ovra_ctx.task_flags = task_flags;
    if (engine_sys()->thread_create(&g_ovra_ctx.thread, ovra_process) != 0) {
        set_state(OVRA_THREAD_STOPPED);
        OVRA_LOG(0, "[libovra]create ovra process thread failed.");
        return -1;
    }
    while (state().load(std::memory_order_acquire) == OVRA_THREAD_STARTING)
        usleep(start_poll_us);
    g_ovra_ctx.inited = 1;
    return 0;
}

extern "C" int32_t ovra_ctx_deinit(void)
{
    base::no_cancel no_cancel;
    pthread_mutex_lock(&g_ovra_ctx.mutex);
    if (!g_ovra_ctx.inited) {
        OVRA_LOG(0, "[libovra]ovra ctx not inited.");
        return pthread_mutex_unlock(&g_ovra_ctx.mutex);
    }
    if (exit_flag().load(std::memory_order_relaxed) != 0) {
        // Another ovra_ctx_deinit has claimed the join and is stopping the worker.
        return pthread_mutex_unlock(&g_ovra_ctx.mutex);
    }
    exit_flag().store(1, std::memory_order_release);
    worker_wake.post();
    pthread_mutex_unlock(&g_ovra_ctx.mutex);
    pthread_join(g_ovra_ctx.thread, nullptr);

    pthread_mutex_lock(&g_ovra_ctx.mutex);
    set_state(OVRA_THREAD_STOPPED);
    g_ovra_ctx.inited = 0;
    return pthread_mutex_unlock(&g_ovra_ctx.mutex);
}

extern "C" int32_t ovra_proc_task(uint32_t type, void *param)
{
    int32_t result = -1;
    if (type >= task_codes || param == nullptr) {
        OVRA_LOG(2, "[libovra]invalid task type/param.");
        return -1;
    }
    // The check only reads the record: it runs before any lock is taken. A record it refuses
    // is left as it is (it may not even be of the type's kind); one it accepts that is then
    // refused does not run, and its counts say it has no results.
    if (task_check(type, param) != 0) {
        OVRA_LOG(2, "[libovra]add ovra task faild.");
        return -1;
    }
    // This frame's completion; the ring points at it until the worker (or the teardown) has
    // posted it.
    completion done;
    pthread_mutex_lock(&g_ovra_ctx.mutex);
    if (!g_ovra_ctx.inited || exit_flag().load(std::memory_order_relaxed) != 0 ||
        state().load(std::memory_order_acquire) != OVRA_THREAD_RUNNING) {
        pthread_mutex_unlock(&g_ovra_ctx.mutex);
        OVRA_LOG(2, "[libovra]ovra thread not running.");
        task_not_run(type, param);
        return -1;
    }
    // Queued under the context mutex: a stop cannot tear the ring down between the running
    // test and the task entering the ring.
    const int32_t index = task_enqueue(type, &result, param, &done);
    if (index < 0) {
        pthread_mutex_unlock(&g_ovra_ctx.mutex);
        log_refusal(index);
        OVRA_LOG(2, "[libovra]add ovra task faild.");
        task_not_run(type, param);
        return -1;
    }
    // The worker either sees the task when it tests the ring or wakes for this post.
    worker_wake.post();
    pthread_mutex_unlock(&g_ovra_ctx.mutex);
    done.wait();
    return result;
}
