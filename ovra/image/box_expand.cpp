// bbox_expand and fas_bbox_expand: two ways of growing a detection box. Both read the whole
// source box before writing, so source and destination may be the same record.
#include <ovra.h>

namespace {

float clamp_unit(float v)
{
    if (v < 0.0f)
        return 0.0f;
    if (v > 1.0f)
        return 1.0f;
    return v;
}

} // namespace

extern "C" void bbox_expand(const ovra_bbox *src, ovra_bbox *dst, float ratio_x, float ratio_y)
{
    if (src == nullptr || dst == nullptr)
        return;
    const ovra_bbox b = *src;
    const float dx = (b.xmax - b.xmin) * ratio_x;
    const float dy = (b.ymax - b.ymin) * ratio_y;
    *dst = {clamp_unit(b.xmin - dx), clamp_unit(b.ymin - dy), clamp_unit(b.xmax + dx),
            clamp_unit(b.ymax + dy)};
}

// The scale is first limited so that the scaled box fits the unit square; the box is then
// shifted back inside it on whichever side it sticks out, keeping its size.
extern "C" void fas_bbox_expand(const ovra_bbox *src, ovra_bbox *dst, float scale)
{
    if (src == nullptr || dst == nullptr)
        return;
    const ovra_bbox b = *src;
    const float w = b.xmax - b.xmin;
    const float h = b.ymax - b.ymin;
    float s = scale;
    if (1.0f / w <= s)
        s = 1.0f / w;
    if (1.0f / h <= s)
        s = 1.0f / h;
    const float cx = b.xmin + w * 0.5f;
    const float cy = b.ymin + h * 0.5f;
    const float hw = w * s * 0.5f;
    const float hh = h * s * 0.5f;
    ovra_bbox d = {cx - hw, cy - hh, cx + hw, cy + hh};
    if (d.xmin < 0.0f) {
        d.xmax = d.xmax - d.xmin;
        d.xmin = 0.0f;
    }
    if (d.ymin < 0.0f) {
        d.ymax = d.ymax - d.ymin;
        d.ymin = 0.0f;
    }
    if (d.xmax > 1.0f) {
        d.xmin = d.xmin - (d.xmax - 1.0f);
        d.xmax = 1.0f;
    }
    if (d.ymax > 1.0f) {
        d.ymin = d.ymin - (d.ymax - 1.0f);
        d.ymax = 1.0f;
    }
    *dst = d;
}
