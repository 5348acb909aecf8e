// Which networks have a model file, where it lies, and the rules of the check files, over
// a real model directory.
#include "engine_support.h"

#include "base/seam.h"
#include "ovra/registry/model_dir.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

using engine_test::engine_logs;
using engine_test::fifo_watch;
using engine_test::model_dir;
using namespace std::chrono_literals;

// Network ids are turned into model paths, and the small text files beside a model then decide
// whether network_check accepts it. The path tests set the directory through OVRA_PLUGIN_DIR or by
// swapping the model_dir table; the check tests write files into a model_dir object and call
// network_check on them. Results are judged by return value and by log records, so leftover
// records are drained with logs.take() where set-up could have added some. Environment, table and
// log capture are shared by the process, so their changes are kept within a test.
TEST(ModelPath, NamesTheFilesOfTheDefaultDirectory)
{
    // The real setting: the environment variable, else the camera's directory.
    unsetenv("OVRA_PLUGIN_DIR");
    // Indexed by network id: fcls, for instance, stands at position 7. Entries not listed are null
    // by aggregate initialization, so any ids past 11 are expected to have no path.
    const char *const expected[OVRA_NET_NUM] = {
        "/overlay/plugins/mot.tflite_sgsimg.img",
        nullptr,
        nullptr,
        nullptr,
        "/overlay/plugins/obj_detection.tflite_sgsimg.img",
        nullptr,
        nullptr,
        "/overlay/plugins/fcls.tflite_sgsimg.img",
        "/overlay/plugins/face_landmark.tflite_sgsimg.img",
        "/overlay/plugins/fangle.tflite_sgsimg.img",
        "/overlay/plugins/fas.tflite_sgsimg.img",
        "/overlay/plugins/face_recognition.tflite_sgsimg.img",
    };
    for (uint32_t id = 0; id < OVRA_NET_NUM; ++id) {
        const char *path = hw_network_model_path(id);
        if (expected[id] == nullptr)
            EXPECT_EQ(path, nullptr) << "id " << id;
        else
            EXPECT_STREQ(path, expected[id]) << "id " << id;
    }
    // Ids outside the table must give null as well, instead of being used as an index.
    EXPECT_EQ(hw_network_model_path(19), nullptr);
    EXPECT_EQ(hw_network_model_path(UINT32_MAX), nullptr);

    // The last argument 1 replaces an existing value. The path must follow the change within the
    // same process, so the directory cannot be remembered from the calls above.
    setenv("OVRA_PLUGIN_DIR", "/srv/models", 1);
    EXPECT_STREQ(hw_network_model_path(OVRA_NET_FAS), "/srv/models/fas.tflite_sgsimg.img");
    // A variable that is set but empty counts as not set; otherwise the path would start at the
    // root directory.
    setenv("OVRA_PLUGIN_DIR", "", 1);
    EXPECT_STREQ(hw_network_model_path(OVRA_NET_FAS), "/overlay/plugins/fas.tflite_sgsimg.img");
    unsetenv("OVRA_PLUGIN_DIR");
}

TEST(ModelPath, IsRefusedRatherThanCutWhenTheDirectoryIsTooLong)
{
    // "/face_recognition.tflite_sgsimg.img.dsc_check" is 45 characters: a directory of 82
    // still fits 127, one of 83 does not.
    static std::string dir;
    // The lambda captures nothing; it can name dir because dir is static. Later changes to dir are
    // therefore seen by the next lookup without another swap.
    const ovra::registry::model_dir_ops ops{[] { return dir.c_str(); }};
    base::scoped_seam swap(ovra::registry::model_dir(), ops);
    // The slash and 81 letters make 82 characters.
    dir = "/" + std::string(81, 'd');
    const char *path = hw_network_model_path(OVRA_NET_FACE_RECOGNITION);
    ASSERT_NE(path, nullptr);
    // The path itself has 82 + 35 = 117 characters. The 10 added are ".dsc_check", the longest
    // suffix, so the limit applies to the longest file name derived from the path and not to the
    // path alone.
    EXPECT_EQ(std::string(path).size() + 10, 127u);
    // Now 83 + 45 = 128, one too many, although the bare model path would need only 118.
    dir += "d";
    EXPECT_EQ(hw_network_model_path(OVRA_NET_FACE_RECOGNITION), nullptr);
    // A shorter name still fits.
    EXPECT_NE(hw_network_model_path(OVRA_NET_MOT), nullptr);

    engine_logs logs;
    // The same refusal reaches network_check, which reports the missing path before it looks at
    // any file.
    EXPECT_EQ(network_check(OVRA_NET_FACE_RECOGNITION), -1);
    const auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]Get network 11 path failed.", 2, "network_check");
}

// One case of the check-file rules for network 7; nullopt means the file is absent.
struct check_case {
    const char *name;
    // Text of the model's "_check" file; an empty string is a file that exists with nothing in it,
    // unlike nullopt.
    std::optional<std::string> model_check;
    std::optional<std::string> desc;
    std::optional<std::string> desc_check;
    int32_t result;
    // Null when the case expects no particular message; only the return value is then compared.
    const char *message; // with "<M>" for the model path, "<C>" for the check file's
    int level;
};

const check_case check_cases[] = {
    {"passing check, no description", "1", std::nullopt, std::nullopt, 0,
     "[libovra]Model 7 desc not exist.", 0},
    {"check with spaces and newline", " 1\n", std::nullopt, std::nullopt, 0,
     "[libovra]Model 7 desc not exist.", 0},
    {"check after much whitespace", std::string(40, ' ') + "\n\t 1\n", std::nullopt, std::nullopt,
     0, "[libovra]Model 7 desc not exist.", 0},
    {"any nonzero value passes", "-3", std::nullopt, std::nullopt, 0,
     "[libovra]Model 7 desc not exist.", 0},
    {"a plus sign, a tab and a value beyond a long", "\t+99999999999999999999", std::nullopt,
     std::nullopt, 0, "[libovra]Model 7 desc not exist.", 0},
    {"check holds 0", "0", std::nullopt, std::nullopt, -1, "[libovra]Model <M> check failed.", 2},
    {"zeros with a sign, then more text", "-00x5", std::nullopt, std::nullopt, -1,
     "[libovra]Model <M> check failed.", 2},
    {"a sign without digits", "- 1", std::nullopt, std::nullopt, -1,
     "[libovra]Read model 7 check result from %p failed.", 2},
    {"check is not a number", "yes", std::nullopt, std::nullopt, -1,
     "[libovra]Read model 7 check result from %p failed.", 2},
    {"check is empty", "", std::nullopt, std::nullopt, -1,
     "[libovra]Read model 7 check result from %p failed.", 2},
    {"check file missing", std::nullopt, std::nullopt, std::nullopt, -1,
     "[libovra]Open model 7 check file <C> failed.", 2},
    {"description without its check", "1", "{}", std::nullopt, -1,
     "[libovra]Model 7 desc or check file not exist.", 2},
    {"description check without description", "1", std::nullopt, "1", -1,
     "[libovra]Model 7 desc or check file not exist.", 2},
    {"description check holds 1", "1", "{}", "1", 0, nullptr, 0},
    {"description check holds 0", "1", "{}", "0", -1, "[libovra]Model <M> desc check failed.", 2},
    {"description check is not a number", "1", "{}", "x1", -1,
     "[libovra]Read model 7 desc check result from %p failed.", 2},
    {"failing model check hides the description", "0", "{}", std::nullopt, -1,
     "[libovra]Model <M> check failed.", 2},
};

std::string expand(std::string text, const std::string &model)
{
    // The model path goes in first, then the path with "_check" appended, so "file <C> failed."
    // becomes the full check file name.
    for (const auto &[key, value] :
         {std::pair<std::string, std::string>{"<M>", model}, {"<C>", model + "_check"}}) {
        // Only the first occurrence of a key is replaced, which is enough as no message holds one
        // twice.
        const auto at = text.find(key);
        if (at != std::string::npos)
            text.replace(at, key.size(), value);
    }
    return text;
}

TEST(NetworkCheck, FollowsTheCheckFileRules)
{
    engine_logs logs;
    for (const auto &c : check_cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case: "check file missing" relies on not finding the check file
        // written by the case before it.
        model_dir dir;
        const std::string name = engine_test::model_name(OVRA_NET_FCLS);
        // The content is no real model, yet cases pass with it: the rules look at the check files,
        // not at the model's format.
        dir.write(name, "model");
        if (c.model_check)
            dir.write(name + "_check", *c.model_check);
        if (c.desc)
            dir.write(name + ".dsc", *c.desc);
        if (c.desc_check)
            dir.write(name + ".dsc_check", *c.desc_check);
        logs.take();
        EXPECT_EQ(network_check(OVRA_NET_FCLS), c.result);
        const auto records = logs.take();
        if (c.message != nullptr)
            EXPECT_LOGGED(records, logs, expand(c.message, dir.model(OVRA_NET_FCLS)), c.level,
                          "network_check");
    }
}

TEST(NetworkCheck, RefusesIdsWithoutModelFile)
{
    model_dir dir;
    engine_logs logs;
    // Id 3 is in range but has no file, so it fails at the path lookup; 19 is refused earlier, by
    // the range check, with a different message.
    EXPECT_EQ(network_check(3), -1);
    EXPECT_EQ(network_check(19), -1);
    EXPECT_EQ(network_check(UINT32_MAX), -1);
    const auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]Get network 3 path failed.", 2, "network_check");
    EXPECT_LOGGED(records, logs, "[libovra]Invalid net id 19.", 2, "network_check");
}

TEST(NetworkCheck, ReadsTheCheckFilesAtEveryCall)
{
    model_dir dir;
    dir.install(OVRA_NET_FANGLE, "model", "1");
    EXPECT_EQ(network_check(OVRA_NET_FANGLE), 0);
    dir.write(engine_test::model_name(OVRA_NET_FANGLE) + "_check", "0");
    EXPECT_EQ(network_check(OVRA_NET_FANGLE), -1);
    // The model check is made to pass again so that the last failure can come only from the
    // description check.
    dir.write(engine_test::model_name(OVRA_NET_FANGLE) + "_check", "1");
    dir.describe(OVRA_NET_FANGLE, "{}", "0");
    EXPECT_EQ(network_check(OVRA_NET_FANGLE), -1);
}

// A FIFO (or a directory) in the place of a file of the model directory is no file the
// engine reads: it is refused at once, never waited on. A watch frees whatever still waits
// on the FIFO after two seconds, so that a fault fails the test instead of hanging it.
struct not_regular_case {
    const char *what;
    const char *fifo;    // the FIFO's name after the model's ("" is the model file itself)
    bool directory;      // a directory there instead of a FIFO
    int32_t check, load; // network_check and, when the check passes, network_load
    int32_t start;       // network_ctx_init
    const char *message; // logged, with "<M>" for the model path, "<C>" for its check file
};

const not_regular_case not_regular_cases[] = {
    {"check file", "_check", false, -1, -1, 0, "[libovra]Open model 7 check file <C> failed."},
    {"check file a directory", "_check", true, -1, -1, 0,
     "[libovra]Open model 7 check file <C> failed."},
    {"description check file", ".dsc_check", false, -1, -1, 0,
     "[libovra]Open model 7 desc check file <M>.dsc_check failed."},
    {"description", ".dsc", false, 0, 0, 0, "[libovra]Load desc json from file <M>.dsc failed."},
    {"host model", "", false, 0, -1, -1, "[libovra]Get <M> info failed!"},
};

TEST(ModelFiles, ThatAreNotRegularAreRefusedWithoutWaiting)
{
    engine_logs logs;
    for (const auto &c : not_regular_cases) {
        SCOPED_TRACE(c.what);
        model_dir dir;
        const std::string name = engine_test::model_name(OVRA_NET_FCLS);
        const bool start_reads_it = c.start != 0;
        // Network 7 is read at the start only when the watched file is its model itself;
        // otherwise it is installed after the start.
        dir.install(OVRA_NET_OBJ_DETECTION,
                    engine_test::host_model(8, 8, R"([{"shape": [1, 2]}])"));
        auto place = [&] {
            dir.install(OVRA_NET_FCLS, engine_test::host_model(8, 8, R"([{"shape": [1, 2]}])"));
            dir.describe(OVRA_NET_FCLS, R"({"input_width": 8, "input_height": 8})");
            const std::string path = dir.path() + "/" + name + c.fifo;
            if (c.directory) {
                dir.remove(name + c.fifo);
                ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            } else {
                dir.fifo(name + c.fifo);
            }
        };
        if (start_reads_it)
            place();
        const fifo_watch watch({dir.path() + "/" + name + c.fifo}, 2000ms);
        logs.take();
        ASSERT_EQ(network_ctx_init(), c.start);
        if (!start_reads_it) {
            place();
            EXPECT_EQ(network_check(OVRA_NET_FCLS), c.check);
            EXPECT_EQ(network_load(OVRA_NET_FCLS), c.load);
        }
        const auto records = logs.take();
        EXPECT_FALSE(watch.stepped_in()) << "something waited on the FIFO";
        EXPECT_LOGGED(records, logs, expand(c.message, dir.model(OVRA_NET_FCLS)));
        if (c.directory)
            dir.remove(name + c.fifo);
        network_ctx_deinit();
    }
}

// The start checks every present model with the context mutex held: a check file that
// blocked there would block every submitter too.
TEST(ModelFiles, AFifoCheckFileDoesNotHoldTheEngineStart)
{
    model_dir dir;
    engine_logs logs;
    dir.install(OVRA_NET_FCLS, engine_test::host_model(8, 8, R"([{"shape": [1, 2]}])"));
    dir.fifo(engine_test::model_name(OVRA_NET_FCLS) + "_check");
    {
        const fifo_watch watch({dir.model(OVRA_NET_FCLS) + "_check"}, 2000ms);
        EXPECT_EQ(ovra_ctx_init(0), 0);
        EXPECT_FALSE(watch.stepped_in()) << "the start waited on the FIFO";
    }
    ovra_net_param p{OVRA_NET_FCLS, 0, 0};
    logs.take();
    EXPECT_EQ(ovra_proc_task(OVRA_TASK_LOAD, &p), -1);
    const auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]ovra thread not running.", 2, "ovra_proc_task");
    EXPECT_EQ(ovra_ctx_deinit(), 0);
}

} // namespace
