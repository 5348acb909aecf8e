// The detection stage in double precision, in the order of its reference
// (scripts/modelconv/detection.py), so that both keep the same boxes.
#include "ovra/platform/host/detection_stage.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace ovra::host {

namespace {

// The logit is clamped to [-clamp, clamp] before the exponential: with clamp 100, a logit of 250
// counts as 100, and a logit of 0 gives 0.5. clamp must not be negative, since std::clamp needs
// its low bound at or below its high one.
double sigmoid(float logit, double clamp)
{
    const double x = std::clamp(static_cast<double>(logit), -clamp, clamp);
    return 1.0 / (1.0 + std::exp(-x));
}

double area(const detection &b)
{
    return (b.xmax - b.xmin) * (b.ymax - b.ymin);
}

double iou(const detection &a, const detection &b)
{
    // Each side of the overlap stops at 0; for boxes apart in both axes, two negative sides would
    // otherwise multiply to a positive area.
    const double ix = std::max(0.0, std::min(a.xmax, b.xmax) - std::max(a.xmin, b.xmin));
    const double iy = std::max(0.0, std::min(a.ymax, b.ymax) - std::max(a.ymin, b.ymin));
    const double inter = ix * iy;
    // The overlap lies in both areas, so it is taken off once: two 0.2 x 0.2 boxes shifted by 0.1
    // in x share 0.02 of 0.06, an overlap of 1/3.
    const double uni = area(a) + area(b) - inter;
    return uni > 0 ? inter / uni : 0.0;
}

} // namespace

std::vector<std::array<double, 2>> anchor_centres(const detection_decl &d)
{
    std::vector<std::array<double, 2>> out;
    out.reserve(d.anchors());
    // The position in this list is the index of the anchor's logit and regressors, so the nesting
    // must follow the network's order. With 2 cells, centre 0.5 and 2 anchors per cell, (0.25,
    // 0.25) comes twice, then (0.75, 0.25) twice.
    for (const auto &g : d.grids)
        for (uint32_t y = 0; y < g.cells; ++y)
            for (uint32_t x = 0; x < g.cells; ++x)
                for (uint32_t k = 0; k < g.per_cell; ++k)
                    out.push_back(
                        {(x + d.anchor_centre) / g.cells, (y + d.anchor_centre) / g.cells});
    return out;
}

std::vector<detection> detect(const detection_decl &d,
                              const std::vector<std::array<double, 2>> &anchors, uint32_t width,
                              uint32_t height, std::span<const float> logits,
                              std::span<const float> regressors)
{
    // The shortest input decides: 150 regressor values of length 18 make 8 boxes, even with 10
    // anchors. regressor_length must be at least 4, as r[0] to r[3] are read below.
    const size_t n =
        std::min({anchors.size(), logits.size(), regressors.size() / d.regressor_length});
    std::vector<detection> boxes;
    std::vector<size_t> order;
    boxes.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const float *r = regressors.data() + i * d.regressor_length;
        // With width 128, an anchor at x 0.25, r[0] = 16 and r[2] = 32 give cx 0.375 and w 0.25,
        // so the box runs from 0.25 to 0.5.
        const double cx = anchors[i][0] + r[0] / static_cast<double>(width);
        const double cy = anchors[i][1] + r[1] / static_cast<double>(height);
        const double w = r[2] / static_cast<double>(width);
        const double h = r[3] / static_cast<double>(height);
        boxes.push_back(
            {cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2, sigmoid(logits[i], d.score_clamp)});
        // A score that is not a number never reaches the threshold.
        if (boxes.back().score >= d.score_threshold)
            order.push_back(i);
    }
    // Stable, so that equal scores stay in anchor order and the same boxes win on each run.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return boxes[a].score > boxes[b].score; });

    std::vector<detection> kept;
    // Indexed by anchor, like boxes, not by rank in order.
    std::vector<bool> dropped(n, false);
    for (size_t k = 0; k < order.size() && kept.size() < d.max_detections; ++k) {
        const size_t best = order[k];
        if (dropped[best])
            continue;
        kept.push_back(boxes[best]);
        // Only lower-ranked boxes need a look, as those before k are already kept or dropped. An
        // overlap equal to nms_iou is kept.
        for (size_t j = k + 1; j < order.size(); ++j)
            if (!dropped[order[j]] && !(iou(boxes[best], boxes[order[j]]) <= d.nms_iou))
                dropped[order[j]] = true;
    }
    return kept;
}

void write_detections(const std::vector<detection> &kept, const picture_map &map,
                      uint32_t class_index, const detection_tensors &out)
{
    const size_t rows = std::min({out.boxes.size() / 4, out.classes.size(), out.scores.size()});
    const size_t n = std::min(kept.size(), rows);
    // Cleared in full first, so rows past n hold no results of an earlier call, even when nothing
    // was kept.
    std::fill(out.boxes.begin(), out.boxes.end(), 0.0f);
    std::fill(out.classes.begin(), out.classes.end(), 0.0f);
    std::fill(out.scores.begin(), out.scores.end(), 0.0f);
    std::fill(out.count.begin(), out.count.end(), 0.0f);
    for (size_t i = 0; i < n; ++i) {
        const detection &b = kept[i];
        float *box = out.boxes.data() + 4 * i;
        box[0] = static_cast<float>(b.ymin * map.sy + map.ty);
        box[1] = static_cast<float>(b.xmin * map.sx + map.tx);
        box[2] = static_cast<float>(b.ymax * map.sy + map.ty);
        box[3] = static_cast<float>(b.xmax * map.sx + map.tx);
        out.classes[i] = static_cast<float>(class_index);
        out.scores[i] = static_cast<float>(b.score);
    }
    if (!out.count.empty())
        out.count[0] = static_cast<float>(n);
}

} // namespace ovra::host
