/*
 * demo_faces.h - the demo's real chain: face recognition tasks of kind 0 on photos, with the
 * real networks on the host NPU.
 */
#ifndef TOOLS_DEMO_FACES_H
#define TOOLS_DEMO_FACES_H

#include <ovra.h>
#include <ovra_host_npu.h>

#include <stdint.h>
#include <stdio.h>

/* The invoke callback of the real chain: it changes nothing and keeps what the demo shows
 * beside the task's results: the face angle network's angles, the anti-spoofing network's
 * score of each face it rates and the aligned face the recognition network reads. */
int32_t demo_faces_observe(const char *model_path, const ovra_img *input,
                           ovra_host_npu_output *outputs, uint32_t output_count, void *user);

/* Runs face recognition tasks of kind 0 on each photo (PNG or JPEG; one larger than the
 * task's 1920 x 1080 is scaled down to fit first), and, without json, on the first one
 * mirrored: one as a camera runs it (angle gates and anti-spoofing on), one without the angle
 * gates, which gives every face's anti-spoofing verdict, and one without either check, which
 * gives every face's feature. Prints per face its box, key points, pose (with the angle
 * network's angles and the geometric head pose it was merged from), scores and the verdicts
 * of every gate, or "no face found"; writes into out_dir per photo a copy with the boxes and
 * key points drawn, and per face its face picture (box and key points drawn) and the aligned
 * face the recognition network read; then prints the similarity matrix of all faces. With
 * json, also writes one JSON object per photo, one line each, into json. The engine must run
 * with networks 4 and 7 to 11 loaded (not 0) and demo_faces_observe as the invoke callback.
 * 0 when every photo was read and its tasks ran (whether or not it shows a face), or -1. */
int demo_faces(const char *out_dir, const char *const *photos, int count, FILE *json);

#endif /* TOOLS_DEMO_FACES_H */
