// One face on its way through the face recognition task: the steps the task runs around
// the recognition itself (gates and pose scores, the face picture, the anti-spoofing
// check), each in its own file, and the alignment into the recognition input they share.
// Internal: nothing here is exported.
#ifndef OVRA_TASKS_FR_FACE_H
#define OVRA_TASKS_FR_FACE_H

#include "ovra/tasks/face_align.h"

#include <ovra.h>

#include <cstdint>

namespace ovra::fr {

// Every per-face message that names no step of its own reports under this name.
inline constexpr char one_face[] = "task_fr_one_face";

// The recognition network's input: its geometry and the shared NPU input buffer.
struct recognition_input {
    ovra_input_desc desc;
    ovra_buffer buf;
};

// Face j of the caller's arrays, to be kept at index i.
struct face {
    const ovra_fr_param &p;
    ovra_img frame; // in_buf
    std::uint32_t j;
    std::uint32_t i;
    align::affine inverse; // aligned image to frame, once the alignment is built

    const ovra_bbox &box() const { return p.bbox[j]; }
    const ovra_flm &landmarks() const { return p.flm[j]; }
};

// The angle, back-of-head and pose gates (the first two and the pose window only with
// check_angle): false, with the cause logged, drops the face.
bool task_fr_get_flm_angle(const face &f);

// Bytes 0 to 3 of score from the face's angles.
void pose_scores(const ovra_flm &landmarks, ovra_fr_score &score);

// The face picture at picture, with the box and points at entry i of out_bbox and out_flm
// when both are given: false, with the cause logged, drops the face.
bool task_fr_get_output_img(const face &f, std::uint8_t *picture);

// Writes the aligned face into the recognition input (its rows desc.stride apart) with
// f.inverse; false when the frame or the input has no pixels.
bool write_aligned(const face &f, const ovra_input_desc &desc, const ovra_buffer &buf);

enum class fas_verdict { pass, spoofed, dropped };

// The anti-spoofing check of a face whose aligned face is in rec. When it passes, rec is the
// recognition input again (fetched anew), holding the aligned face, flushed. A set-up failure
// is dropped, with the cause logged.
fas_verdict check_spoofing(const face &f, recognition_input &rec);

} // namespace ovra::fr

#endif // OVRA_TASKS_FR_FACE_H
