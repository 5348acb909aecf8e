// Model descriptions and the registry's network_* operations, with host models on the
// build's NPU; the test thread plays the engine's worker.
#include "engine_support.h"

#include <string>
#include <utility>
#include <vector>

namespace {

using engine_test::detector_outputs;
using engine_test::engine_logs;
using engine_test::host_model;
using engine_test::model_dir;

// The id under which the tests install, describe and load their model. The expected messages spell
// it out as 4, so a change here must be carried into those texts.
constexpr uint32_t detector = OVRA_NET_OBJ_DETECTION;

// The fixture only prepares a model and checks for leftovers. Each test makes the calls itself, in
// the order network_ctx_init, network_load, queries, network_ctx_deinit, because the length of a
// run is part of what is tested.
class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_npu::reset();
        // Only the model is installed, without a description. A test that needs one calls
        // dir.describe before network_load, and LoadsAModelWithoutDescriptionFiles relies on there
        // being none.
        dir.install(detector, host_model(240, 320, detector_outputs(4)));
    }
    void TearDown() override
    {
        // Every run ends with nothing left on the NPU.
        const auto c = test_npu::get_counters();
        // This holds only if the test has already called network_ctx_deinit, so a new test must
        // end with that call too.
        EXPECT_EQ(c.live_allocations, 0u);
    }

    // A description lies beside its model, under the model's path with ".dsc" appended. Messages
    // that quote this path are compared with the result.
    std::string desc_path() const { return dir.model(detector) + ".dsc"; }

    model_dir dir;
    engine_logs logs;
};

using class_map = std::vector<std::pair<int, int>>;

// Copies the first cls_num rows as (label, id) pairs so that maps compare with ==. With cls_num 0
// the loop never touches cls_map, which is null for a record without a map.
std::vector<std::pair<int, int>> map_of(const ovra_net_desc &d)
{
    std::vector<std::pair<int, int>> map;
    for (uint32_t i = 0; i < d.cls_num; ++i)
        map.emplace_back(d.cls_map[i][0], d.cls_map[i][1]);
    return map;
}

// One description text with the record and messages it must produce. Where read is false, the
// expected numbers are all 0 and the map is empty, since a refused description leaves nothing half
// filled.
struct desc_case {
    const char *name;
    const char *json;
    bool read; // the record was filled; otherwise it stays empty
    uint16_t width, height;
    uint8_t version;
    // Cases whose JSON has no type expect either OVRA_NET_TYPE_UNKNOWN or a plain 0, so the two
    // must stay equal.
    int32_t type;
    // Pairs in array order, label first: labels [1, 2] with ids [2, 0] give (1, 2), (2, 0).
    class_map map;
    // Records expected beside the others; "<D>" stands for the description's path.
    std::vector<std::pair<std::string, int>> messages;
};

// The cases fix the limits of the class map: 1 to 6 pairs, as many labels as ids, ids from 0 to 5,
// integers only. Breaking one refuses the whole description, so even a valid input_width of 1 is
// expected as 0. Labels that are missing or not an array merely leave the map out. Labels are cut
// to 8 bits instead of being refused: 258 is 256 + 2 and becomes 2, -1 becomes 255. An empty
// message list means that only the record and the outcome are checked.
const desc_case desc_cases[] = {
    {"complete description",
     R"({"input_width": 320, "input_height": 240, "version": 3, "type": "SSD",
         "class_labels": [1, 2], "class_ids": [2, 0]})",
     true,
     320,
     240,
     3,
     OVRA_NET_TYPE_SSD,
     {{1, 2}, {2, 0}},
     {{"[libovra]Desc <D> load success.", 0},
      {"[libovra]Width: 320.", 0},
      {"[libovra]Height: 240.", 0},
      {"[libovra]version 3.", 0},
      {"[libovra]Type: 1.", 0},
      {"[libovra]Cls_num: 2.", 0},
      {"[libovra](1, 2)", 0},
      {"[libovra](2, 0)", 0}}},
    {"no input width",
     R"({"input_height": 240})",
     false,
     0,
     0,
     0,
     0,
     {},
     {{"[libovra]No input width in desc <D>.", 2}}},
    {"no input height",
     R"({"input_width": 320})",
     false,
     0,
     0,
     0,
     0,
     {},
     {{"[libovra]No input height in desc <D>.", 2}}},
    {"width that is not an integer",
     R"({"input_width": "320", "input_height": 240})",
     false,
     0,
     0,
     0,
     0,
     {},
     {{"[libovra]No input width in desc <D>.", 2}}},
    {"no version, no type, no map",
     R"({"input_width": 64, "input_height": 32})",
     true,
     64,
     32,
     0,
     OVRA_NET_TYPE_UNKNOWN,
     {},
     {{"[libovra]No version in desc <D>.", 1},
      {"[libovra]No type in desc <D>.", 0},
      {"[libovra]No class label-id map in desc %p.", 0}}},
    {"type by prefix",
     R"({"input_width": 1, "input_height": 1, "type": "SSD_MOBILENET_V2"})",
     true,
     1,
     1,
     0,
     OVRA_NET_TYPE_SSD,
     {},
     {}},
    {"YOLOV2 prefix",
     R"({"input_width": 1, "input_height": 1, "type": "YOLOV2-tiny"})",
     true,
     1,
     1,
     0,
     OVRA_NET_TYPE_YOLOV2,
     {},
     {}},
    {"YOLOV3",
     R"({"input_width": 1, "input_height": 1, "type": "YOLOV3"})",
     true,
     1,
     1,
     0,
     OVRA_NET_TYPE_YOLOV3,
     {},
     {}},
    {"lower-case type is unknown",
     R"({"input_width": 1, "input_height": 1, "type": "yolov3"})",
     true,
     1,
     1,
     0,
     OVRA_NET_TYPE_UNKNOWN,
     {},
     {{"[libovra]Unknown network type yolov3.", 0}}},
    {"class labels not an array",
     R"({"input_width": 1, "input_height": 1, "class_labels": 1, "class_ids": [0]})",
     true,
     1,
     1,
     0,
     0,
     {},
     {{"[libovra]No class label-id map in desc %p.", 0}}},
    {"2 labels and 3 ids",
     R"({"input_width": 1, "input_height": 1, "class_labels": [1, 2], "class_ids": [0, 1, 2]})",
     false,
     0,
     0,
     0,
     0,
     {},
     {{"[libovra]Label and id num not match in desc %p.", 2}}},
    {"7 labels and 7 ids",
     R"({"input_width": 1, "input_height": 1, "class_labels": [1, 2, 3, 4, 5, 6, 7],
         "class_ids": [0, 1, 2, 3, 4, 5, 0]})",
     false,
     0,
     0,
     0,
     0,
     {},
     {{"[libovra]Label and id num not match in desc %p.", 2}}},
    {"empty arrays",
     R"({"input_width": 1, "input_height": 1, "class_labels": [], "class_ids": []})",
     false,
     0,
     0,
     0,
     0,
     {},
     {{"[libovra]Label and id num not match in desc %p.", 2}}},
    {"6 pairs",
     R"({"input_width": 1, "input_height": 1, "class_labels": [9, 8, 7, 6, 5, 4],
                    "class_ids": [0, 1, 2, 3, 4, 5]})",
     true,
     1,
     1,
     0,
     0,
     {{9, 0}, {8, 1}, {7, 2}, {6, 3}, {5, 4}, {4, 5}},
     {}},
    {"class id 6",
     R"({"input_width": 1, "input_height": 1, "class_labels": [1, 2], "class_ids": [0, 6]})",
     false,
     0,
     0,
     0,
     0,
     {},
     {{"[libovra]Invalid id 6 in desc class_ids.", 2}}},
    {"class id -1",
     R"({"input_width": 1, "input_height": 1, "class_labels": [1], "class_ids": [-1]})",
     false,
     0,
     0,
     0,
     0,
     {},
     {{"[libovra]Invalid id -1 in desc class_ids.", 2}}},
    {"class id that is not an integer",
     R"({"input_width": 1, "input_height": 1, "class_labels": [1], "class_ids": ["0"]})",
     false,
     0,
     0,
     0,
     0,
     {},
     {{"[libovra]Element 0 of desc class_ids is not an integer.", 2}}},
    {"class ids written as floats",
     R"({"input_width": 1, "input_height": 1, "class_labels": [1, 2], "class_ids": [2.0, 0.0]})",
     false,
     0,
     0,
     0,
     0,
     {},
     {{"[libovra]Element 0 of desc class_ids is not an integer.", 2}}},
    {"labels written as floats",
     R"({"input_width": 1, "input_height": 1, "class_labels": [1, 2.0], "class_ids": [2, 0]})",
     false,
     0,
     0,
     0,
     0,
     {},
     {{"[libovra]Element 1 of desc class_labels is not an integer.", 2}}},
    {"a label that is not a number",
     R"({"input_width": 1, "input_height": 1, "class_labels": ["1"], "class_ids": [2]})",
     false,
     0,
     0,
     0,
     0,
     {},
     {{"[libovra]Element 0 of desc class_labels is not an integer.", 2}}},
    {"labels keep their low 8 bits",
     R"({"input_width": 1, "input_height": 1, "class_labels": [258, -1], "class_ids": [1, 2]})",
     true,
     1,
     1,
     0,
     0,
     {{2, 1}, {255, 2}},
     {}},
    {"not JSON",
     "input_width = 320",
     false,
     0,
     0,
     0,
     0,
     {},
     {{"[libovra]Load desc json from file <D> failed.", 2}}},
    {"not an object",
     "[320, 240]",
     false,
     0,
     0,
     0,
     0,
     {},
     {{"[libovra]No input width in desc <D>.", 2}}},
};

// Takes the text by value, so the shared table keeps its placeholder. Only the first "<D>" is
// replaced, and a text without one comes back unchanged.
std::string with_path(std::string text, const std::string &path)
{
    const auto at = text.find("<D>");
    if (at != std::string::npos)
        text.replace(at, 3, path);
    return text;
}

TEST_F(Registry, ReadsDescriptionsByTheirRules)
{
    // Every case has its own init and deinit: a description is read once per run, so in a shared
    // run later cases would still see the first record.
    for (const auto &c : desc_cases) {
        SCOPED_TRACE(c.name);
        dir.describe(detector, c.json);
        ASSERT_EQ(network_ctx_init(), 0);
        // Drops what network_ctx_init logged, so that the records taken after the load come from
        // the load alone.
        logs.take();
        // The model is loaded whether or not its description could be read.
        EXPECT_EQ(network_load(detector), 0);
        const auto records = logs.take();
        // Not null even where the description was refused: the model is loaded, so its empty
        // record can be read.
        const ovra_net_desc *d = network_get_desc(detector);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->input_width, c.width);
        EXPECT_EQ(d->input_height, c.height);
        EXPECT_EQ(d->version, c.version);
        EXPECT_EQ(d->type, c.type);
        EXPECT_EQ(map_of(*d), c.map);
        // The pointer is null exactly when there are no pairs, so callers may test either.
        EXPECT_EQ(d->cls_map == nullptr, c.map.empty());
        EXPECT_EQ(d->spec, nullptr);
        // The reason for a refusal is logged by network_load_desc, and network_load then adds its
        // own record that the description failed.
        for (const auto &[text, level] : c.messages)
            EXPECT_LOGGED(records, logs, with_path(text, desc_path()), level, "network_load_desc");
        if (c.read)
            EXPECT_NOT_LOGGED(records, logs, "load desc for network");
        else
            EXPECT_LOGGED(records, logs, "[libovra]load desc for network 4 failed.", 2,
                          "network_load");
        EXPECT_EQ(network_ctx_deinit(), 0);
    }
}

// A missing description is logged but does not fail the load. The model counts as loaded, with a
// record of zeros.
TEST_F(Registry, LoadsAModelWithoutDescriptionFiles)
{
    ASSERT_EQ(network_ctx_init(), 0);
    logs.take();
    EXPECT_EQ(network_load(detector), 0);
    const auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]Model 4 desc not exist.", 0, "network_check");
    EXPECT_LOGGED(records, logs, "[libovra]Load desc json from file " + desc_path() + " failed.", 2,
                  "network_load_desc");
    EXPECT_LOGGED(records, logs, "[libovra]load desc for network 4 failed.", 2, "network_load");
    EXPECT_EQ(network_get_load_status(detector), OVRA_NET_STATUS_LOADED);
    const ovra_net_desc *d = network_get_desc(detector);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->input_width, 0);
    EXPECT_EQ(d->cls_num, 0u);
    EXPECT_EQ(network_ctx_deinit(), 0);
}

TEST_F(Registry, ReadsADescriptionOncePerRun)
{
    dir.describe(detector, R"({"input_width": 320, "input_height": 240, "version": 1})");
    ASSERT_EQ(network_ctx_init(), 0);
    ASSERT_EQ(network_load(detector), 0);
    // Changes the file while the first record is held. The reload below must still report a width
    // of 320, which shows that the new file was not read.
    dir.describe(detector, R"({"input_width": 640, "input_height": 480, "version": 2})");
    ASSERT_EQ(network_unload(detector), 0);
    logs.take();
    EXPECT_EQ(network_load(detector), 0);
    auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]Network 4 desc already loaded.", 0, "network_load_desc");
    EXPECT_EQ(network_get_desc(detector)->input_width, 320);

    // The next engine run reads the file again.
    EXPECT_EQ(network_ctx_deinit(), 0);
    // Ending the run discards the record, so this load finds the width of 640 and version 2.
    ASSERT_EQ(network_ctx_init(), 0);
    ASSERT_EQ(network_load(detector), 0);
    EXPECT_EQ(network_get_desc(detector)->input_width, 640);
    EXPECT_EQ(network_get_desc(detector)->version, 2);
    EXPECT_EQ(network_ctx_deinit(), 0);
}

TEST_F(Registry, ReReadsADescriptionWithoutWidthAndFreesItsMap)
{
    // A width of 0 leaves the record unmarked, so every load reads the file again: the
    // earlier class map must be freed first (the leak check of the sanitizer build sees it).
    dir.describe(detector, R"({"input_width": 0, "input_height": 8, "class_labels": [1, 2],
                               "class_ids": [1, 2]})");
    ASSERT_EQ(network_ctx_init(), 0);
    ASSERT_EQ(network_load(detector), 0);
    logs.take();
    // Loads again with no unload in between. The success message shows a second read, and the map
    // must hold two pairs, replaced and not appended to.
    ASSERT_EQ(network_load(detector), 0);
    const auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]Desc " + desc_path() + " load success.", 0);
    const ovra_net_desc *d = network_get_desc(detector);
    EXPECT_EQ(d->input_height, 8);
    EXPECT_EQ(map_of(*d), (class_map{{1, 1}, {2, 2}}));
    EXPECT_EQ(network_ctx_deinit(), 0);
}

TEST_F(Registry, GivesDescriptionsOfLoadedAndMarkedNetworksOnly)
{
    dir.describe(detector, R"({"input_width": 320, "input_height": 240})");
    ASSERT_EQ(network_ctx_init(), 0);
    logs.take();
    // Two refusals with different messages: network 4 is a valid id not loaded yet, while 19 is
    // rejected as an argument.
    EXPECT_EQ(network_get_desc(detector), nullptr);
    EXPECT_EQ(network_get_desc(19), nullptr);
    auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]Network 4 not load.", 2, "network_get_desc");
    EXPECT_LOGGED(records, logs, "[libovra]Invalid args.", 2, "network_get_desc");

    ASSERT_EQ(network_load(detector), 0);
    // Unloading only marks the network, so its description stays readable afterwards.
    ASSERT_EQ(network_unload(detector), 0);
    EXPECT_EQ(network_get_load_status(detector), OVRA_NET_STATUS_MARK_UNLOAD);
    const ovra_net_desc *marked = network_get_desc(detector);
    ASSERT_NE(marked, nullptr);
    EXPECT_EQ(marked->input_width, 320);
    EXPECT_EQ(network_unload(19), -1);
    EXPECT_EQ(network_ctx_deinit(), 0);
}

TEST_F(Registry, RefusesAModelWhoseCheckFails)
{
    ASSERT_EQ(network_ctx_init(), 0);
    // A file named after the model with "_check" appended and holding "0" makes the check fail,
    // although the model itself is still installed.
    dir.write(engine_test::model_name(detector) + "_check", "0");
    logs.take();
    EXPECT_EQ(network_load(detector), -1);
    const auto records = logs.take();
    EXPECT_LOGGED(records, logs, "[libovra]Model " + dir.model(detector) + " check failed.", 2);
    EXPECT_LOGGED(records, logs, "[libovra]model 4 check failed.", 2, "network_load");
    // A refused load leaves the status as if nothing had been tried, unlike a bad description,
    // which still ends in OVRA_NET_STATUS_LOADED.
    EXPECT_EQ(network_get_load_status(detector), OVRA_NET_STATUS_NONE);
    // An id without a model file is refused the same way.
    EXPECT_EQ(network_load(5), -1);
    EXPECT_EQ(network_ctx_deinit(), 0);
}

} // namespace
