/*
 * demo_vision.h - the demo's detection, landmark and recognition steps on a sample frame,
 * with the emulated detector and landmark networks that read the frame's flat-coloured faces.
 */
#ifndef TOOLS_DEMO_VISION_H
#define TOOLS_DEMO_VISION_H

#include <ovra.h>
#include <ovra_host_npu.h>

#include <stdint.h>

/* The detector's outputs for its input: one face detection (model class index 0) per blob
 * of skin colour, by falling score. 0, or nonzero when the outputs are not a detector's. */
int32_t demo_detector_outputs(const ovra_img *input, ovra_host_npu_output *outputs,
                              uint32_t output_count);

/* The landmark network's outputs for a face crop: eyes, nose tip and mouth corners found by
 * their colours, the other landmarks on an oval around them. A crop without them keeps the
 * model file's values. */
int32_t demo_landmark_outputs(const ovra_img *input, ovra_host_npu_output *outputs,
                              uint32_t output_count);

/* Runs a detection task and a landmark task on the PNG frame at frame_path and writes into
 * out_dir the aligned faces, the face thumbnails and a copy of the frame with the boxes and
 * key points drawn, all as PNG files; then the whole chain, a face recognition task of kind
 * 0, with the face pictures (their boxes and key points drawn) written too and the scores and
 * the similarity of two faces' features printed. The engine must run with the detector
 * (network 4) and networks 7 to 11 loaded; network 0 is unloaded for the chain. 0, or -1 with
 * the cause printed. */
int demo_vision(const char *frame_path, const char *out_dir);

#endif /* TOOLS_DEMO_VISION_H */
