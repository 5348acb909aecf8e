// Reading adapter files. An adapter is refused as a whole with the first thing wrong in it,
// so a network never runs with a part of its declaration guessed.
#include "ovra/platform/host/adapter.h"

#include "ovra/platform/host/json_fields.h"
#include "ovra/registry/model_dir.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace ovra::host {

namespace {

using json::member;

// Means, scales and other plain numbers of an adapter stay within this.
constexpr double max_magnitude = 1e9;

// The reading state: the first failure's reason.
class reader {
public:
    // Keeps a reference to the caller's string, which must outlive the reader. An empty string
    // means that nothing has failed yet, so read_adapter clears it first.
    explicit reader(std::string &why) : why_(why) {}

    // Returns false so that a check can end with "return r.fail(...)". A later reason is dropped
    // once one is set, which lets a caller add a general message after a helper has already given
    // a more exact one.
    bool fail(std::string reason)
    {
        if (why_.empty())
            why_ = std::move(reason);
        return false;
    }

    bool text(json_object *obj, const char *key, std::string &out)
    {
        return json::text(member(obj, key), out) || fail(quoted(key) + " must be a string");
    }

    // The result is a uint32_t, so both bounds a caller passes must be within 0 and 4294967295.
    bool integer(json_object *obj, const char *key, int64_t lo, int64_t hi, uint32_t &out)
    {
        return json::bounded(member(obj, key), lo, hi, out) ||
               fail(quoted(key) + " must be an integer from " + std::to_string(lo) + " to " +
                    std::to_string(hi));
    }

    bool number(json_object *obj, const char *key, double lo, double hi, double &out)
    {
        return json::number(member(obj, key), lo, hi, out) ||
               fail(quoted(key) + " must be a number from " + format(lo) + " to " + format(hi));
    }

    // A member that may be missing, and must hold want when present.
    bool fixed_text(json_object *obj, const char *key, const char *want)
    {
        // A missing member passes, so a caller that needs the member must test for it separately,
        // as read_detection does for "kind".
        json_object *m = member(obj, key);
        std::string got;
        if (m == nullptr || (json::text(m, got) && got == want))
            return true;
        return fail(quoted(key) + " must be \"" + want + "\"");
    }

    // n numbers of an array member.
    template <typename T>
    bool numbers(json_object *obj, const char *key, size_t n, double lo, double hi, T *out)
    {
        json_object *arr = member(obj, key);
        if (!json::is_array(arr) || json_object_array_length(arr) != n)
            return fail(quoted(key) + " must be an array of " + std::to_string(n) + " numbers");
        // Values are stored as they are read, so a failure part way leaves the earlier elements of
        // out changed. The range is checked on the double before the cast; lo and hi must
        // therefore fit T, and an integer T drops any fraction.
        for (size_t i = 0; i < n; ++i) {
            double v = 0;
            if (!json::number(json_object_array_get_idx(arr, i), lo, hi, v))
                return fail(quoted(key) + " must hold numbers from " + format(lo) + " to " +
                            format(hi));
            out[i] = static_cast<T>(v);
        }
        return true;
    }

    static std::string quoted(const char *key) { return std::string("\"") + key + "\""; }

private:
    // Uses %g because std::to_string would print the bound 1e-9 as 0.000000; here it gives 1e-09,
    // and 1e9 gives 1e+09.
    static std::string format(double v)
    {
        char text[32];
        std::snprintf(text, sizeof text, "%g", v);
        return text;
    }

    std::string &why_;
};

// The order matters: the layout decides which shape entries are height and width, and these must
// be known before the letterbox check.
bool read_input(reader &r, json_object *in, network_input &out)
{
    if (in == nullptr || !json_object_is_type(in, json_type_object))
        return r.fail("\"input\" must be an object");
    // A missing "resize" leaves this default in place.
    std::string layout, channels, resize = "stretch";
    if (!r.text(in, "name", out.name) || !r.text(in, "layout", layout) ||
        !r.text(in, "channels", channels))
        return false;
    if (layout != "NHWC" && layout != "NCHW")
        return r.fail("\"layout\" must be \"NHWC\" or \"NCHW\"");
    out.layout = layout == "NHWC" ? tensor_layout::nhwc : tensor_layout::nchw;
    if (channels != "RGB" && channels != "BGR")
        return r.fail("\"channels\" must be \"RGB\" or \"BGR\"");
    out.bgr = channels == "BGR";

    uint32_t shape[4] = {};
    if (!r.numbers(in, "shape", 4, 1, max_network_side, shape))
        return false;
    // The channel count is the last size in NHWC and the second in NCHW. For example, NCHW with
    // [1, 3, 192, 256] gives height 192 and width 256.
    const bool nhwc = out.layout == tensor_layout::nhwc;
    if (shape[0] != 1 || (nhwc ? shape[3] : shape[1]) != 3)
        return r.fail(nhwc ? "\"shape\" must be [1, height, width, 3]"
                           : "\"shape\" must be [1, 3, height, width]");
    out.height = nhwc ? shape[1] : shape[2];
    out.width = nhwc ? shape[2] : shape[3];

    if (!r.numbers(in, "mean", 3, -max_magnitude, max_magnitude, out.mean.data()) ||
        !r.numbers(in, "scale", 3, -max_magnitude, max_magnitude, out.scale.data()))
        return false;
    json_object *mode = member(in, "resize");
    if (mode != nullptr && !r.text(in, "resize", resize))
        return false;
    if (resize != "stretch" && resize != "letterbox")
        return r.fail("\"resize\" must be \"stretch\" or \"letterbox\"");
    out.resize = resize == "stretch" ? resize_mode::stretch : resize_mode::letterbox;
    // letterbox_of pads the picture to a square and picture_map_of uses that one side for both
    // axes, so a network input with unequal sides would not match that mapping.
    if (out.resize == resize_mode::letterbox && out.width != out.height)
        return r.fail("a letterboxed input must be square");
    // Padding is zero in all three channels unless "letterbox_fill" gives other values from 0 to
    // 255.
    out.fill = {0, 0, 0};
    if (member(in, "letterbox_fill") != nullptr &&
        !r.numbers(in, "letterbox_fill", 3, 0, 255, out.fill.data()))
        return false;
    return true;
}

// The array's order is kept, because the stages refer to outputs by their position in this vector
// and adapter_fits compares by position too.
bool read_outputs(reader &r, json_object *arr, std::vector<network_output> &out)
{
    if (!json::is_array(arr) || json_object_array_length(arr) == 0 ||
        json_object_array_length(arr) > platform::max_tensors)
        return r.fail("\"outputs\" must be an array of 1 to " +
                      std::to_string(platform::max_tensors) + " outputs");
    out.resize(json_object_array_length(arr));
    for (size_t i = 0; i < out.size(); ++i) {
        json_object *o = json_object_array_get_idx(arr, i);
        if (!r.text(o, "name", out[i].name))
            return false;
        // Names must be unique because output_index returns the first match, so a second output of
        // the same name could never be reached.
        for (size_t j = 0; j < i; ++j)
            if (out[j].name == out[i].name)
                return r.fail("output \"" + out[i].name + "\" is named twice");
        json_object *shape = member(o, "shape");
        // Anything but an array counts as having no sizes, so one test below refuses a missing,
        // mistyped or empty shape.
        const size_t dims = json::is_array(shape) ? json_object_array_length(shape) : 0;
        if (dims == 0 || dims > platform::max_dims)
            return r.fail("output \"" + out[i].name + "\": \"shape\" must be an array of 1 to " +
                          std::to_string(platform::max_dims) + " sizes");
        // Counted in 64 bits and checked after each factor, so a product past the limit is caught
        // before it is narrowed to 32 bits. Sizes are at least 1, so the count never becomes 0.
        // The shape [1, 896, 16] goes 1, 896, 14336.
        uint64_t count = 1;
        out[i].shape.resize(dims);
        for (size_t d = 0; d < dims; ++d) {
            if (!json::bounded(json_object_array_get_idx(shape, d), 1, max_output_elements,
                               out[i].shape[d]))
                return r.fail("output \"" + out[i].name + "\": sizes must be from 1 to " +
                              std::to_string(max_output_elements));
            count *= out[i].shape[d];
            if (count > max_output_elements)
                return r.fail("output \"" + out[i].name + "\" has more than " +
                              std::to_string(max_output_elements) + " elements");
        }
        out[i].count = static_cast<uint32_t>(count);
    }
    return true;
}

// The index of the output named by a string.
bool output_index(reader &r, const adapter &a, json_object *name, uint32_t &index)
{
    std::string n;
    if (!json::text(name, n))
        return r.fail("outputs are named by strings");
    // Needs a.outputs to be filled already, which is why read_adapter reads the outputs before the
    // stage. On failure index is left as it was.
    for (uint32_t i = 0; i < a.outputs.size(); ++i) {
        if (a.outputs[i].name == n) {
            index = i;
            return true;
        }
    }
    return r.fail("\"" + n + "\" is not one of the adapter's outputs");
}

// Turns a list of output names into indices, in the order listed, and adds up the element counts
// of those outputs. read_detection compares the sum with the number of anchors.
bool output_list(reader &r, const adapter &a, json_object *obj, const char *key,
                 std::vector<uint32_t> &out, uint64_t &elements)
{
    json_object *arr = member(obj, key);
    if (!json::is_array(arr) || json_object_array_length(arr) == 0)
        return r.fail(reader::quoted(key) + " must be an array of output names");
    elements = 0;
    for (size_t i = 0; i < json_object_array_length(arr); ++i) {
        uint32_t index = 0;
        if (!output_index(r, a, json_object_array_get_idx(arr, i), index))
            return false;
        out.push_back(index);
        elements += a.outputs[index].count;
    }
    return true;
}

// Each grid is square: cells by cells positions with anchors_per_cell anchors at each. The order
// of the grids is kept.
bool read_grids(reader &r, json_object *arr, std::vector<anchor_grid> &out)
{
    if (!json::is_array(arr) || json_object_array_length(arr) == 0 ||
        json_object_array_length(arr) > 16)
        return r.fail("\"anchor_grids\" must be an array of 1 to 16 grids");
    uint64_t anchors = 0;
    for (size_t i = 0; i < json_object_array_length(arr); ++i) {
        json_object *g = json_object_array_get_idx(arr, i);
        anchor_grid grid{};
        if (!r.integer(g, "cells", 1, 1024, grid.cells) ||
            !r.integer(g, "anchors_per_cell", 1, 64, grid.per_cell))
            return false;
        // Widened before multiplying, and the running total is checked after each grid. This keeps
        // the 32-bit sum in detection_decl::anchors from overflowing: 16 grids of 1024 x 1024 x 64
        // would give 2^30 at most.
        anchors += uint64_t{grid.cells} * grid.cells * grid.per_cell;
        if (anchors > max_anchors)
            return r.fail("more than " + std::to_string(max_anchors) + " anchors");
        out.push_back(grid);
    }
    return true;
}

// Reads the members first and then checks them against each other: the key points against the
// regressor length, and the output sizes against the anchor count.
bool read_detection(reader &r, json_object *d, adapter &a)
{
    auto &det = a.detection;
    uint64_t score_elements = 0, regressor_elements = 0;
    // fixed_text accepts a missing member, so the second test is what makes "kind" required.
    if (!r.fixed_text(d, "kind", "ssd_anchors") || member(d, "kind") == nullptr)
        return r.fail("\"kind\" must be \"ssd_anchors\"");
    // The chain stops at the first failure, whose reason the reader has already stored. The
    // fixed_text members accept a single value each, so an adapter may omit them but cannot ask
    // for another behaviour.
    if (!output_list(r, a, d, "scores", det.scores, score_elements) ||
        !output_list(r, a, d, "regressors", det.regressors, regressor_elements) ||
        !read_grids(r, member(d, "anchor_grids"), det.grids) ||
        !r.number(d, "anchor_centre", 0, 1, det.anchor_centre) ||
        !r.integer(d, "regressor_length", 4, 1024, det.regressor_length) ||
        !r.integer(d, "keypoints", 0, 510, det.keypoints) ||
        !r.fixed_text(d, "regressor_units", "input_pixels") ||
        !r.fixed_text(d, "score", "sigmoid") ||
        !r.number(d, "score_clamp", 0, max_magnitude, det.score_clamp) ||
        !r.number(d, "score_threshold", 0, 1, det.score_threshold) ||
        !r.fixed_text(d, "nms", "greedy") || !r.number(d, "nms_iou", 0, 1, det.nms_iou) ||
        !r.integer(d, "max_detections", 1, 4096, det.max_detections) ||
        !r.integer(d, "class_index", 0, 65535, det.class_index) ||
        !r.fixed_text(d, "output_layout", "tflite_detection_postprocess"))
        return false;
    // The box takes 4 values and each key point 2, so 7 key points need a length of at least 18.
    // The limits agree: 510 key points need 4 + 1020 = 1024, the longest length accepted above.
    if (4 + 2 * det.keypoints > det.regressor_length)
        return r.fail("\"regressor_length\" has no room for the box and the key points");
    // The layout may be left out; when given, it must have exactly these five entries in this
    // order.
    json_object *layout = member(d, "regressor_layout");
    if (layout != nullptr) {
        static constexpr const char *want[] = {"cx", "cy", "w", "h", "keypoints"};
        bool same = json::is_array(layout) && json_object_array_length(layout) == 5;
        for (size_t i = 0; same && i < 5; ++i) {
            std::string s;
            same = json::text(json_object_array_get_idx(layout, i), s) && s == want[i];
        }
        if (!same)
            return r.fail(
                "\"regressor_layout\" must be [\"cx\", \"cy\", \"w\", \"h\", \"keypoints\"]");
    }
    // A missing flag and an explicit false both pass; true or a value of another type is refused.
    json_object *flip = member(d, "y_flip");
    bool flipped = false;
    if (flip != nullptr && (!json::boolean(flip, flipped) || flipped))
        return r.fail("\"y_flip\" must be false");
    // The outputs of all listed names together must cover the anchors exactly. Grids of 16 cells
    // with 2 anchors and 8 cells with 6 give 512 + 384 = 896 anchors, so the scores must hold 896
    // values and, with a regressor length of 16, the regressors 14336.
    const uint32_t anchors = det.anchors();
    if (score_elements != anchors)
        return r.fail("the score outputs hold " + std::to_string(score_elements) + " values for " +
                      std::to_string(anchors) + " anchors");
    if (regressor_elements != uint64_t{anchors} * det.regressor_length)
        return r.fail("the regressor outputs hold " + std::to_string(regressor_elements) +
                      " values, not " + std::to_string(det.regressor_length) + " per anchor");
    // Set after every check has passed, as in the other stage readers.
    a.stage = output_stage::detection;
    return true;
}

bool read_landmarks(reader &r, json_object *l, adapter &a)
{
    auto &lm = a.landmarks;
    // The number of points given to the host, which may differ from the network's "points". It is
    // limited to half of max_output_elements because adapter_fits expects two values for each of
    // them.
    uint32_t count = 0;
    if (!output_index(r, a, member(l, "from"), lm.from) ||
        !r.integer(l, "points", 1, max_output_elements, lm.points) ||
        !r.integer(l, "values_per_point", 2, 16, lm.values_per_point) ||
        !r.integer(l, "count", 1, max_output_elements / 2, count))
        return false;
    // The source output must be used up exactly: 21 points of 3 values need an output of 63
    // elements. The product is taken in 64 bits so that it cannot wrap.
    if (uint64_t{lm.points} * lm.values_per_point != a.outputs[lm.from].count)
        return r.fail("output \"" + a.outputs[lm.from].name + "\" does not hold " +
                      std::to_string(lm.points) + " points of " +
                      std::to_string(lm.values_per_point) + " values");
    double by[2] = {}, clamp[2] = {};
    // The lower bound of 1e-9 keeps zero and negative values out of normalise_x and normalise_y.
    if (!r.numbers(l, "normalise_by", 2, 1e-9, max_magnitude, by) ||
        !r.numbers(l, "clamp", 2, -max_magnitude, max_magnitude, clamp))
        return false;
    // Equal bounds are accepted; only a reversed pair is refused.
    if (clamp[0] > clamp[1])
        return r.fail("\"clamp\" must be [low, high]");
    lm.normalise_x = by[0];
    lm.normalise_y = by[1];
    lm.clamp_lo = clamp[0];
    lm.clamp_hi = clamp[1];
    json_object *map = member(l, "map");
    if (!json::is_array(map) || json_object_array_length(map) != count)
        return r.fail("\"map\" must have an entry for each of the " + std::to_string(count) +
                      " points");
    lm.map.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        json_object *group = json_object_array_get_idx(map, i);
        // A non-array entry counts as empty and is refused with it. Each entry lists from one to
        // "points" network points, and each index is below lm.points, so a user of the map can
        // index the network's points without a further check.
        const size_t n = json::is_array(group) ? json_object_array_length(group) : 0;
        if (n == 0 || n > lm.points)
            return r.fail("\"map\" entry " + std::to_string(i) + " must list network points");
        lm.map[i].resize(n);
        for (size_t j = 0; j < n; ++j)
            if (!json::bounded(json_object_array_get_idx(group, j), 0, lm.points - 1, lm.map[i][j]))
                return r.fail("\"map\" entry " + std::to_string(i) + " names a point beyond " +
                              std::to_string(lm.points - 1));
    }
    a.stage = output_stage::landmarks;
    return true;
}

// The feature is the first output as it is; a projection to its length must be part of the
// network already.
bool read_feature(reader &r, json_object *f, adapter &a)
{
    json_object *projection = member(f, "projection");
    // Starts false, so a projection that does not say "in_graph" is refused rather than assumed to
    // be in the network.
    bool in_graph = false;
    if (projection != nullptr &&
        (!json::boolean(member(projection, "in_graph"), in_graph) || !in_graph))
        return r.fail("the feature's projection must be part of the network (\"in_graph\": true)");
    a.stage = output_stage::feature;
    return true;
}

bool read_value_map(reader &r, json_object *m, adapter &a)
{
    auto &vm = a.value_map;
    if (!r.integer(m, "length", 1, max_output_elements, vm.length))
        return false;
    // There may be fewer entries than "length", but not more. Each "index" is limited to length -
    // 1, which cannot wrap because length is at least 1.
    json_object *values = member(m, "values");
    if (!json::is_array(values) || json_object_array_length(values) == 0 ||
        json_object_array_length(values) > vm.length)
        return r.fail("\"values\" must be an array of at most \"length\" values");
    for (size_t i = 0; i < json_object_array_length(values); ++i) {
        json_object *v = json_object_array_get_idx(values, i);
        // Starts as a zero at element 0, so "zero" needs no branch of its own below, and an absent
        // "element" means the first one.
        mapped_value mv{0, value_op::zero, 0, 0};
        std::string op;
        if (!r.integer(v, "index", 0, vm.length - 1, mv.index) || !r.text(v, "op", op))
            return false;
        if (op == "copy")
            mv.op = value_op::copy;
        else if (op == "one_minus")
            mv.op = value_op::one_minus;
        else if (op != "zero")
            return r.fail("\"op\" must be \"copy\", \"one_minus\" or \"zero\"");
        // A zero has no source, so "from" and "element" are not read for it. For the other
        // operations the source must be resolved first, since its count sets the limit for
        // "element"; read_outputs guarantees a count of at least 1.
        if (mv.op != value_op::zero) {
            if (!output_index(r, a, member(v, "from"), mv.from))
                return false;
            if (member(v, "element") != nullptr &&
                !r.integer(v, "element", 0, a.outputs[mv.from].count - 1, mv.element))
                return false;
        }
        vm.values.push_back(mv);
    }
    a.stage = output_stage::value_map;
    return true;
}

bool small_file(int fd)
{
    struct stat st;
    return ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) <= max_adapter_bytes;
}

// The canonical mesh file: {"canonical_mesh": 1, "mesh": [[x, y, z], ...]} with the
// adapter's number of points, spread out (not all in one place).
bool read_canonical(reader &r, const std::string &path, angles_decl &an)
{
    const std::string name = an.canonical_file;
    const base::unique_fd fd = registry::open_model_file(path.c_str());
    if (!fd || !small_file(fd.get()))
        return r.fail(name + ": no canonical mesh file of at most " +
                      std::to_string(max_adapter_bytes) + " bytes");
    json::ptr root(json_object_from_fd(fd.get()));
    uint32_t version = 0;
    if (!root || !json::bounded(member(root.get(), "canonical_mesh"), 1, 1, version))
        return r.fail(name + ": not a canonical mesh file (\"canonical_mesh\": 1)");
    json_object *mesh = member(root.get(), "mesh");
    if (!json::is_array(mesh) || json_object_array_length(mesh) != an.points)
        return r.fail(name + ": \"mesh\" must hold " + std::to_string(an.points) + " points");
    an.canonical.resize(size_t{an.points} * 3);
    for (uint32_t i = 0; i < an.points; ++i) {
        json_object *p = json_object_array_get_idx(mesh, i);
        if (!json::is_array(p) || json_object_array_length(p) != 3)
            return r.fail(name + ": point " + std::to_string(i) + " must be [x, y, z]");
        for (uint32_t k = 0; k < 3; ++k) {
            double v = 0;
            constexpr double bound = max_network_side;
            if (!json::number(json_object_array_get_idx(p, k), -bound, bound, v))
                return r.fail(name + ": point " + std::to_string(i) + " must hold numbers from -" +
                              std::to_string(max_network_side) + " to " +
                              std::to_string(max_network_side));
            an.canonical[3 * size_t{i} + k] = static_cast<float>(v);
        }
    }
    for (uint32_t k = 0; k < 3; ++k)
        for (uint32_t i = 1; i < an.points; ++i)
            if (an.canonical[3 * size_t{i} + k] != an.canonical[k])
                return true;
    return r.fail(name + ": the mesh's points all lie in one place");
}

bool read_angles(reader &r, json_object *g, const std::string &dir, adapter &a)
{
    auto &an = a.angles;
    if (!output_index(r, a, member(g, "from"), an.from) ||
        !r.integer(g, "points", 1, max_output_elements / 3, an.points) ||
        !r.integer(g, "values_per_point", 3, 16, an.values_per_point))
        return false;
    if (uint64_t{an.points} * an.values_per_point != a.outputs[an.from].count)
        return r.fail("output \"" + a.outputs[an.from].name + "\" does not hold " +
                      std::to_string(an.points) + " points of " +
                      std::to_string(an.values_per_point) + " values");
    if (!r.fixed_text(g, "axes", "x right, y down, z away from the viewer") ||
        member(g, "axes") == nullptr)
        return r.fail("\"axes\" must be \"x right, y down, z away from the viewer\"");
    if (!r.integer(g, "passes", 1, 8, an.passes) || !r.text(g, "canonical_mesh", an.canonical_file))
        return false;
    if (!plain_file_name(an.canonical_file))
        return r.fail("\"canonical_mesh\" must name a file beside the adapter");
    if (!read_canonical(r, dir + an.canonical_file, an))
        return false;
    a.stage = output_stage::angles;
    return true;
}

bool read_stage(reader &r, json_object *root, const std::string &dir, adapter &a)
{
    static constexpr const char *stages[] = {"detection", "landmarks", "feature", "output_map",
                                             "angles"};
    int present = 0;
    for (const char *s : stages)
        present += member(root, s) != nullptr;
    if (present > 1)
        return r.fail("an adapter has at most one of \"detection\", \"landmarks\", \"feature\", "
                      "\"output_map\" and \"angles\"");
    if (json_object *d = member(root, "detection"))
        return read_detection(r, d, a);
    if (json_object *l = member(root, "landmarks"))
        return read_landmarks(r, l, a);
    if (json_object *f = member(root, "feature"))
        return read_feature(r, f, a);
    if (json_object *m = member(root, "output_map"))
        return read_value_map(r, m, a);
    if (json_object *g = member(root, "angles"))
        return read_angles(r, g, dir, a);
    a.stage = output_stage::as_is;
    return true;
}

} // namespace

// The sum is 32 bits wide and relies on the limits read_grids enforces; grids filled in some other
// way would need the same limits.
uint32_t detection_decl::anchors() const
{
    uint32_t n = 0;
    for (const auto &g : grids)
        n += g.cells * g.cells * g.per_cell;
    return n;
}

// Accepts "model.onnx" but not "../model.onnx" or "sub/model.onnx". An embedded null character is
// refused because a std::string can carry one while a C path would end there. Whether the file
// exists is not checked.
bool plain_file_name(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool read_adapter(const char *path, adapter &a, std::string &why)
{
    why.clear();
    reader r(why);
    const base::unique_fd fd = registry::open_model_file(path);
    if (!fd || !small_file(fd.get()))
        return r.fail("no adapter file of at most " + std::to_string(max_adapter_bytes) + " bytes");
    json::ptr root(json_object_from_fd(fd.get()));
    if (!root || !json_object_is_type(root.get(), json_type_object))
        return r.fail("the adapter is not a JSON object");
    uint32_t version = 0;
    if (!json::bounded(member(root.get(), "adapter"), 1, 1, version))
        return r.fail("\"adapter\" must be 1");
    adapter out;
    std::string backend;
    json::text(member(root.get(), "name"), out.name);
    if (!r.text(root.get(), "backend", backend))
        return false;
    if (backend != "onnx")
        return r.fail("the adapter is for the \"" + backend + "\" backend, not \"onnx\"");
    if (!r.text(root.get(), "onnx", out.onnx))
        return false;
    if (!plain_file_name(out.onnx))
        return r.fail("\"onnx\" must name a file beside the adapter");
    if (!read_input(r, member(root.get(), "input"), out.input) ||
        !read_outputs(r, member(root.get(), "outputs"), out.outputs) ||
        !read_stage(r, root.get(), directory_of(path) + "/", out))
        return false;
    a = std::move(out);
    return true;
}

bool adapter_fits(const adapter &a, const host_model &m, std::string &why)
{
    const auto &in = m.input.shape; // (batch, height, width, channels)
    const std::string picture = std::to_string(in[2]) + " x " + std::to_string(in[1]);
    const std::string network =
        std::to_string(a.input.width) + " x " + std::to_string(a.input.height);
    if (in[0] != 1) {
        why = "the host model's input must have a batch of 1";
        return false;
    }
    if (a.input.resize == resize_mode::stretch &&
        (in[2] != a.input.width || in[1] != a.input.height)) {
        why = "the host model's input " + picture + " is not the network's " + network;
        return false;
    }
    if (a.input.resize == resize_mode::letterbox && a.stage != output_stage::detection) {
        why = "a letterboxed input needs a detection stage, which maps its boxes back";
        return false;
    }
    const auto &outs = m.outputs;
    switch (a.stage) {
    case output_stage::detection: {
        const uint32_t rows = outs.size() == 4 ? outs[0].rows : 0;
        if (rows == 0 || outs[0].row_length != 4 || outs[1].count != rows ||
            outs[2].count != rows || outs[3].count < 1) {
            why = "a detection stage gives four outputs: boxes (rows of 4), classes and scores "
                  "(a value per row) and the count";
            return false;
        }
        return true;
    }
    case output_stage::landmarks:
        if (outs.size() != 1 || outs[0].count != 2 * a.landmarks.map.size()) {
            why = "the landmark map gives one output of " +
                  std::to_string(2 * a.landmarks.map.size()) + " values";
            return false;
        }
        return true;
    case output_stage::angles:
        if (outs.size() != 1 || outs[0].count != 3) {
            why = "the angles give one output of 3 values (yaw, pitch, roll)";
            return false;
        }
        return true;
    case output_stage::value_map:
        if (outs.size() != 1 || outs[0].count != a.value_map.length) {
            why = "the output map gives one output of " + std::to_string(a.value_map.length) +
                  " values";
            return false;
        }
        return true;
    case output_stage::as_is:
    case output_stage::feature:
        if (outs.size() > a.outputs.size()) {
            why = "the host model has more outputs than the network";
            return false;
        }
        for (size_t i = 0; i < outs.size(); ++i) {
            if (outs[i].count != a.outputs[i].count) {
                why = "output " + std::to_string(i) + " of the host model has " +
                      std::to_string(outs[i].count) + " values, the network's \"" +
                      a.outputs[i].name + "\" " + std::to_string(a.outputs[i].count);
                return false;
            }
        }
        return true;
    }
    return false;
}

// Centres the picture in a square as wide as its longer side, so at least one margin is 0. For 640
// x 480 the side is 640, left is 0 and top is 80. An odd difference rounds down, leaving the extra
// pixel on the right or bottom.
letterbox_square letterbox_of(uint32_t width, uint32_t height)
{
    const uint32_t side = std::max(width, height);
    return {side, (side - width) / 2, (side - height) / 2};
}

picture_map picture_map_of(const network_input &in, uint32_t width, uint32_t height)
{
    // A stretched input takes the default map, and so does an empty picture, which would otherwise
    // divide by zero below.
    if (in.resize == resize_mode::stretch || width == 0 || height == 0)
        return {};
    // A network point x lies at x * side - left in the picture's pixels.
    const letterbox_square sq = letterbox_of(width, height);
    // As a double, so the divisions keep their fractions; 640 / 480 in integers would be 1.
    const double side = sq.side;
    // Dividing by the picture's size turns pixels into fractions of it. For 640 x 480, x keeps
    // scale 1 and offset 0, while y gets 1.3333 and -0.1667: network y 0.125 maps to 0, the
    // picture's top edge, and 0.875 to 1, its bottom. The margins are cast before negation because
    // negating an unsigned value would wrap.
    return {side / width, -static_cast<double>(sq.left) / width, side / height,
            -static_cast<double>(sq.top) / height};
}

} // namespace ovra::host
