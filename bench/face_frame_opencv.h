// OpenCV's view of the alignment benchmarks' images and transforms.
#ifndef BENCH_FACE_FRAME_OPENCV_H
#define BENCH_FACE_FRAME_OPENCV_H

#include "ovra/tasks/face_align.h"

#include <ovra.h>

#include <opencv2/core.hpp>

namespace face_frame {

inline cv::Mat mat_of(const ovra_img &img)
{
    return cv::Mat(static_cast<int>(img.height), static_cast<int>(img.width), CV_8UC4, img.data,
                   img.stride);
}

// OpenCV's form of the transform: it samples pixel (x, y) at M (x, y, 1), where ours
// samples at G (x + 0.5, y + 0.5, 1) - 0.5.
inline cv::Mat opencv_matrix(const ovra::align::affine &g)
{
    cv::Mat m(2, 3, CV_64F);
    for (int r = 0; r < 2; ++r) {
        m.at<double>(r, 0) = g.m[r][0];
        m.at<double>(r, 1) = g.m[r][1];
        m.at<double>(r, 2) = g.m[r][2] + 0.5 * (g.m[r][0] + g.m[r][1]) - 0.5;
    }
    return m;
}

} // namespace face_frame

#endif
