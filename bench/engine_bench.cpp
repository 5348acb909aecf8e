// Round trips through the engine: ovra_proc_task with a load task of a model that is
// already loaded (the check files are read, the worker wakes, runs the task and wakes the
// caller), against the bound that any hand-off between a caller and a worker thread costs:
// a plain two-thread semaphore ping-pong, which does no task and whose output is not
// compared.
#include "bench/harness/bench.h"

#include <ovra.h>

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

// A model directory with one host model, and the engine started on it with that model
// loaded.
class engine_fixture {
public:
    engine_fixture()
    {
        char templ[] = "/tmp/ovra_bench_XXXXXX";
        if (mkdtemp(templ) == nullptr)
            bench::fail("cannot make the model directory");
        dir_ = templ;
        const std::string model = dir_ + "/obj_detection.tflite_sgsimg.img";
        std::ofstream(model) << R"({"host_npu_model": 1, "variable_buffer_size": 4096,
            "input": [1, 240, 426, 3], "outputs": [{"shape": [1, 10, 4]}, {"shape": [1, 10]},
            {"shape": [1, 10]}, {"shape": [1]}]})";
        std::ofstream(model + "_check") << "1";
        std::ofstream(model + ".dsc") << R"({"input_width": 426, "input_height": 240})";
        std::ofstream(model + ".dsc_check") << "1";
        setenv("OVRA_PLUGIN_DIR", dir_.c_str(), 1);
        if (ovra_ctx_init(OVRA_TASK_FLAG_LOAD) != 0)
            bench::fail("the engine does not start");
        started_ = true;
        if (ovra_proc_task(OVRA_TASK_LOAD, &result_.param) != 0 || result_.param.width != 426)
            bench::fail("the model does not load");
    }
    ~engine_fixture()
    {
        if (started_)
            ovra_ctx_deinit();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    engine_fixture(const engine_fixture &) = delete;
    engine_fixture &operator=(const engine_fixture &) = delete;

    std::string_view load_again()
    {
        result_.rc = ovra_proc_task(OVRA_TASK_LOAD, &result_.param);
        return bench::bytes_of(result_);
    }

private:
    struct task_result {
        std::int32_t rc = 0;
        ovra_net_param param{OVRA_NET_OBJ_DETECTION, 0, 0};
    };

    std::string dir_;
    bool started_ = false;
    task_result result_;
};

class sem_ping_pong {
public:
    sem_ping_pong()
    {
        sem_init(&ping_, 0, 0);
        sem_init(&pong_, 0, 0);
        peer_ = std::thread([this] {
            for (;;) {
                sem_wait(&ping_);
                if (stop_)
                    return;
                sem_post(&pong_);
            }
        });
    }
    ~sem_ping_pong()
    {
        stop_ = true;
        sem_post(&ping_);
        peer_.join();
        sem_destroy(&ping_);
        sem_destroy(&pong_);
    }
    sem_ping_pong(const sem_ping_pong &) = delete;
    sem_ping_pong &operator=(const sem_ping_pong &) = delete;

    std::string_view run()
    {
        sem_post(&ping_);
        sem_wait(&pong_);
        ++trips_;
        return bench::bytes_of(trips_);
    }

private:
    sem_t ping_, pong_;
    std::atomic<bool> stop_{false};
    std::thread peer_;
    std::uint32_t trips_ = 0;
};

} // namespace

void bench::register_cases()
{
    auto engine = std::make_shared<bench::lazy<engine_fixture>>(
        [] { return std::make_unique<engine_fixture>(); });
    auto sems = std::make_shared<bench::lazy<sem_ping_pong>>(
        [] { return std::make_unique<sem_ping_pong>(); });
    bench::bench_case c;
    c.name = "load_task_round_trip";
    c.counted_in = bench::unit::item;
    c.units = 1;
    c.threaded = true;
    c.note = "ovra_proc_task(OVRA_TASK_LOAD) of the object detection model, already loaded, on "
             "the host NPU emulator; output: the task's result and the model's input size; "
             "reference: the bound of a semaphore ping-pong with a second thread; items are "
             "round trips";
    c.sides.push_back({"ours", [engine] { return engine->get().load_again(); }});
    bench::side bound{"ref_sem_pingpong", [sems] { return sems->get().run(); }};
    bound.bound = true;
    c.sides.push_back(std::move(bound));
    bench::add(std::move(c));
}
