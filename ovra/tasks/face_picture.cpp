// The face picture of the face recognition task: the face's box widened by a fifth on each
// side and grown, within the frame, to the aspect of the caller's picture, so the face is
// never distorted; what the frame cannot fill is zero on two opposite sides. With it the
// face's box and key points in picture coordinates.
#include "ovra/log.h"
#include "ovra/tasks/fr_face.h"

#include <ovra.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ovra::fr {

namespace {

constexpr float picture_margin = 0.2f;

float clamp_unit(float v)
{
    if (!(v > 0.0f))
        return 0.0f;
    return v > 1.0f ? 1.0f : v;
}

// ceilf(v) as a count, at most limit; 0 for what is not a positive number.
std::uint32_t count_of(float v, std::uint32_t limit)
{
    const float c = std::ceil(v);
    if (!(c > 0.0f))
        return 0;
    if (c >= static_cast<float>(limit))
        return limit;
    return static_cast<std::uint32_t>(c);
}

// The region of the frame a picture shows and where its content lies in the picture.
struct layout {
    ovra_bbox region;
    std::uint32_t cols, rows; // the content rectangle
    std::uint32_t pad;        // zero columns (widened) or rows (heightened) beside it
    bool widened;
};

// Grows the expanded box e to the picture's aspect, width first.
layout widen(const ovra_bbox &b, const ovra_bbox &e, float fw, float fh, std::uint32_t wo,
             std::uint32_t ho)
{
    const float ew = e.xmax - e.xmin, eh = e.ymax - e.ymin;
    const auto out_w = static_cast<float>(wo), out_h = static_cast<float>(ho);
    float r = (eh * fh * out_w) / (ew * fw * out_h);
    if (ew * r > 1.0f)
        r = 1.0f / ew;
    const float d = static_cast<float>((r - 1) * 0.5) * ew;
    float x0 = clamp_unit(e.xmin - d);
    float x1 = ew + x0 + 2 * d;
    if (x1 > 1.0f) {
        x1 = 1.0f;
        x0 = clamp_unit(1.0f - ew - 2 * d);
    }
    layout l{{x0, e.ymin, x1, e.ymax}, 0, ho, 0, true};
    l.cols = count_of((x1 - x0) * fw * out_h / (eh * fh), wo);
    l.pad = wo - l.cols;
    if (l.pad == 0)
        return l;
    // The region reached a border of the frame. When the height at which it would have the
    // picture's aspect still covers the face's box, it is cut to that height instead of
    // padded.
    const float hn = static_cast<float>(l.cols) / out_w * eh;
    if (hn > b.ymax - b.ymin) {
        float y0 = clamp_unit((b.ymax + b.ymin - hn) * 0.5f);
        const float y1 = clamp_unit(hn + y0);
        y0 = y1 - hn;
        l.region = {x0, y0, x1, y1};
        l.cols = wo;
        l.pad = 0;
    }
    return l;
}

// Grows the expanded box e to the picture's aspect, height first; no second attempt.
layout heighten(const ovra_bbox &e, float fw, float fh, std::uint32_t wo, std::uint32_t ho)
{
    const float ew = e.xmax - e.xmin, eh = e.ymax - e.ymin;
    const auto out_w = static_cast<float>(wo), out_h = static_cast<float>(ho);
    float r = (ew * fw * out_h) / (eh * fh * out_w);
    if (eh * r > 1.0f)
        r = 1.0f / eh;
    const float d = static_cast<float>((r - 1) * 0.5) * eh;
    float y0 = clamp_unit(e.ymin - d);
    float y1 = eh + y0 + 2 * d;
    if (y1 > 1.0f) {
        y1 = 1.0f;
        y0 = clamp_unit(1.0f - eh - 2 * d);
    }
    layout l{{e.xmin, y0, e.xmax, y1}, wo, 0, 0, false};
    l.rows = count_of((y1 - y0) * fh * out_w / (ew * fw), ho);
    l.pad = ho - l.rows;
    return l;
}

layout fit(const ovra_bbox &b, const ovra_img &frame, std::uint32_t wo, std::uint32_t ho)
{
    ovra_bbox e;
    bbox_expand(&b, &e, picture_margin, picture_margin);
    const auto fw = static_cast<float>(frame.width), fh = static_cast<float>(frame.height);
    const float pw = (e.xmax - e.xmin) * fw, ph = (e.ymax - e.ymin) * fh;
    if (pw * static_cast<float>(ho) < ph * static_cast<float>(wo))
        return widen(b, e, fw, fh, wo, ho);
    return heighten(e, fw, fh, wo, ho);
}

// Zero bytes beside the content: lead and trail columns in every row, or lead rows above
// and trail rows below it.
void clear_padding(const layout &l, std::uint8_t *picture, std::uint32_t stride, std::uint32_t lead,
                   std::uint32_t trail)
{
    if (l.widened) {
        for (std::uint32_t y = 0; y < l.rows; ++y) {
            std::uint8_t *row = picture + std::uint64_t{y} * stride;
            std::memset(row, 0, std::size_t{lead} * 4);
            std::memset(row + (std::uint64_t{lead} + l.cols) * 4, 0, std::size_t{trail} * 4);
        }
        return;
    }
    std::memset(picture, 0, static_cast<std::size_t>(std::uint64_t{lead} * stride));
    std::memset(picture + (std::uint64_t{lead} + l.rows) * stride, 0,
                static_cast<std::size_t>(std::uint64_t{trail} * stride));
}

// A point's coordinate in the picture: t truncated toward zero, moved by offset, kept
// inside 0 to limit - 1.
std::uint16_t picture_coord(float t, std::uint32_t offset, std::uint32_t limit)
{
    double v = 0;
    if (!std::isnan(t))
        v = std::trunc(static_cast<double>(t)) + offset;
    if (!(v > 0))
        return 0;
    const double last = static_cast<double>(limit) - 1;
    return static_cast<std::uint16_t>(v < last ? v : last);
}

// The face's box and key points in the picture: relative to the region, then to the whole
// picture where padding lies beside the content.
void place(const face &f, const layout &l, std::uint32_t lead, std::uint32_t trail)
{
    const ovra_bbox &b = f.box();
    const ovra_bbox &n = l.region;
    const float nw = n.xmax - n.xmin, nh = n.ymax - n.ymin;
    ovra_bbox rel{(b.xmin - n.xmin) / nw, (b.ymin - n.ymin) / nh, (b.xmax - n.xmin) / nw,
                  (b.ymax - n.ymin) / nh};
    const std::uint32_t left = l.widened ? lead : 0, right = l.widened ? trail : 0;
    const std::uint32_t top = l.widened ? 0 : lead, bottom = l.widened ? 0 : trail;
    const auto cols = static_cast<float>(l.cols), rows = static_cast<float>(l.rows);
    if (left + right > 0) {
        const auto all = static_cast<float>(left + right + l.cols);
        rel.xmin = (static_cast<float>(left) + rel.xmin * cols) / all;
        rel.xmax = (static_cast<float>(left) + rel.xmax * cols) / all;
    }
    if (top + bottom > 0) {
        const auto all = static_cast<float>(top + bottom + l.rows);
        rel.ymin = (static_cast<float>(top) + rel.ymin * rows) / all;
        rel.ymax = (static_cast<float>(top) + rel.ymax * rows) / all;
    }
    f.p.out_bbox[f.i] = rel;

    const auto fw = static_cast<float>(f.frame.width), fh = static_cast<float>(f.frame.height);
    auto &points = f.p.out_flm[f.i].points;
    for (int k = 0; k < 5; ++k) {
        const float x = f.landmarks().points[k][0], y = f.landmarks().points[k][1];
        points[k][0] = picture_coord((x / fw - n.xmin) / nw * cols, left, f.p.face_buf.width);
        points[k][1] = picture_coord((y / fh - n.ymin) / nh * rows, top, f.p.face_buf.height);
    }
}

} // namespace

bool task_fr_get_output_img(const face &f, std::uint8_t *picture)
{
    const ovra_frame &out = f.p.face_buf;
    // A stride below the picture's rows would let the resize and the padding write past the
    // caller's area.
    if (out.stride == 0 || out.width == 0 || out.height == 0 || out.stride / 4 < out.width) {
        OVRA_LOG_AS(one_face, 2, "[libovra]Invalid output face image size.");
        return false;
    }
    const layout l = fit(f.box(), f.frame, out.width, out.height);
    const std::uint32_t lead = l.pad >> 1, trail = l.pad - lead;
    std::uint8_t *content =
        picture + (l.widened ? std::uint64_t{lead} * 4 : std::uint64_t{lead} * out.stride);
    ovra_img crop;
    crop_image(&f.frame, &crop, &l.region);
    const ovra_img dst{content, out.stride, l.cols, l.rows};
    if (img_resize_bl(&crop, &dst) != 0) {
        OVRA_LOG_AS("task_fr_get_output_img", 2, "[libovra]resize face to output size failed.\n");
        OVRA_LOG_AS(one_face, 2, "[libovra]get output face image failed.");
        return false;
    }
    if (l.pad > 0)
        clear_padding(l, picture, out.stride, lead, trail);
    if (f.p.out_bbox != nullptr && f.p.out_flm != nullptr)
        place(f, l, lead, trail);
    return true;
}

} // namespace ovra::fr
