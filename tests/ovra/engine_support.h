// What the engine tests share: a model directory of their own with host model files (the
// model descriptions that the host NPU emulator and the stand-in SDK of device builds both
// read), and the engine's log records caught by a real log collector on the bus.
//
// Every program that includes this runs in a private network namespace of its own, entered
// before main (so before any thread), where endpoint 5000 meets nothing else on the
// machine. Where no namespace can be made (not root, qemu-user) there is no bus: the tests
// still check every result, and only the checks of log records are left out (logs.ready()
// says which case holds).
#ifndef TESTS_OVRA_ENGINE_SUPPORT_H
#define TESTS_OVRA_ENGINE_SUPPORT_H

#include "base/seam.h"
#include "ovra/registry/model_dir.h"
#include "support/log_collector.h"
#include "support/netns.h"

#include <ovra.h>
#include "test_npu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace engine_test {

const std::string &bus_problem();

// Enters the namespace while the program is still single-threaded.
inline const bool entered_early = bus_problem().empty();

// A temporary model directory that the registry reads for the object's lifetime. At most
// one exists at a time.
class model_dir {
public:
    model_dir();
    ~model_dir();
    model_dir(const model_dir &) = delete;
    model_dir &operator=(const model_dir &) = delete;

    const std::string &path() const { return dir_; }
    // The model file of a network id (its name under this directory).
    std::string model(uint32_t id) const;

    // Writes (or replaces) a file of the directory, named relative to it.
    void write(const std::string &name, const std::string &text) const;
    void remove(const std::string &name) const;
    // Puts a FIFO in the place of a file of the directory.
    void fifo(const std::string &name) const;

    // The model file of id holding model, with its "_check" file holding check.
    void install(uint32_t id, const std::string &model, const std::string &check = "1") const;
    // The description of id's model and its ".dsc_check" holding check.
    void describe(uint32_t id, const std::string &desc, const std::string &check = "1") const;

private:
    std::string dir_;
    std::unique_ptr<base::scoped_seam<ovra::registry::model_dir_ops>> seam_;
};

// Frees whoever still waits on the FIFOs given once a time has passed: it opens each for
// writing and closes it again, which ends a blocked open or read. A test of code that must
// never block on a FIFO runs that code while one watches, and checks afterwards that the
// watch never had to step in, so that a fault fails the test instead of hanging it.
class fifo_watch {
public:
    fifo_watch(std::vector<std::string> paths, std::chrono::milliseconds patience);
    // Stops watching; waits for a freeing still under way.
    ~fifo_watch();
    fifo_watch(const fifo_watch &) = delete;
    fifo_watch &operator=(const fifo_watch &) = delete;

    // True once the watch had to free someone.
    bool stepped_in() const { return stepped_in_; }

private:
    std::vector<std::string> paths_;
    std::atomic<bool> done_{false};
    std::atomic<bool> stepped_in_{false};
    std::thread thread_;
};

// The basename of a network's model file.
std::string model_name(uint32_t id);

// A host model with a (1, height, width, 3) input and the given outputs, a JSON array of
// {"shape": [...], "values": [...]} objects; extra keys are appended as given.
std::string host_model(uint32_t height, uint32_t width, const std::string &outputs,
                       const std::string &extra = "");

// A detector's four outputs (boxes of rows entries, classes, scores, count); values left
// empty give zeros.
std::string detector_outputs(uint32_t rows, const std::string &boxes = "",
                             const std::string &classes = "", const std::string &scores = "",
                             const std::string &count = "");

// The engine's log records, as the log collector of this process receives them (all levels).
class engine_logs {
public:
    engine_logs();
    ~engine_logs();

    // True when the bus exists here and the records are checked.
    bool ready() const { return collector_ != nullptr && collector_->ok(); }
    // Every record logged before this call, oldest first; they are forgotten.
    std::vector<support::log_entry> take();

private:
    std::unique_ptr<support::log_collector> collector_;
    int sync_ = 0;
};

// The first record whose text is exactly text ("%p" in text stands for any address) (and, when
// given, whose level and function name match), or failure listing what was logged.
::testing::AssertionResult has_record(const std::vector<support::log_entry> &records,
                                      const std::string &text, int level = -1,
                                      const char *func = nullptr);
// No record's text contains needle.
::testing::AssertionResult lacks_text(const std::vector<support::log_entry> &records,
                                      const std::string &needle);

} // namespace engine_test

// Checks a record among those taken from logs, where the bus exists.
#define EXPECT_LOGGED(records, logs, ...)                                                          \
    do {                                                                                           \
        if ((logs).ready()) {                                                                      \
            EXPECT_TRUE(engine_test::has_record((records), __VA_ARGS__));                          \
        }                                                                                          \
    } while (0)

#define EXPECT_NOT_LOGGED(records, logs, needle)                                                   \
    do {                                                                                           \
        if ((logs).ready()) {                                                                      \
            EXPECT_TRUE(engine_test::lacks_text((records), (needle)));                             \
        }                                                                                          \
    } while (0)

#endif // TESTS_OVRA_ENGINE_SUPPORT_H
