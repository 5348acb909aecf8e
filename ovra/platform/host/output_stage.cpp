// The adapters' output stages.
#include "ovra/platform/host/output_stage.h"

#include "ovra/platform/host/detection_stage.h"
#include "ovra/platform/host/mesh_pose.h"

#include <algorithm>
#include <span>

namespace ovra::host {

namespace {

// Converts the raw floats of a network into the host model's tensors, by the stage the adapter
// names. The constructor prepares what stays the same between runs, the picture map and, for
// detection, the anchors; run then picks one path and writes into the vectors it is given. Those
// vectors must already have their final sizes, because the emulator's callback views point into
// them.
std::vector<float> concatenated(const std::vector<std::vector<float>> &network,
                                const std::vector<uint32_t> &which)
{
    std::vector<float> out;
    for (uint32_t i : which)
        out.insert(out.end(), network[i].begin(), network[i].end());
    return out;
}

// Each landmark is the mean of its network points (x, y), divided by the normalising size
// and clamped; the output holds x0, y0, x1, y1, ...
void map_landmarks(const landmark_decl &lm, const std::vector<float> &points,
                   std::vector<float> &out)
{
    for (size_t i = 0; i < lm.map.size(); ++i) {
        double x = 0, y = 0;
        // Two points with x 100 and 300 and a normalise_x of 400 add 0.25 and 0.75, and the mean
        // is 0.5. values_per_point is the stride, so values after x and y are skipped. A group
        // needs at least one point, as its size is the divisor.
        for (uint32_t p : lm.map[i]) {
            x += points[size_t{p} * lm.values_per_point] / lm.normalise_x;
            y += points[size_t{p} * lm.values_per_point + 1] / lm.normalise_y;
        }
        const double n = static_cast<double>(lm.map[i].size());
        out[2 * i] = static_cast<float>(std::clamp(x / n, lm.clamp_lo, lm.clamp_hi));
        out[2 * i + 1] = static_cast<float>(std::clamp(y / n, lm.clamp_lo, lm.clamp_hi));
    }
}

void map_values(const output_map_decl &vm, const std::vector<std::vector<float>> &network,
                std::vector<float> &out)
{
    std::fill(out.begin(), out.end(), 0.0f);
    // Elements that no entry names keep the 0 from the fill, and if two entries share an index the
    // later one wins. A zero entry does not read the network, so its from and element are not
    // used. one_minus turns 0.9 into 0.1.
    for (const auto &v : vm.values) {
        const float x = v.op == value_op::zero ? 0.0f : network[v.from][v.element];
        out[v.index] = v.op == value_op::one_minus ? 1.0f - x : x;
    }
}

// The head angles of the mesh, refined by the further passes on the picture turned back by
// the roll found so far: yaw, pitch and roll in out.
bool mesh_angles(const angles_decl &an, const std::vector<std::vector<float>> &network,
                 const turned_run &turned, std::vector<float> &out, std::string &why)
{
    rotation r;
    if (!fit_rotation(an.canonical, network[an.from], an.values_per_point, r)) {
        why = "the network's mesh has no extent or is not a number";
        return false;
    }
    head_angles angles = angles_of(r);
    std::vector<std::vector<float>> again;
    for (uint32_t pass = 1; pass < an.passes; ++pass) {
        // Turned back by the roll, the face is nearer upright; the fit there, turned forward
        // again, is the face's rotation in the picture the engine gave.
        const double roll = angles.roll;
        if (!turned(-roll, again, why))
            return false;
        rotation upright;
        if (!fit_rotation(an.canonical, again[an.from], an.values_per_point, upright)) {
            why = "the network's mesh of the turned picture has no extent or is not a number";
            return false;
        }
        r = compose(in_plane(roll), upright);
        angles = angles_of(r);
    }
    out[0] = static_cast<float>(angles.yaw);
    out[1] = static_cast<float>(angles.pitch);
    out[2] = static_cast<float>(angles.roll);
    return true;
}

} // namespace

// Keeps a reference to the adapter, which must outlive the runner, but none to the host model.
output_stage_runner::output_stage_runner(const adapter &a, const host_model &m)
    : adapter_(a), map_(picture_map_of(a.input, m.input.shape[2], m.input.shape[1]))
{
    if (a.stage == output_stage::detection)
        anchors_ = anchor_centres(a.detection);
}

bool output_stage_runner::run(const std::vector<std::vector<float>> &network,
                              std::vector<std::vector<float>> &values, const turned_run &turned,
                              std::string &why) const
{
    const adapter &a = adapter_;
    switch (a.stage) {
    case output_stage::detection: {
        const auto logits = concatenated(network, a.detection.scores);
        const auto regressors = concatenated(network, a.detection.regressors);
        const auto kept =
            detect(a.detection, anchors_, a.input.width, a.input.height, logits, regressors);
        write_detections(kept, map_, a.detection.class_index,
                         {values[0], values[1], values[2], values[3]});
        return true;
    }
    case output_stage::landmarks:
        map_landmarks(a.landmarks, network[a.landmarks.from], values[0]);
        return true;
    case output_stage::value_map: map_values(a.value_map, network, values[0]); return true;
    case output_stage::angles: return mesh_angles(a.angles, network, turned, values[0], why);
    case output_stage::as_is:
    case output_stage::feature:
        for (size_t i = 0; i < values.size(); ++i)
            std::copy(network[i].begin(), network[i].end(), values[i].begin());
        return true;
    }
    why = "no output stage";
    return false;
}

} // namespace ovra::host
