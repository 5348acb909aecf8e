// The engine under load: many threads submit every task type (load, unload, object
// detection with both detectors, face landmarks, face recognition of all three kinds) on
// two pictures, while another thread stops and starts the engine and unloads models. Every
// call must return its own result: what the same call gave on an undisturbed engine, bit
// for bit, or a documented failure value (-1 with its counts 0, or 0 with faces dropped
// when a network it needed was not loaded, each kept face being one of the undisturbed
// run's). A watchdog ends the program when no call returns for a long while, and at the end
// every NPU allocation must be back.
//
// The networks: the converted real face networks (build/models, or CAM_MODELS_DIR) through
// the host NPU's ONNX backend where they are there, on two photos; otherwise the sample
// host models of examples/models on two made-up pictures, with a recognition network whose
// features are computed from its input by the invoke callback (so that an input mixed up
// between calls shows).
//
// Sizes from the environment: CAM_LOAD_SECONDS (4), CAM_LOAD_THREADS (8),
// CAM_LOAD_WATCHDOG_SECONDS (120). The figures are recorded as test properties.
#include "engine_support.h"
#include "test_npu.h"
#if CAM_HAVE_REAL_MODELS
#include "real_models.h"
#endif

#include "base/seam.h"
#include "ovra/registry/model_dir.h"

#include <ovra.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

long env_or(const char *name, long fallback)
{
    const char *v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? std::strtol(v, nullptr, 10) : fallback;
}

constexpr int32_t all_flags = OVRA_TASK_FLAG_LOAD | OVRA_TASK_FLAG_UNLOAD | OVRA_TASK_FLAG_OD |
                              OVRA_TASK_FLAG_FLM | OVRA_TASK_FLAG_FR;
constexpr std::array<uint32_t, 7> networks = {
    OVRA_NET_MOT, OVRA_NET_OBJ_DETECTION,   OVRA_NET_FCLS, OVRA_NET_FACE_LANDMARK, OVRA_NET_FANGLE,
    OVRA_NET_FAS, OVRA_NET_FACE_RECOGNITION};

// ---------------------------------------------------------------- the model directory

std::string dir_in_use;
const char *dir_of_models()
{
    return dir_in_use.c_str();
}
constexpr ovra::registry::model_dir_ops dir_ops{dir_of_models};

bool exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The sample recognition network's features: 512 sums over strips of its input, so that
// they depend on every pixel it was given.
int32_t sample_features(const char *model_path, const ovra_img *input, test_npu::output *outputs,
                        uint32_t count, void *)
{
    if (std::strstr(model_path, "face_recognition") == nullptr || count == 0 ||
        outputs[0].count < 512 || input == nullptr || input->data == nullptr)
        return 0;
    const uint8_t *px = input->data;
    const uint32_t row = input->width * 4;
    for (uint32_t k = 0; k < 512; ++k) {
        uint32_t sum = 0;
        const uint32_t y = k % input->height;
        for (uint32_t x = 0; x < row; x += 3)
            if ((x + k) % row % 4 != 3) // the fourth byte of a pixel is not the network's
                sum = sum * 31 + px[size_t{y} * input->stride + (x + k) % row];
        outputs[0].values[k] = static_cast<float>(sum % 1000) / 1000.0f - 0.5f;
    }
    return 0;
}

// ---------------------------------------------------------------- pictures

struct picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
    ovra_frame frame() const
    {
        return {{const_cast<uint8_t *>(pixels.data()), 0, static_cast<uint32_t>(pixels.size())},
                width * 4,
                width,
                height};
    }
};

picture made_up(uint32_t width, uint32_t height, uint32_t seed)
{
    picture p{width, height, std::vector<uint8_t>(size_t{width} * height * 4)};
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t *q = &p.pixels[(size_t{y} * width + x) * 4];
            q[0] = static_cast<uint8_t>(x * 255 / width);
            q[1] = static_cast<uint8_t>(y * 255 / height);
            q[2] = static_cast<uint8_t>(rng());
            q[3] = 255;
        }
    return p;
}

// ---------------------------------------------------------------- one call of each kind

constexpr uint32_t most_faces = 5;
constexpr uint32_t align_side = 112;
constexpr uint32_t face_w = 120, face_h = 150;
constexpr float untouched = 7.0f; // no unit vector holds it

// What one call gave, in a form that compares bit for bit.
struct outcome {
    int32_t result = 0;
    uint32_t count = 0;                    // num, face_num
    uint32_t mask = 0;                     // face_mask, thumb_num
    std::vector<std::vector<uint8_t>> per; // one entry per result or kept face
    std::vector<uint8_t> rest;             // whatever is not per face
    bool operator==(const outcome &) const = default;
};

template <typename T> void append(std::vector<uint8_t> &out, const T &v)
{
    const auto *b = reinterpret_cast<const uint8_t *>(&v);
    out.insert(out.end(), b, b + sizeof v);
}

outcome run_od(uint32_t net, const picture &pic)
{
    std::vector<ovra_od_result> results(50);
    ovra_od_param p{};
    p.net_id = net;
    p.score_thresh = 0.3f;
    p.results = results.data();
    p.num = static_cast<uint16_t>(results.size());
    p.frame = pic.frame();
    outcome o;
    o.result = ovra_proc_task(OVRA_TASK_OD, &p);
    o.count = p.num;
    for (uint32_t i = 0; i < p.num && i < results.size(); ++i) {
        ovra_od_result r = results[i];
        r.reserved = 0; // not written
        o.per.emplace_back();
        append(o.per.back(), r);
    }
    return o;
}

outcome run_flm(const picture &pic, const std::vector<ovra_bbox> &boxes)
{
    std::vector<ovra_bbox> bbox = boxes;
    std::vector<ovra_flm> flm(bbox.size());
    std::vector<uint8_t> aligned(bbox.size() * align_side * align_side * 4);
    ovra_flm_param p{};
    p.bbox = bbox.data();
    p.flm = flm.data();
    p.face_num = static_cast<uint16_t>(bbox.size());
    p.in_buf = pic.frame();
    p.align_buf = {{aligned.data(), 0, static_cast<uint32_t>(aligned.size())},
                   align_side * 4,
                   align_side,
                   align_side};
    outcome o;
    o.result = ovra_proc_task(OVRA_TASK_FLM, &p);
    o.count = p.face_num;
    for (uint32_t i = 0; i < p.face_num && i < bbox.size(); ++i) {
        o.per.emplace_back();
        append(o.per.back(), bbox[i]);
        append(o.per.back(), flm[i]);
        const auto *img = aligned.data() + size_t{i} * align_side * align_side * 4;
        o.per.back().insert(o.per.back().end(), img, img + align_side * align_side * 4);
    }
    return o;
}

// Kind 0 finds the faces itself; kind 1 takes boxes and landmark records; kind 2 the whole
// frame.
outcome run_fr(uint32_t kind, const picture &pic, const std::vector<ovra_bbox> &boxes,
               const std::vector<ovra_flm> &flms)
{
    std::array<ovra_bbox, most_faces> bbox{}, out_bbox{};
    std::array<ovra_flm, most_faces> flm{}, out_flm{};
    std::array<ovra_fr_score, most_faces> scores{};
    std::vector<float> features(most_faces * 512, untouched);
    std::vector<uint8_t> faces(most_faces * face_w * face_h * 4);
    ovra_fr_param p{};
    p.type = kind;
    p.det_thresh = 0.5f;
    p.bbox = bbox.data();
    p.out_bbox = out_bbox.data();
    p.flm = flm.data();
    p.out_flm = out_flm.data();
    p.scores = scores.data();
    p.face_num = most_faces;
    if (kind == OVRA_FR_NO_DET) {
        p.face_num = static_cast<uint16_t>(std::min<size_t>(boxes.size(), most_faces));
        for (uint32_t i = 0; i < p.face_num; ++i) {
            bbox[i] = boxes[i];
            flm[i] = flms[i];
        }
    }
    p.check_fas = kind == OVRA_FR_ALL ? 1 : 0;
    p.in_buf = pic.frame();
    p.face_buf = {
        {faces.data(), 0, static_cast<uint32_t>(faces.size())}, face_w * 4, face_w, face_h};
    p.feature_buf = {features.data(), 0, static_cast<uint32_t>(features.size() * sizeof(float))};
    outcome o;
    o.result = ovra_proc_task(OVRA_TASK_FR, &p);
    if (kind == OVRA_FR_ONLY) {
        o.rest.assign(reinterpret_cast<const uint8_t *>(features.data()),
                      reinterpret_cast<const uint8_t *>(features.data() + 512));
        return o;
    }
    o.count = p.face_num;
    o.mask = p.face_mask;
    for (uint32_t i = 0; i < p.face_num && i < most_faces; ++i) {
        o.per.emplace_back();
        auto &f = o.per.back();
        append(f, bbox[i]);
        append(f, flm[i]);
        append(f, scores[i]);
        append(f, out_bbox[i]);
        append(f, out_flm[i].points);
        const auto *feat = reinterpret_cast<const uint8_t *>(features.data() + size_t{i} * 512);
        f.insert(f.end(), feat, feat + 2048);
        const auto *img = faces.data() + size_t{i} * face_w * face_h * 4;
        f.insert(f.end(), img, img + face_w * face_h * 4);
    }
    return o;
}

// ---------------------------------------------------------------- judging a call

enum class verdict { exact, partial, refused, wrong };

// A call that did not fail must be one of the undisturbed run's outcomes, or keep only some
// of its faces (each one of the undisturbed run's, in order: a network it needed was not
// loaded); one that failed has its counts 0.
verdict judge(const outcome &got, const std::vector<outcome> &expected, bool faces_can_drop,
              const std::vector<uint8_t> &untouched_rest = {})
{
    for (const outcome &e : expected)
        if (got == e)
            return verdict::exact;
    if (got.result == -1)
        return got.count == 0 && got.mask == 0 && got.per.empty() &&
                       (untouched_rest.empty() || got.rest == untouched_rest)
                   ? verdict::refused
                   : verdict::wrong;
    if (got.result != 0 || !faces_can_drop)
        return verdict::wrong;
    for (const outcome &e : expected) {
        bool all_found = true;
        size_t j = 0;
        for (const auto &face : got.per) {
            while (j < e.per.size() && e.per[j] != face)
                ++j;
            if (j == e.per.size()) {
                all_found = false;
                break;
            }
            ++j;
        }
        // The kept faces are compacted to the first places, and the mask names them.
        const uint32_t mask = e.mask == 0 ? 0 : (1u << got.per.size()) - 1;
        if (all_found && got.count == got.per.size() && got.mask == mask && got.rest == e.rest)
            return verdict::partial;
    }
    return verdict::wrong;
}

// ---------------------------------------------------------------- the test

enum task_kind { k_load, k_unload, k_od0, k_od4, k_flm, k_fr0, k_fr1, k_fr2, kinds };
constexpr const char *kind_names[kinds] = {"load", "unload", "od_mot",    "od_obj",
                                           "flm",  "fr_all", "fr_no_det", "fr_only"};

struct tally {
    std::array<std::array<std::atomic<uint64_t>, 4>, kinds> by{};
};

TEST(EngineLoad, EveryCallReturnsItsOwnResult)
{
    const long seconds = env_or("CAM_LOAD_SECONDS", 4);
    const int threads = static_cast<int>(std::clamp(env_or("CAM_LOAD_THREADS", 8), 1L, 64L));
    const long watchdog_s = env_or("CAM_LOAD_WATCHDOG_SECONDS", 120);

    // The networks and pictures.
    std::vector<picture> pictures;
    bool real = false;
#if CAM_HAVE_REAL_MODELS
    if (real_models::missing().empty()) {
        real = true;
        dir_in_use = real_models::models_dir();
        for (const char *path : {real_models::astronaut, real_models::hopper}) {
            const support::rgba_image img = real_models::photo(path);
            ASSERT_GT(img.width, 0u) << path;
            pictures.push_back({img.width, img.height, img.pixels});
        }
    }
#endif
    if (!real) {
        dir_in_use = std::string(CAM_SAMPLE_MODELS_DIR);
        ASSERT_TRUE(exists(dir_in_use + "/face_recognition.tflite_sgsimg.img")) << dir_in_use;
        pictures.push_back(made_up(640, 360, 1));
        pictures.push_back(made_up(480, 320, 2));
        test_npu::set_invoke_cb(sample_features, nullptr);
    }
    RecordProperty("models", real ? "real" : "sample");
    base::scoped_seam<ovra::registry::model_dir_ops> dir(ovra::registry::model_dir(), dir_ops);
    const auto live_before = test_npu::get_counters().live_allocations;

    // The undisturbed run: what every call gives, per picture (kind 0 of face recognition
    // takes the first loaded detector, so its outcome is also taken with only network 4).
    ASSERT_EQ(ovra_ctx_init(all_flags), 0);
    std::array<uint16_t, OVRA_NET_NUM> widths{}, heights{};
    for (uint32_t id : networks) {
        ovra_net_param p{id, 0, 0};
        ASSERT_EQ(ovra_proc_task(OVRA_TASK_LOAD, &p), 0)
            << "network " << id << " in " << dir_in_use;
        widths[id] = p.width;
        heights[id] = p.height;
    }
    struct expected_set {
        std::vector<ovra_bbox> boxes;
        std::vector<ovra_flm> flms;
        std::array<std::vector<outcome>, kinds> of;
    };
    std::vector<expected_set> expected(pictures.size());
    for (size_t i = 0; i < pictures.size(); ++i) {
        expected_set &e = expected[i];
        const picture &pic = pictures[i];
        e.of[k_od0] = {run_od(OVRA_NET_MOT, pic)};
        e.of[k_od4] = {run_od(OVRA_NET_OBJ_DETECTION, pic)};
        e.of[k_fr0] = {run_fr(OVRA_FR_ALL, pic, {}, {})};
        ASSERT_EQ(e.of[k_fr0][0].result, 0);
        // The faces the landmark and kind 1 calls are given: those of kind 0, or a box in
        // the middle when it found none.
        std::array<ovra_bbox, most_faces> bbox{};
        std::array<ovra_flm, most_faces> flm{};
        {
            ovra_fr_param p{};
            std::vector<float> features(most_faces * 512);
            std::array<ovra_fr_score, most_faces> scores{};
            p.type = OVRA_FR_ALL;
            p.det_thresh = 0.5f;
            p.bbox = bbox.data();
            p.flm = flm.data();
            p.scores = scores.data();
            p.face_num = most_faces;
            p.in_buf = pic.frame();
            p.feature_buf = {features.data(), 0,
                             static_cast<uint32_t>(features.size() * sizeof(float))};
            ASSERT_EQ(ovra_proc_task(OVRA_TASK_FR, &p), 0);
            e.boxes.assign(bbox.begin(), bbox.begin() + p.face_num);
            e.flms.assign(flm.begin(), flm.begin() + p.face_num);
        }
        if (e.boxes.empty()) {
            e.boxes = {{0.3f, 0.2f, 0.7f, 0.8f}};
            const outcome f = run_flm(pic, e.boxes);
            ASSERT_EQ(f.result, 0);
            e.flms.resize(1);
            if (f.count == 1)
                std::memcpy(&e.flms[0], f.per[0].data() + sizeof(ovra_bbox), sizeof(ovra_flm));
        }
        e.of[k_flm] = {run_flm(pic, e.boxes)};
        e.of[k_fr1] = {run_fr(OVRA_FR_NO_DET, pic, e.boxes, e.flms)};
        e.of[k_fr2] = {run_fr(OVRA_FR_ONLY, pic, {}, {})};
        ASSERT_EQ(e.of[k_fr2][0].result, 0);
    }
    {
        ovra_net_param p{OVRA_NET_MOT, 0, 0};
        ASSERT_EQ(ovra_proc_task(OVRA_TASK_UNLOAD, &p), 0);
        for (size_t i = 0; i < pictures.size(); ++i)
            expected[i].of[k_fr0].push_back(run_fr(OVRA_FR_ALL, pictures[i], {}, {}));
    }
    uint64_t faces_found = 0;
    for (const auto &e : expected)
        faces_found += e.of[k_fr0][0].count;
    RecordProperty("faces_in_pictures", std::to_string(faces_found));
    std::vector<uint8_t> untouched_feature(2048);
    for (size_t k = 0; k < 512; ++k)
        std::memcpy(untouched_feature.data() + k * 4, &untouched, 4);

    // The load.
    tally counts;
    std::atomic<uint64_t> calls{0};
    std::atomic<bool> stop{false};
    std::atomic<int> restarts{0}, unloads{0};
    std::mutex wrong_lock;
    std::vector<std::string> wrongs;
    auto note_wrong = [&](const std::string &what) {
        std::lock_guard hold(wrong_lock);
        if (wrongs.size() < 20)
            wrongs.push_back(what);
    };

    auto submitter = [&](int t) {
        std::mt19937 rng(static_cast<uint32_t>(t) * 7919u + 1u);
        while (!stop.load()) {
            const auto kind = static_cast<task_kind>(rng() % kinds);
            const size_t pi = rng() % pictures.size();
            const picture &pic = pictures[pi];
            const expected_set &e = expected[pi];
            verdict v = verdict::wrong;
            std::string what;
            switch (kind) {
            case k_load: {
                const uint32_t id = networks[rng() % networks.size()];
                ovra_net_param p{id, 0, 0};
                const int32_t r = ovra_proc_task(OVRA_TASK_LOAD, &p);
                v = r == 0 && p.width == widths[id] && p.height == heights[id] ? verdict::exact
                    : r == -1 && p.width == 0 && p.height == 0                 ? verdict::refused
                                                                               : verdict::wrong;
                what = "load " + std::to_string(id) + " gave " + std::to_string(r);
                break;
            }
            case k_unload: {
                ovra_net_param p{networks[rng() % networks.size()], 0, 0};
                const int32_t r = ovra_proc_task(OVRA_TASK_UNLOAD, &p);
                v = r == 0 ? verdict::exact : r == -1 ? verdict::refused : verdict::wrong;
                what = "unload gave " + std::to_string(r);
                break;
            }
            case k_od0:
            case k_od4: {
                const outcome o =
                    run_od(kind == k_od0 ? OVRA_NET_MOT : OVRA_NET_OBJ_DETECTION, pic);
                v = judge(o, e.of[kind], false);
                what = std::string(kind_names[kind]) + " gave " + std::to_string(o.result) +
                       " with " + std::to_string(o.count);
                break;
            }
            case k_flm: {
                const outcome o = run_flm(pic, e.boxes);
                v = judge(o, e.of[kind], true);
                what = "flm gave " + std::to_string(o.result) + " with " + std::to_string(o.count);
                break;
            }
            case k_fr0:
            case k_fr1: {
                const outcome o =
                    run_fr(kind == k_fr0 ? OVRA_FR_ALL : OVRA_FR_NO_DET, pic, e.boxes, e.flms);
                v = judge(o, e.of[kind], true);
                what = std::string(kind_names[kind]) + " gave " + std::to_string(o.result) +
                       " with " + std::to_string(o.count) + " faces";
                break;
            }
            case k_fr2: {
                const outcome o = run_fr(OVRA_FR_ONLY, pic, {}, {});
                v = judge(o, e.of[kind], false, untouched_feature);
                what = "fr_only gave " + std::to_string(o.result);
                break;
            }
            default: break;
            }
            counts.by[kind][static_cast<int>(v)]++;
            if (v == verdict::wrong)
                note_wrong(what + " on picture " + std::to_string(pi));
            calls++;
            // As an application would: a refused call (a full ring, a stopped engine) is
            // tried again a little later, not at once.
            if (v == verdict::refused)
                std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 2000));
        }
    };
    auto disturber = [&] {
        std::mt19937 rng(4242);
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
            if (rng() % 4 == 0) {
                EXPECT_EQ(ovra_ctx_deinit(), 0);
                EXPECT_EQ(ovra_ctx_init(all_flags), 0);
                restarts++;
            } else {
                ovra_net_param p{networks[rng() % networks.size()], 0, 0};
                ovra_proc_task(OVRA_TASK_UNLOAD, &p);
                unloads++;
            }
        }
    };
    // Ends the program when no call has returned for watchdog_s seconds.
    std::atomic<bool> watched{true};
    std::thread watchdog([&] {
        uint64_t last = 0;
        auto since = clock_type::now();
        while (watched.load()) {
            std::this_thread::sleep_for(100ms);
            const uint64_t now_calls = calls.load();
            if (now_calls != last) {
                last = now_calls;
                since = clock_type::now();
            } else if (clock_type::now() - since > std::chrono::seconds(watchdog_s)) {
                std::fprintf(stderr, "watchdog: no call has returned for %ld s; engine state %d\n",
                             watchdog_s, __atomic_load_n(&g_ovra_ctx.state, __ATOMIC_ACQUIRE));
                std::abort();
            }
        }
    });

    const auto start = clock_type::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(submitter, t);
    std::thread disturbing(disturber);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stop = true;
    for (auto &t : pool)
        t.join();
    disturbing.join();
    const double took = std::chrono::duration<double>(clock_type::now() - start).count();
    watched = false;
    watchdog.join();
    EXPECT_EQ(ovra_ctx_deinit(), 0);
    test_npu::set_invoke_cb(nullptr, nullptr);

    uint64_t exact = 0, partial = 0, refused = 0, wrong = 0;
    for (int k = 0; k < kinds; ++k) {
        const auto &c = counts.by[k];
        exact += c[0];
        partial += c[1];
        refused += c[2];
        wrong += c[3];
        RecordProperty(std::string(kind_names[k]),
                       std::to_string(c[0]) + " " + std::to_string(c[1]) + " " +
                           std::to_string(c[2]) + " " + std::to_string(c[3]));
    }
    for (const auto &w : wrongs)
        ADD_FAILURE() << w;
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(exact, 0u);
    const auto live_after = test_npu::get_counters().live_allocations;
    EXPECT_EQ(live_after, live_before) << "NPU allocations left";
    RecordProperty("seconds", std::to_string(took));
    RecordProperty("threads", threads);
    RecordProperty("calls", std::to_string(calls.load()));
    RecordProperty("exact", std::to_string(exact));
    RecordProperty("partial", std::to_string(partial));
    RecordProperty("refused", std::to_string(refused));
    RecordProperty("wrong", std::to_string(wrong));
    RecordProperty("restarts", restarts.load());
    RecordProperty("unloads", unloads.load());
    RecordProperty("npu_allocations_left", std::to_string(live_after - live_before));
}

} // namespace
