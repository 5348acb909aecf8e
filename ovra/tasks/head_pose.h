// The head pose model record, for the tests that check what hp_init prepares.
#ifndef OVRA_TASKS_HEAD_POSE_H
#define OVRA_TASKS_HEAD_POSE_H

#include <cstdint>

namespace ovra::head_pose {

// One block per process: the record followed by its storage.
struct model_record {
    std::uint32_t point_num; // 4
    float *pinv;             // 3 x point_num pseudo-inverse of the model, row-major
    float *model;            // the model points: all X, all Y, all Z
    float *work;             // two rows of point_num floats for one estimate
    float storage[32];       // 12 for pinv, 12 for model, 8 for work
};

// The prepared model, or null.
const model_record *prepared_model();

} // namespace ovra::head_pose

#endif // OVRA_TASKS_HEAD_POSE_H
