// The whole chain on real networks: a face recognition task of kind 0 through ovra_proc_task
// on a photo, on the host NPU's ONNX backend (every network real: detector, facemesh for the
// face class, landmarks and face angles, anti-spoofing and recognition, as scripts/models
// prepares them), against OpenCV DNN running the same networks directly in this process,
// with OpenCV's image functions for everything between them, as an application would: the
// photo letterboxed into the detector, the best detection decoded, the face crop resized into
// the landmark network, the key points averaged from its mesh, the face's angles fitted from
// the mesh (cv::SVD) and refined on the crop turned back twice, the anti-spoofing crop
// resized and rated, the face warped onto the engine's template with cv::warpAffine and the
// feature normalised. The difference in wall time per frame is our overhead on top of the networks
// (the engine's ring and worker, the 16:9 canvas, the detection stage, the crops and
// resizes, head pose, gates, face picture, quality and the 11-bit warp, the NPU layer's
// copies); bench/host_npu_bench.cpp times each network alone the same way.
//
// fr_kind0_astronaut: scikit-image's astronaut without the angle gates and the anti-spoofing
// check (the smiling face's geometric pitch exceeds the angle gate, and the anti-spoofing
// network takes this photo for a print, which would leave it without a feature): detector,
// landmarks, recognition.
// fr_kind0_hopper_all_checks: matplotlib's Grace Hopper with every check on, as a camera runs
// the task: the anti-spoofing network too.
//
// Both sides give the face's unit feature; the deviation is 1 - their cosine (the two
// sides find the face in a differently padded picture and resample it their own ways).
// Needs the models of scripts/models (build/models, or CAM_MODELS_DIR) and the photos;
// without them no case is registered and the program says why. Host only: the cross build
// has neither OpenCV DNN nor the networks.
#include "bench/harness/bench.h"
#include "bench/real_models.h"
#include "support/png_image.h"

#include <ovra.h>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint32_t feature_floats = 512, feature_bytes = feature_floats * 4;

using real_models::dir_ops;

struct photo_case {
    const char *name;
    const char *path;
    bool checks; // the angle gates and the anti-spoofing check
};

const photo_case photos[] = {
    {"fr_kind0_astronaut", "/usr/lib/python3/dist-packages/skimage/data/astronaut.png", false},
    {"fr_kind0_hopper_all_checks", "/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg",
     true},
};

// An RGBA picture of packed rows: PNG through libpng, JPEG through OpenCV.
bool read_photo(const char *path, support::rgba_image &out)
{
    const std::string p = path;
    if (p.size() > 4 && p.compare(p.size() - 4, 4, ".png") == 0) {
        std::string why;
        return support::read_png(p, out, why);
    }
    const cv::Mat bgr = cv::imread(p, cv::IMREAD_COLOR);
    if (bgr.empty())
        return false;
    cv::Mat rgba;
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    out.width = static_cast<uint32_t>(rgba.cols);
    out.height = static_cast<uint32_t>(rgba.rows);
    out.pixels.assign(rgba.data, rgba.data + rgba.total() * 4);
    return true;
}

// ------------------------------------------------------------------------------- ours

// The engine on the real models, with the networks of the chain loaded: one for the
// program, shared by the cases (one engine runs in a process).
class chain_engine {
public:
    chain_engine() : dir_(ovra::registry::model_dir(), dir_ops)
    {
        if (ovra_ctx_init(OVRA_TASK_FLAG_LOAD | OVRA_TASK_FLAG_UNLOAD | OVRA_TASK_FLAG_FR) != 0)
            bench::fail("the engine does not start on " + real_models::dir());
        // Network 4, not 0: kind 0 takes the first loaded detector, and 4 is the one for the
        // task's 16:9 canvas.
        for (uint32_t id : {OVRA_NET_OBJ_DETECTION, OVRA_NET_FCLS, OVRA_NET_FACE_LANDMARK,
                            OVRA_NET_FANGLE, OVRA_NET_FAS, OVRA_NET_FACE_RECOGNITION}) {
            ovra_net_param p{id, 0, 0};
            if (ovra_proc_task(OVRA_TASK_LOAD, &p) != 0)
                bench::fail("network " + std::to_string(id) + " does not load from " +
                            real_models::dir());
        }
    }
    ~chain_engine() { ovra_ctx_deinit(); }

private:
    base::scoped_seam<ovra::registry::model_dir_ops> dir_;
};

// One photo's task: the frame in NPU memory and the caller's arrays.
class our_task {
public:
    our_task(const support::rgba_image &photo, bool checks) : checks_(checks)
    {
        frame_.buf.size = photo.stride() * photo.height;
        if (ovra_alloc_buffer(&frame_.buf, 1) != 0)
            bench::fail("no NPU memory for the frame");
        std::memcpy(frame_.buf.virt, photo.pixels.data(), frame_.buf.size);
        ovra_flush_cache(frame_.buf.virt, frame_.buf.size);
        frame_.stride = photo.stride();
        frame_.width = photo.width;
        frame_.height = photo.height;
    }
    ~our_task() { ovra_free_buffer(&frame_.buf); }

    // One task: the feature of the one face.
    std::string_view run()
    {
        ovra_fr_param p{};
        p.type = OVRA_FR_ALL;
        p.det_thresh = 0.5f;
        p.bbox = boxes_.data();
        p.flm = flm_.data();
        p.scores = scores_.data();
        p.face_num = 5;
        p.check_angle = checks_ ? 1 : 0;
        p.check_fas = checks_ ? 1 : 0;
        p.in_buf = frame_;
        p.feature_buf = {features_.data(), 0, static_cast<uint32_t>(features_.size() * 4)};
        if (ovra_proc_task(OVRA_TASK_FR, &p) != 0 || p.face_num != 1 || scores_[0].fas_flag != 0)
            bench::fail("the face recognition task did not give the photo's one face a feature");
        return {reinterpret_cast<const char *>(features_.data()), feature_bytes};
    }

private:
    bool checks_;
    ovra_frame frame_{};
    std::array<ovra_bbox, 5> boxes_{};
    std::array<ovra_flm, 5> flm_{};
    std::array<ovra_fr_score, 5> scores_{};
    std::vector<float> features_ = std::vector<float>(5 * feature_floats);
};

// ------------------------------------------------------------------------ the reference

float sigmoid(float x)
{
    return 1.0f / (1.0f + std::exp(-std::clamp(x, -100.0f, 100.0f)));
}

// A box in pixels, x0 y0 x1 y1.
struct box {
    double x0, y0, x1, y1;
};

cv::Rect inside(const box &b, const cv::Mat &image)
{
    const int x0 = std::clamp(static_cast<int>(b.x0), 0, image.cols - 1);
    const int y0 = std::clamp(static_cast<int>(b.y0), 0, image.rows - 1);
    const int x1 = std::clamp(static_cast<int>(std::ceil(b.x1)), x0 + 1, image.cols);
    const int y1 = std::clamp(static_cast<int>(std::ceil(b.y1)), y0 + 1, image.rows);
    return {x0, y0, x1 - x0, y1 - y0};
}

// The same four networks run directly by OpenCV DNN, as an application would.
class direct_chain {
public:
    direct_chain()
        : detector_(cv::dnn::readNetFromONNX(real_models::dir() + "/blazeface_256.onnx")),
          mesh_(cv::dnn::readNetFromONNX(real_models::dir() + "/facemesh.onnx")),
          spoof_(cv::dnn::readNetFromONNX(real_models::dir() + "/antispoof.onnx")),
          recognition_(cv::dnn::readNetFromONNX(real_models::dir() + "/faceres.onnx")),
          canonical_(read_canonical(real_models::dir() + "/facemesh_canonical.json"))
    {
    }

    // The feature of the photo's best face, normalised; fails the program when there is no
    // face or, with the check, when the anti-spoofing network does not pass it.
    std::string_view run(const cv::Mat &rgba, bool check_fas)
    {
        cv::Mat rgb;
        cv::cvtColor(rgba, rgb, cv::COLOR_RGBA2RGB);
        const box face = detect(rgb);
        const auto points = key_points(rgb, face);
        if (check_fas && live_score(rgb, face) <= 0.75f)
            bench::fail("the anti-spoofing network does not pass the face");
        recognise(rgb, points);
        return {reinterpret_cast<const char *>(feature_.data()), feature_bytes};
    }

private:
    // The photo centred on a black square, scaled to 256, scores and regressors of the two
    // anchor grids (16 x 16 x 2, then 8 x 8 x 6); the best anchor's box.
    box detect(const cv::Mat &rgb)
    {
        const int side = std::max(rgb.cols, rgb.rows);
        const int ox = (side - rgb.cols) / 2, oy = (side - rgb.rows) / 2;
        cv::Mat square, small, input;
        cv::copyMakeBorder(rgb, square, oy, side - rgb.rows - oy, ox, side - rgb.cols - ox,
                           cv::BORDER_CONSTANT, cv::Scalar::all(0));
        cv::resize(square, small, cv::Size(256, 256), 0, 0, cv::INTER_LINEAR);
        small.convertTo(input, CV_32F, 1 / 127.5, -1.0);
        const int shape[4] = {1, 256, 256, 3};
        detector_.setInput(input.reshape(1, 4, shape), "input:0");
        detector_.forward(outs_, std::vector<cv::String>{"Identity:0", "Identity_1:0",
                                                         "Identity_2:0", "Identity_3:0"});
        int best = -1;
        float best_logit = -1e30f;
        for (int g = 0; g < 2; ++g)
            for (int i = 0; i < static_cast<int>(outs_[g].total()); ++i)
                if (outs_[g].ptr<float>()[i] > best_logit) {
                    best_logit = outs_[g].ptr<float>()[i];
                    best = g == 0 ? i : 512 + i;
                }
        if (sigmoid(best_logit) < 0.5f)
            bench::fail("OpenCV DNN finds no face");
        const bool fine = best < 512;
        const int cell = fine ? best / 2 : (best - 512) / 6, cells = fine ? 16 : 8;
        const double ax = (cell % cells + 0.5) / cells, ay = (cell / cells + 0.5) / cells;
        const float *r = outs_[fine ? 2 : 3].ptr<float>() + (fine ? best : best - 512) * 16;
        const double cx = ax * 256 + r[0], cy = ay * 256 + r[1], scale = side / 256.0;
        return {(cx - r[2] / 2) * scale - ox, (cy - r[3] / 2) * scale - oy,
                (cx + r[2] / 2) * scale - ox, (cy + r[3] / 2) * scale - oy};
    }

    // The eye centres, nose tip and mouth corners from the mesh of the face crop (the box
    // widened by 2.5 % on every side), in photo pixels.
    std::array<cv::Point2d, 5> key_points(const cv::Mat &rgb, const box &b)
    {
        const double dx = (b.x1 - b.x0) * 0.025, dy = (b.y1 - b.y0) * 0.025;
        const cv::Rect crop = inside({b.x0 - dx, b.y0 - dy, b.x1 + dx, b.y1 + dy}, rgb);
        cv::Mat face;
        cv::resize(rgb(crop), face, cv::Size(192, 192), 0, 0, cv::INTER_LINEAR);
        mesh_.setInput(cv::dnn::blobFromImage(face, 1 / 255.0), "input");
        // A copy: the network's further passes reuse its output memory.
        const cv::Mat mesh = mesh_.forward("mesh").clone();
        face_angles(face, mesh);
        const float *m = mesh.ptr<float>();
        const auto mean = [&](std::initializer_list<int> ids) {
            cv::Point2d p(0, 0);
            for (int id : ids)
                p += cv::Point2d(m[3 * id], m[3 * id + 1]);
            p *= 1.0 / static_cast<double>(ids.size());
            return cv::Point2d(crop.x + p.x * crop.width / 192, crop.y + p.y * crop.height / 192);
        };
        return {mean({33, 133, 159, 145}), mean({362, 263, 386, 374}), mean({1}), mean({61}),
                mean({291})};
    }

    // The anti-spoofing score of the box scaled by 2.7 about its centre.
    float live_score(const cv::Mat &rgb, const box &b)
    {
        const double cx = (b.x0 + b.x1) / 2, cy = (b.y0 + b.y1) / 2;
        const double hw = (b.x1 - b.x0) * 1.35, hh = (b.y1 - b.y0) * 1.35;
        cv::Mat face;
        cv::resize(rgb(inside({cx - hw, cy - hh, cx + hw, cy + hh}, rgb)), face, cv::Size(128, 128),
                   0, 0, cv::INTER_LINEAR);
        spoof_.setInput(cv::dnn::blobFromImage(face, 1 / 255.0), "input");
        return spoof_.forward("score").ptr<float>()[0];
    }

    // The face turned and scaled so that its eyes lie on the template's in 224 x 224, white
    // outside, the feature normalised.
    void recognise(const cv::Mat &rgb, const std::array<cv::Point2d, 5> &p)
    {
        const double tx0 = g_dst_flm_norm[0] * 224, ty0 = g_dst_flm_norm[1] * 224;
        const double tx1 = g_dst_flm_norm[2] * 224, ty1 = g_dst_flm_norm[3] * 224;
        const cv::Point2d d = p[1] - p[0];
        const double scale = std::hypot(tx1 - tx0, ty1 - ty0) / std::hypot(d.x, d.y);
        const double theta = std::atan2(d.y, d.x);
        const double a = scale * std::cos(theta), b = scale * std::sin(theta);
        const cv::Point2d c = (p[0] + p[1]) * 0.5;
        const double m[6] = {a,  b, (tx0 + tx1) / 2 - (a * c.x + b * c.y),
                             -b, a, (ty0 + ty1) / 2 - (-b * c.x + a * c.y)};
        cv::Mat aligned;
        cv::warpAffine(rgb, aligned, cv::Mat(2, 3, CV_64F, const_cast<double *>(m)),
                       cv::Size(224, 224), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                       cv::Scalar::all(255));
        recognition_.setInput(cv::dnn::blobFromImage(aligned), "input");
        const cv::Mat f = recognition_.forward("feature");
        double norm = 0;
        for (uint32_t k = 0; k < feature_floats; ++k)
            norm += double{f.ptr<float>()[k]} * f.ptr<float>()[k];
        for (uint32_t k = 0; k < feature_floats; ++k)
            feature_[k] = static_cast<float>(f.ptr<float>()[k] / std::sqrt(norm));
    }

    // The canonical frontal mesh, 468 x 3, centred, in the engine's frame (y up, z towards
    // the viewer).
    static cv::Mat read_canonical(const std::string &path)
    {
        cv::FileStorage fs(path, cv::FileStorage::READ | cv::FileStorage::FORMAT_JSON);
        cv::Mat out(0, 3, CV_64F);
        for (const auto &p : fs["mesh"]) {
            const double row[3] = {p[0].real(), -p[1].real(), -p[2].real()};
            out.push_back(cv::Mat(1, 3, CV_64F, const_cast<double *>(row)));
        }
        if (out.rows != 468)
            bench::fail("no canonical face mesh in " + path);
        cv::Mat mean;
        cv::reduce(out, mean, 0, cv::REDUCE_AVG);
        return out - cv::repeat(mean, out.rows, 1);
    }

    // The rotation carrying the canonical mesh onto facemesh's (Kabsch: the SVD of the
    // cross-covariance), in the engine's frame.
    cv::Matx33d fit(const cv::Mat &mesh) const
    {
        cv::Mat points(468, 3, CV_64F);
        const float *m = mesh.ptr<float>();
        for (int i = 0; i < 468; ++i) {
            points.at<double>(i, 0) = m[3 * i];
            points.at<double>(i, 1) = -m[3 * i + 1];
            points.at<double>(i, 2) = -m[3 * i + 2];
        }
        cv::Mat mean;
        cv::reduce(points, mean, 0, cv::REDUCE_AVG);
        points -= cv::repeat(mean, points.rows, 1);
        cv::Mat w, u, vt;
        cv::SVD::compute(canonical_.t() * points, w, u, vt);
        cv::Mat r = vt.t() * u.t();
        if (cv::determinant(r) < 0) {
            cv::Mat d = cv::Mat::eye(3, 3, CV_64F);
            d.at<double>(2, 2) = -1;
            r = vt.t() * d * u.t();
        }
        return cv::Matx33d(r);
    }

    static double roll_of(const cv::Matx33d &r)
    {
        return std::atan2(-r(0, 1), r(0, 0)) * 180 / CV_PI;
    }

    // The face angle network's work: the fit, then twice the fit on the crop turned back by
    // the roll so far, turned forward again.
    void face_angles(const cv::Mat &face, const cv::Mat &mesh)
    {
        cv::Matx33d r = fit(mesh);
        for (int pass = 1; pass < 3; ++pass) {
            const double roll = roll_of(r);
            cv::Mat turned;
            cv::warpAffine(face, turned, cv::getRotationMatrix2D({95.5f, 95.5f}, -roll, 1.0),
                           face.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
            mesh_.setInput(cv::dnn::blobFromImage(turned, 1 / 255.0), "input");
            const double t = roll * CV_PI / 180;
            const cv::Matx33d in_plane(std::cos(t), -std::sin(t), 0, std::sin(t), std::cos(t), 0, 0,
                                       0, 1);
            r = in_plane * fit(mesh_.forward("mesh"));
        }
        roll_ = roll_of(r);
    }

    cv::dnn::Net detector_, mesh_, spoof_, recognition_;
    cv::Mat canonical_;
    double roll_ = 0;
    std::vector<cv::Mat> outs_;
    std::array<float, feature_floats> feature_{};
};

// 1 - the cosine of the two unit features.
double feature_deviation(std::string_view ours, std::string_view ref)
{
    if (ours.size() != feature_bytes || ref.size() != feature_bytes)
        return 2;
    double dot = 0;
    for (uint32_t k = 0; k < feature_floats; ++k) {
        float a = 0, b = 0;
        std::memcpy(&a, ours.data() + 4 * k, 4);
        std::memcpy(&b, ref.data() + 4 * k, 4);
        dot += double{a} * b;
    }
    return 1 - dot;
}

// Both sides of one photo, made when its case first runs; the engine is the program's.
struct photo_fixture {
    photo_fixture(const photo_case &c, std::shared_ptr<bench::lazy<chain_engine>> engine)
        : engine(std::move(engine))
    {
        if (!read_photo(c.path, photo))
            bench::fail(std::string("cannot read ") + c.path);
        this->engine->get();
        ours = std::make_unique<our_task>(photo, c.checks);
        rgba = cv::Mat(static_cast<int>(photo.height), static_cast<int>(photo.width), CV_8UC4,
                       photo.pixels.data(), photo.stride());
    }
    std::shared_ptr<bench::lazy<chain_engine>> engine;
    support::rgba_image photo;
    std::unique_ptr<our_task> ours;
    direct_chain direct;
    cv::Mat rgba;
};

std::string missing()
{
    if (std::string why = real_models::missing(); !why.empty())
        return why;
    struct stat st {};
    for (const auto &c : photos)
        if (::stat(c.path, &st) != 0)
            return std::string(c.path) + " is missing (scripts/bootstrap --models)";
    return "";
}

} // namespace

void bench::register_cases()
{
    const std::string why = missing();
    if (!why.empty()) {
        std::fprintf(stderr, "real_chain_bench: %s; nothing to time\n", why.c_str());
        return;
    }
    auto engine = std::make_shared<bench::lazy<chain_engine>>(
        [] { return std::make_unique<chain_engine>(); });
    for (const auto &c : photos) {
        auto fixture = std::make_shared<bench::lazy<photo_fixture>>(
            [&c, engine] { return std::make_unique<photo_fixture>(c, engine); });
        bench::bench_case bc;
        bc.name = c.name;
        bc.counted_in = bench::unit::frame;
        bc.units = 1;
        bc.note = std::string("a face recognition task of kind 0 on ") +
                  (c.checks ? "Grace Hopper with every check on (detector, landmarks, "
                              "anti-spoofing, recognition)"
                            : "the astronaut without the angle gates and anti-spoofing "
                              "(detector, landmarks, recognition)") +
                  " through ovra_proc_task on the host NPU's ONNX backend, against OpenCV DNN "
                  "running the same networks directly with OpenCV's resize and warpAffine "
                  "between them; deviation 1 - cosine of the features";
        bc.tag = "real networks, per frame";
        bc.host_only = "needs OpenCV DNN and the converted networks, which the cross build lacks";
        bc.deviation = feature_deviation;
        bc.max_deviation = 0.05;
        bc.sides.push_back({"ours", [fixture] { return fixture->get().ours->run(); }});
        bc.sides.push_back({"ref_opencv_dnn", [fixture, &c] {
                                auto &f = fixture->get();
                                return f.direct.run(f.rgba, c.checks);
                            }});
        bench::add(std::move(bc));
    }
}
