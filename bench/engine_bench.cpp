// Round trips through the engine: ovra_proc_task with a load task of a model that is
// already loaded (the check files are read, the worker wakes, runs the task and wakes the
// caller), against the plain two-thread semaphore ping-pong that any hand-off between a
// caller and a worker thread costs at least.

#include <ovra.h>

#include <benchmark/benchmark.h>

#include <semaphore.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

// A model directory with one host model, for the whole run.
const std::string &model_dir()
{
    // Never destroyed: the exit handler that removes the directory still reads it.
    static const std::string &dir = *[] {
        char templ[] = "/tmp/ovra_bench_XXXXXX";
        const char *made = mkdtemp(templ);
        if (made == nullptr) {
            std::perror("engine_bench: model directory");
            std::exit(1);
        }
        const std::string d = made;
        const std::string model = d + "/obj_detection.tflite_sgsimg.img";
        std::ofstream(model) << R"({"host_npu_model": 1, "variable_buffer_size": 4096,
            "input": [1, 240, 426, 3], "outputs": [{"shape": [1, 10, 4]}, {"shape": [1, 10]},
            {"shape": [1, 10]}, {"shape": [1]}]})";
        std::ofstream(model + "_check") << "1";
        std::ofstream(model + ".dsc") << R"({"input_width": 426, "input_height": 240})";
        std::ofstream(model + ".dsc_check") << "1";
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(model_dir(), ec);
        });
        return new std::string(d);
    }();
    return dir;
}

// The caller sleeps while the worker runs, so its CPU time says little: rates are taken
// over the wall-clock time of the timing loop.
class wall_clock {
public:
    void report(benchmark::State &state) const
    {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        if (seconds > 0)
            state.counters["items_per_second"] =
                benchmark::Counter(static_cast<double>(state.iterations()) / seconds);
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

void load_task_ours(benchmark::State &state)
{
    setenv("OVRA_PLUGIN_DIR", model_dir().c_str(), 1);
    if (ovra_ctx_init(OVRA_TASK_FLAG_LOAD) != 0) {
        state.SkipWithError("the engine does not start");
        return;
    }
    ovra_net_param param{OVRA_NET_OBJ_DETECTION, 0, 0};
    if (ovra_proc_task(OVRA_TASK_LOAD, &param) != 0 || param.width != 426) {
        state.SkipWithError("the model does not load");
        ovra_ctx_deinit();
        return;
    }
    {
        const wall_clock clock;
        for (auto _ : state) {
            const int32_t result = ovra_proc_task(OVRA_TASK_LOAD, &param);
            benchmark::DoNotOptimize(result);
        }
        clock.report(state);
    }
    ovra_ctx_deinit();
}

void load_task_ref_sem_pingpong(benchmark::State &state)
{
    sem_t ping, pong;
    sem_init(&ping, 0, 0);
    sem_init(&pong, 0, 0);
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        for (;;) {
            sem_wait(&ping);
            if (stop)
                return;
            sem_post(&pong);
        }
    });
    {
        const wall_clock clock;
        for (auto _ : state) {
            sem_post(&ping);
            sem_wait(&pong);
        }
        clock.report(state);
    }
    stop = true;
    sem_post(&ping);
    peer.join();
    sem_destroy(&ping);
    sem_destroy(&pong);
}

} // namespace

BENCHMARK(load_task_ours)->Name("load_task_round_trip/ours");
BENCHMARK(load_task_ref_sem_pingpong)->Name("load_task_round_trip/ref_sem_pingpong");

BENCHMARK_MAIN();
