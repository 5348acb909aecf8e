/*
 * Gives the engine tests a private model directory, FIFO watching, host model texts and checked
 * log records. A model_dir makes a temporary directory and points the registry's seam at it
 * through the file-wide current_dir, so whatever the tests write there is what the registry is
 * told to read. The JSON builders produce the text that install() puts in place. engine_logs
 * depends on bus_problem() having entered a private network namespace, and its take() hands over
 * records that has_record() and lacks_text() then search.
 */
#include "engine_support.h"

#include <kiro.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace engine_test {

namespace {

// The directory the registry sees while a model_dir exists.
std::string current_dir;

// The pointer refers to current_dir's own buffer, so it holds only until the next model_dir
// assigns that string.
const char *test_model_dir()
{
    return current_dir.c_str();
}

constexpr ovra::registry::model_dir_ops test_ops{test_model_dir};

// Indexed by network id; nullptr marks an id that has no file name here, for which model_name()
// gives an empty string.
constexpr const char *names[OVRA_NET_NUM] = {
    "mot.tflite_sgsimg.img",
    nullptr,
    nullptr,
    nullptr,
    "obj_detection.tflite_sgsimg.img",
    nullptr,
    nullptr,
    "fcls.tflite_sgsimg.img",
    "face_landmark.tflite_sgsimg.img",
    "fangle.tflite_sgsimg.img",
    "fas.tflite_sgsimg.img",
    "face_recognition.tflite_sgsimg.img",
};

// Given values pass through without being counted against count. Otherwise a count of 3 gives
// "0,0,0", and 0 gives an empty text.
std::string array_or_zeros(const std::string &values, uint32_t count)
{
    if (!values.empty())
        return values;
    std::string zeros;
    for (uint32_t i = 0; i < count; ++i)
        zeros += i == 0 ? "0" : ",0";
    return zeros;
}

} // namespace

const std::string &bus_problem()
{
    // A function-local static runs the attempt once per process; later calls return the stored
    // reason, empty on success.
    static const std::string why = [] {
        std::string reason;
        return support::enter_private_netns(&reason) ? std::string() : reason;
    }();
    return why;
}

std::string model_name(uint32_t id)
{
    return id < OVRA_NET_NUM && names[id] != nullptr ? names[id] : "";
}

model_dir::model_dir()
{
    // mkdtemp writes the final name into this buffer, so it must be a writable array.
    char templ[] = "/tmp/ovra_models_XXXXXX";
    const char *made = mkdtemp(templ);
    EXPECT_NE(made, nullptr) << "cannot make a model directory";
    // EXPECT_NE does not leave the constructor, so dir_ still needs a value.
    dir_ = made != nullptr ? made : "/nonexistent";
    current_dir = dir_;
    seam_ = std::make_unique<base::scoped_seam<ovra::registry::model_dir_ops>>(
        ovra::registry::model_dir(), test_ops);
}

model_dir::~model_dir()
{
    // The seam goes first, so that the registry is no longer directed here when the files
    // disappear.
    seam_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string model_dir::model(uint32_t id) const
{
    return dir_ + "/" + model_name(id);
}

void model_dir::write(const std::string &name, const std::string &text) const
{
    std::ofstream out(dir_ + "/" + name, std::ios::binary | std::ios::trunc);
    out << text;
    EXPECT_TRUE(out.good()) << "cannot write " << name;
}

void model_dir::remove(const std::string &name) const
{
    std::error_code ec;
    std::filesystem::remove(dir_ + "/" + name, ec);
}

void model_dir::fifo(const std::string &name) const
{
    // mkfifo fails on a name that already exists, such as a model written by install().
    remove(name);
    EXPECT_EQ(mkfifo((dir_ + "/" + name).c_str(), 0600), 0) << "cannot make the FIFO " << name;
}

fifo_watch::fifo_watch(std::vector<std::string> paths, std::chrono::milliseconds patience)
    : paths_(std::move(paths))
{
    thread_ = std::thread([this, patience] {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (!done_ && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Whoever is still blocked waits for a writer: one comes and goes, again and again,
        // until the test has stopped watching.
        while (!done_) {
            for (const auto &path : paths_) {
                // With O_NONBLOCK, opening a FIFO for writing fails unless a reader has it open or
                // is waiting to open it, so a valid descriptor means someone was there. A regular
                // file would open too, so the paths must be FIFOs.
                const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    // Set before the close, so that a reader released by the end of file already
                    // finds it true.
                    stepped_in_ = true;
                    close(fd);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

fifo_watch::~fifo_watch()
{
    done_ = true;
    thread_.join();
}

void model_dir::install(uint32_t id, const std::string &model, const std::string &check) const
{
    write(model_name(id), model);
    write(model_name(id) + "_check", check);
}

void model_dir::describe(uint32_t id, const std::string &desc, const std::string &check) const
{
    write(model_name(id) + ".dsc", desc);
    write(model_name(id) + ".dsc_check", check);
}

// extra lands directly before the closing brace, so it must begin with a comma to keep the JSON
// valid.
std::string host_model(uint32_t height, uint32_t width, const std::string &outputs,
                       const std::string &extra)
{
    std::ostringstream s;
    s << R"({"host_npu_model": 1, "variable_buffer_size": 4096, "input": [1, )" << height << ", "
      << width << R"(, 3], "outputs": )" << outputs << extra << "}";
    return s.str();
}

// For rows = 10 the empty defaults become 40 box values, 10 classes, 10 scores and a single count.
std::string detector_outputs(uint32_t rows, const std::string &boxes, const std::string &classes,
                             const std::string &scores, const std::string &count)
{
    std::ostringstream s;
    s << R"([{"shape": [1, )" << rows << R"(, 4], "values": [)" << array_or_zeros(boxes, rows * 4)
      << R"(]}, {"shape": [1, )" << rows << R"(], "values": [)" << array_or_zeros(classes, rows)
      << R"(]}, {"shape": [1, )" << rows << R"(], "values": [)" << array_or_zeros(scores, rows)
      << R"(]}, {"shape": [1], "values": [)" << array_or_zeros(count, 1) << "]}]";
    return s.str();
}

engine_logs::engine_logs()
{
    if (!bus_problem().empty())
        return;
    collector_ = std::make_unique<support::log_collector>();
    EXPECT_TRUE(collector_->ok()) << collector_->why();
    msg_set_debug_level(0);
}

engine_logs::~engine_logs() = default;

std::vector<support::log_entry> engine_logs::take()
{
    if (!ready())
        return {};
    // Records from one process arrive in the order they were sent: once the marker is in,
    // so is everything logged before it.
    const std::string marker = "[engine_test]sync " + std::to_string(++sync_);
    // The growing number keeps a marker from matching one of an earlier call.
    msg_debug(2, "engine_logs", 0, "%s", marker.c_str());
    const bool arrived = collector_->wait_for_text(marker).has_value();
    EXPECT_TRUE(arrived) << "the log collector did not receive " << marker;
    std::vector<support::log_entry> records;
    // Records behind the marker are left out and then dropped by clear(). If the marker never
    // came, the loop keeps whatever did arrive.
    for (auto &r : collector_->records()) {
        if (r.text == marker)
            break;
        records.push_back(std::move(r));
    }
    collector_->clear();
    return records;
}

namespace {

// Exact text, except that "%p" in expected stands for an address, which a test cannot know.
bool text_matches(const std::string &actual, const std::string &expected)
{
    const auto at = expected.find("%p");
    if (at == std::string::npos)
        return actual == expected;
    const std::string head = expected.substr(0, at), tail = expected.substr(at + 2);
    // The 3 is "0x" plus at least one character. For "at %p end" the minimum is 3 + 4 + 3 = 10:
    // "at 0x7f end" has 11 and matches, "at 0x end" has 9 and does not. Checking the size first
    // also keeps the subtraction for the tail from wrapping below zero.
    if (actual.size() < head.size() + tail.size() + 3 || actual.compare(0, head.size(), head) ||
        actual.compare(actual.size() - tail.size(), tail.size(), tail))
        return false;
    return actual.compare(head.size(), 2, "0x") == 0;
}

std::string listing(const std::vector<support::log_entry> &records)
{
    std::string s = "\nlogged:";
    for (const auto &r : records)
        s += "\n  " + std::to_string(r.level) + " " + r.func + ": " + r.text;
    return s;
}

} // namespace

::testing::AssertionResult has_record(const std::vector<support::log_entry> &records,
                                      const std::string &text, int level, const char *func)
{
    // A negative level accepts any level and is tested before the cast, which would turn it into a
    // huge unsigned number.
    for (const auto &r : records)
        if (text_matches(r.text, text) && (level < 0 || r.level == static_cast<uint32_t>(level)) &&
            (func == nullptr || r.func == func))
            return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "no record \"" << text << "\"" << (level >= 0 ? " at level " : "")
           << (level >= 0 ? std::to_string(level) : "") << (func ? " from " : "")
           << (func ? func : "") << listing(records);
}

::testing::AssertionResult lacks_text(const std::vector<support::log_entry> &records,
                                      const std::string &needle)
{
    // A plain substring search: "%p" has no special meaning here, and an empty list of records
    // succeeds.
    for (const auto &r : records)
        if (r.text.find(needle) != std::string::npos)
            return ::testing::AssertionFailure()
                   << "a record holds \"" << needle << "\"" << listing(records);
    return ::testing::AssertionSuccess();
}

} // namespace engine_test
