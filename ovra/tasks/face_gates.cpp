// The face recognition task's gates on one face: its angles from the landmark record, the
// back of a head, and the head pose estimated again from its key points; and the face's
// pose scores. Every window is written so that a value that is not a number lies outside.
#include "ovra/log.h"
#include "ovra/tasks/face_align.h"
#include "ovra/tasks/fr_face.h"

#include <ovra.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ovra::fr {

namespace {

constexpr char gate[] = "task_fr_get_flm_angle";

// Yaw and pitch of the landmark record, degrees.
constexpr float angle_limit = 20.0f;

// The crop the head pose is estimated in: the box 7 % wider on each side.
constexpr float pose_margin_x = 0.07f;

// Windows of the estimated head pose: the nod (+90) and the turn, degrees.
constexpr float nod_min = 60.0f, nod_max = 110.0f;
constexpr float turn_min = -30.0f, turn_max = 30.0f;

bool within(float v, float lo, float hi)
{
    return v >= lo && v <= hi;
}

float clamp_unit(float v)
{
    if (!(v > 0.0f))
        return 0.0f;
    return v > 1.0f ? 1.0f : v;
}

// The head pose of the face's key points, moved into its crop.
bool task_fr_get_pose(const face &f, float angles[3])
{
    ovra_bbox e;
    bbox_expand(&f.box(), &e, pose_margin_x, 0.0f);
    ovra_img crop;
    crop_image(&f.frame, &crop, &e);
    const auto fw = static_cast<float>(f.frame.width), fh = static_cast<float>(f.frame.height);
    const float ew = e.xmax - e.xmin, eh = e.ymax - e.ymin;
    const auto cw = static_cast<float>(crop.width), ch = static_cast<float>(crop.height);
    std::uint16_t points[10];
    for (int k = 0; k < 5; ++k) {
        const float nx = clamp_unit((f.landmarks().points[k][0] / fw - e.xmin) / ew);
        const float ny = clamp_unit((f.landmarks().points[k][1] / fh - e.ymin) / eh);
        points[2 * k] = align::to_pixel(cw * nx);
        points[2 * k + 1] = align::to_pixel(ch * ny);
    }
    if (hp_estimate_head_pose(points, static_cast<std::uint16_t>(crop.width), angles) != 0) {
        OVRA_LOG_AS("task_fr_get_pose", 0, "[libovra]get head pose failed.");
        return false;
    }
    return true;
}

// 100 at 0 degrees down to 0 at 90 and beyond; 0 for an angle that is not a number.
std::uint8_t score_of(float angle)
{
    const double turned = std::fabs(static_cast<double>(angle)) / 90.0;
    if (!(turned <= 1.0))
        return 0;
    return static_cast<std::uint8_t>((1.0 - turned) * 100.0);
}

} // namespace

bool task_fr_get_flm_angle(const face &f)
{
    const ovra_flm &rec = f.landmarks();
    if (f.p.check_angle != 0) {
        if (!within(rec.yaw, -angle_limit, angle_limit) ||
            !within(rec.pitch, -angle_limit, angle_limit)) {
            OVRA_LOG_AS(gate, 0, "[libovra]filted by angle %.2f %.2f %.2f.",
                        static_cast<double>(rec.yaw), static_cast<double>(rec.pitch),
                        static_cast<double>(rec.roll));
            return false;
        }
        if (!(rec.back_score <= rec.front_score)) {
            OVRA_LOG_AS(gate, 0, "[libovra]filted by back face.");
            return false;
        }
    }
    float pose[3];
    if (!task_fr_get_pose(f, pose)) {
        OVRA_LOG_AS(gate, 0, "[libovra]filted by angle calculated.");
        return false;
    }
    if (f.p.check_angle != 0 &&
        (!within(pose[0], nod_min, nod_max) || !within(pose[1], turn_min, turn_max))) {
        OVRA_LOG_AS(gate, 0, "[libovra]filted by angle calculated.");
        return false;
    }
    return true;
}

void pose_scores(const ovra_flm &landmarks, ovra_fr_score &score)
{
    score.pitch_score = score_of(landmarks.pitch);
    score.yaw_score = score_of(landmarks.yaw);
    score.roll_score = score_of(landmarks.roll);
    const float mean =
        (static_cast<float>(score.pitch_score) + static_cast<float>(score.yaw_score)) * 0.5f;
    score.angle_score = static_cast<std::uint8_t>(mean);
}

} // namespace ovra::fr
