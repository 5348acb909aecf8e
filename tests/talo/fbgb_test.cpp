// The face background buffer pool: its life, taking and depositing units, fetching them by
// frame id, the messages it prints, and a producer with consumers on real threads.
#include <talo/fbgb.h>

#include "support/full_pipe.h"
#include "support/stdout_capture.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The messages with their source lines blanked: "[fbgb_init()]:[N]:...".
std::string without_lines(const std::string &text)
{
    static const std::regex line(R"(\]:\[[0-9]+\]:)");
    return std::regex_replace(text, line, "]:[N]:");
}

template <typename Fn> std::string printed(Fn &&fn)
{
    return without_lines(support::capture_stdout(std::forward<Fn>(fn)));
}

std::string unit_line(const char *fn, uint64_t id, uint32_t refs)
{
    return "[" + std::string(fn) + "()]:[N]:frame_id " + std::to_string(id) + " ref_cnt " +
           std::to_string(refs) + "\n";
}

// Every test starts from a released pool and leaves it released: the pool is one per
// process.
class Fbgb : public testing::Test {
protected:
    void TearDown() override
    {
        if (pool_ == nullptr)
            return;
        fbgb_destroy(pool_);
        while (pool_->attach_count > 0)
            fbgb_detach(pool_);
        EXPECT_EQ(pool_->units, nullptr) << "a unit is still out for filling";
        EXPECT_EQ(pool_->data, nullptr);
    }

    fbgb *init(uint32_t count, uint32_t size)
    {
        fbgb *p = fbgb_init(count, size);
        if (p != nullptr)
            pool_ = p;
        return p;
    }

    // Takes a unit for id and deposits it, its buffer filled with fill.
    fbgb_unit *deposit(uint64_t id, uint8_t fill = 0)
    {
        fbgb_unit *u = fbgb_get_buffer(pool_, id);
        EXPECT_NE(u, nullptr) << "frame " << id;
        if (u == nullptr)
            return nullptr;
        std::memset(u->buf, fill, pool_->buffer_size);
        EXPECT_EQ(fbgb_put_buffer(pool_, u), 0);
        return u;
    }

    // The frame ids of the listed units, from the head.
    std::vector<uint64_t> listed() const
    {
        std::vector<uint64_t> ids;
        for (list_head *p = pool_->list.next; p != &pool_->list && ids.size() <= pool_->count;
             p = p->next)
            ids.push_back(reinterpret_cast<fbgb_unit *>(reinterpret_cast<char *>(p) -
                                                        offsetof(fbgb_unit, node))
                              ->frame_id);
        return ids;
    }

    fbgb *pool_ = nullptr;
};

using ids = std::vector<uint64_t>;

// ---------------------------------------------------------------- life of the pool

TEST_F(Fbgb, InitRefusesEmptyPoolsAndASecondInit)
{
    EXPECT_EQ(printed([&] {
                  EXPECT_EQ(init(0, 16), nullptr);
                  EXPECT_EQ(init(4, 0), nullptr);
              }),
              "");
    fbgb *p = init(4, 16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->count, 4u);
    EXPECT_EQ(p->buffer_size, 16u);
    EXPECT_EQ(p->alive, 1);
    EXPECT_EQ(p->attach_count, 0);
    EXPECT_EQ(printed([&] { EXPECT_EQ(init(2, 8), nullptr); }),
              "[fbgb_init()]:[N]:face background buffer has init\n");
    EXPECT_EQ(p->count, 4u);

    EXPECT_EQ(fbgb_destroy(p), 0);
    EXPECT_EQ(p->data, nullptr);
    EXPECT_EQ(p->count, 4u) << "the sizes outlive the release";
    EXPECT_EQ(init(2, 8), p);
}

TEST_F(Fbgb, UnitsAreZeroedSlicesOfOneAreaListedLastFirst)
{
    fbgb *p = init(3, 32);
    ASSERT_NE(p, nullptr);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(p->units[i].buf, p->data + i * 32);
        EXPECT_EQ(p->units[i].ref_cnt, 0u);
    }
    for (uint32_t i = 0; i < 3 * 32; ++i)
        ASSERT_EQ(p->data[i], 0);
    EXPECT_EQ(fbgb_get_buffer(p, 1), &p->units[2]);
    EXPECT_EQ(fbgb_get_buffer(p, 2), &p->units[1]);
    EXPECT_EQ(fbgb_put_buffer(p, &p->units[2]), 0);
    EXPECT_EQ(fbgb_put_buffer(p, &p->units[1]), 0);
}

TEST_F(Fbgb, AttachCountsUpTo255Users)
{
    EXPECT_EQ(fbgb_attach(), nullptr) << "no pool yet";
    fbgb *p = init(2, 8);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 255; ++i)
        ASSERT_EQ(fbgb_attach(), p) << "user " << i + 1;
    EXPECT_EQ(fbgb_attach(), nullptr) << "a 256th user would wrap the count to 0";
    EXPECT_EQ(p->attach_count, 255);
    for (int i = 0; i < 255; ++i)
        EXPECT_EQ(fbgb_detach(p), 0);
    EXPECT_EQ(fbgb_detach(p), 0);
    EXPECT_EQ(p->attach_count, 0) << "a detach at 0 stays at 0";
    EXPECT_EQ(p->alive, 1);
}

TEST_F(Fbgb, DestroyWhileAttachedWaitsForTheLastDetach)
{
    fbgb *p = init(2, 8);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(fbgb_attach(), p);
    ASSERT_EQ(fbgb_attach(), p);
    deposit(9);
    ASSERT_NE(fbgb_get_unit(p, 9), nullptr); // ref_cnt 2

    EXPECT_EQ(fbgb_destroy(p), 0);
    EXPECT_EQ(fbgb_attach(), nullptr);
    EXPECT_EQ(fbgb_get_unit(p, 9), nullptr);
    EXPECT_EQ(fbgb_put_unit(p, 9), 0) << "references can still be put back";
    EXPECT_EQ(listed(), (ids{0, 9}));
    EXPECT_EQ(p->units[1].ref_cnt, 1u);
    EXPECT_EQ(printed([&] { EXPECT_EQ(fbgb_init(2, 8), nullptr); }),
              "[fbgb_init()]:[N]:face background buffer has init\n");

    EXPECT_EQ(fbgb_detach(p), 0);
    EXPECT_NE(p->data, nullptr);
    EXPECT_EQ(fbgb_detach(p), 0);
    EXPECT_EQ(p->data, nullptr);
    EXPECT_EQ(p->units, nullptr);
    EXPECT_EQ(init(4, 4), p);
}

// A producer that still fills a unit when the pool goes keeps writing into valid memory;
// its late put frees the pool and lists nothing.
TEST_F(Fbgb, ReleaseKeepsUnitsOutForFillingUntilTheyComeBack)
{
    fbgb *p = init(3, 64);
    ASSERT_NE(p, nullptr);
    fbgb_unit *a = fbgb_get_buffer(p, 1);
    fbgb_unit *b = fbgb_get_buffer(p, 2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(fbgb_attach(), p);
    EXPECT_EQ(fbgb_destroy(p), 0);
    EXPECT_EQ(fbgb_detach(p), 0); // the last user: the pool is released

    EXPECT_TRUE(listed().empty());
    std::memset(a->buf, 0x5A, 64); // the sanitizers see a write into freed memory
    std::memset(b->buf, 0xA5, 64);
    EXPECT_EQ(printed([&] { EXPECT_EQ(fbgb_init(3, 64), nullptr); }),
              "[fbgb_init()]:[N]:face background buffer has init\n");

    EXPECT_EQ(fbgb_put_buffer(p, a), 0);
    EXPECT_TRUE(listed().empty());
    EXPECT_NE(p->data, nullptr) << "b is still out";
    EXPECT_EQ(fbgb_put_buffer(p, a), -1) << "a is back already";
    EXPECT_EQ(fbgb_put_buffer(p, b), 0);
    EXPECT_EQ(p->data, nullptr);
    EXPECT_EQ(p->units, nullptr);
    EXPECT_EQ(init(3, 64), p);
}

TEST_F(Fbgb, InitRefusesAnAreaLargerThanTheAddressSpace)
{
    if (sizeof(std::size_t) > 4)
        GTEST_SKIP() << "32-bit size_t only: 0x10001 * 0x10000 bytes fit a 64-bit address space";
    // The product is 2^32 + 2^16: wrapped to 32 bits it would be a 64 KiB area.
    EXPECT_EQ(printed([&] { EXPECT_EQ(init(0x10001, 0x10000), nullptr); }),
              "[fbgb_init()]:[N]:fbg malloc failed\n");
    EXPECT_EQ(fbgb_attach(), nullptr);
}

// ---------------------------------------------------------------- taking and depositing

TEST_F(Fbgb, GetBufferTakesAUnitOutAndLabelsIt)
{
    fbgb *p = init(3, 16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(printed([&] {
                  EXPECT_EQ(fbgb_get_buffer(nullptr, 5), nullptr);
                  EXPECT_EQ(fbgb_get_buffer(p, 0), nullptr);
              }),
              "");

    fbgb_unit *u = fbgb_get_buffer(p, 5);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->frame_id, 5u);
    EXPECT_EQ(u->ref_cnt, 0u);
    EXPECT_EQ(listed(), (ids{0, 0}));
    EXPECT_EQ(fbgb_get_unit(p, 5), nullptr) << "a unit being filled is not listed";
    std::memset(u->buf, 0xEE, 16);
    EXPECT_EQ(fbgb_put_buffer(p, u), 0);
    EXPECT_EQ(u->ref_cnt, 1u);
    EXPECT_EQ(listed(), (ids{0, 0, 5}));

    // Once its reference is put back, a new frame may take it; its bytes stay as they were.
    EXPECT_EQ(fbgb_put_unit(p, 5), 0);
    fbgb_unit *first = fbgb_get_buffer(p, 6);
    fbgb_unit *second = fbgb_get_buffer(p, 7);
    fbgb_unit *third = fbgb_get_buffer(p, 8);
    EXPECT_EQ(third, u);
    EXPECT_EQ(third->frame_id, 8u);
    EXPECT_EQ(third->buf[15], 0xEE);
    for (fbgb_unit *x : {first, second, third})
        EXPECT_EQ(fbgb_put_buffer(p, x), 0);
}

TEST_F(Fbgb, AFullPoolPrintsEveryListedUnit)
{
    fbgb *p = init(3, 8);
    ASSERT_NE(p, nullptr);
    deposit(11);
    deposit(0x100000000ull + 12);
    deposit(13);
    ASSERT_NE(fbgb_get_unit(p, 13), nullptr);
    const std::string expected = "[fbgb_get_buffer()]:[N]:face background buffer full or "
                                 "frame_id occupied\n" +
                                 unit_line("fbgb_get_buffer", 11, 1) +
                                 unit_line("fbgb_get_buffer", 0x100000000ull + 12, 1) +
                                 unit_line("fbgb_get_buffer", 13, 2);
    EXPECT_EQ(printed([&] { EXPECT_EQ(fbgb_get_buffer(p, 14), nullptr); }), expected);

    EXPECT_EQ(printed([&] { EXPECT_EQ(fbgb_debug(p), 0); }),
              unit_line("fbgb_debug", 11, 1) + unit_line("fbgb_debug", 0x100000000ull + 12, 1) +
                  unit_line("fbgb_debug", 13, 2));
    EXPECT_EQ(printed([&] { EXPECT_EQ(fbgb_debug(nullptr), 0); }), "");
}

// The two calls that print under the pool's lock, each cancelled while its write blocks on
// a full standard output: the pool must not stay locked, or the next call waits for ever.
TEST_F(Fbgb, ACallCancelledWhilePrintingLeavesThePoolUnlocked)
{
    fbgb *p = init(1, 8);
    ASSERT_NE(p, nullptr);
    deposit(21); // the only unit, referenced: the next take fails and prints
    using call = void (*)(fbgb *);
    const std::pair<const char *, call> calls[] = {
        {"fbgb_get_buffer", [](fbgb *pool) { fbgb_get_buffer(pool, 22); }},
        {"fbgb_debug", [](fbgb *pool) { fbgb_debug(pool); }},
    };
    for (const auto &[name, fn] : calls) {
        SCOPED_TRACE(name);
        support::full_pipe out;
        ASSERT_TRUE(out.ok());
        bool locked = false;
        {
            const support::stdout_to redirect(out.write_end());
            struct job {
                call fn;
                fbgb *pool;
            } j{fn, p};
            pthread_t t;
            ASSERT_EQ(pthread_create(
                          &t, nullptr,
                          [](void *arg) -> void * {
                              auto *jp = static_cast<job *>(arg);
                              jp->fn(jp->pool);
                              return nullptr;
                          },
                          &j),
                      0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // into its write
            pthread_cancel(t);
            out.drain();
            pthread_join(t, nullptr);
            locked = pthread_mutex_trylock(&p->mutex) != 0;
            // Held now by this test or by the cancelled thread: let go, so the rest can run.
            pthread_mutex_unlock(&p->mutex);
        }
        EXPECT_FALSE(locked) << "the cancelled thread left the pool locked";
        fbgb *again = fbgb_attach();
        EXPECT_EQ(again, p);
        EXPECT_EQ(fbgb_detach(again), 0);
    }
}

TEST_F(Fbgb, AFrameIdStillReferencedCannotBeTakenAgain)
{
    fbgb *p = init(3, 8);
    ASSERT_NE(p, nullptr);
    fbgb_unit *u = deposit(5);
    const std::string out = printed([&] { EXPECT_EQ(fbgb_get_buffer(p, 5), nullptr); });
    EXPECT_EQ(out.rfind("[fbgb_get_buffer()]:[N]:face background buffer full or frame_id "
                        "occupied\n",
                        0),
              0u)
        << out;
    EXPECT_EQ(fbgb_put_unit(p, 5), 0);
    EXPECT_EQ(fbgb_get_buffer(p, 5), u) << "the same unit once its references are gone";
    EXPECT_EQ(fbgb_put_buffer(p, u), 0);
}

TEST_F(Fbgb, TheOldestUnreferencedDepositIsReusedFirst)
{
    fbgb *p = init(2, 8);
    ASSERT_NE(p, nullptr);
    fbgb_unit *a = deposit(1);
    fbgb_unit *b = deposit(2);
    EXPECT_EQ(fbgb_put_unit(p, 2), 0);
    EXPECT_EQ(fbgb_put_unit(p, 1), 0);
    EXPECT_EQ(listed(), (ids{1, 2}));
    EXPECT_EQ(fbgb_get_buffer(p, 3), a);
    EXPECT_EQ(fbgb_get_buffer(p, 4), b);
    EXPECT_EQ(fbgb_put_buffer(p, a), 0);
    EXPECT_EQ(fbgb_put_buffer(p, b), 0);
}

// A listed unit put again would be linked twice; a foreign one would link memory the pool
// does not own. Both are refused and the list stays as it was.
TEST_F(Fbgb, PutBufferAcceptsOnlyThisPoolsUnitsOutForFilling)
{
    fbgb *p = init(3, 8);
    ASSERT_NE(p, nullptr);
    fbgb_unit *u = deposit(21);
    fbgb_unit stranger{};
    INIT_LIST_HEAD(&stranger.node); // looks out for filling, but is not the pool's
    const auto misaligned =
        reinterpret_cast<fbgb_unit *>(reinterpret_cast<char *>(&p->units[0]) + 8);
    const ids before = listed();

    EXPECT_EQ(fbgb_put_buffer(p, u), -1);
    EXPECT_EQ(fbgb_put_buffer(p, &stranger), -1);
    EXPECT_EQ(fbgb_put_buffer(p, misaligned), -1);
    EXPECT_EQ(fbgb_put_buffer(p, &p->units[p->count]), -1);
    EXPECT_EQ(fbgb_put_buffer(p, nullptr), 0);
    EXPECT_EQ(listed(), before);
    EXPECT_EQ(u->ref_cnt, 1u);
}

// ---------------------------------------------------------------- fetching by frame id

TEST_F(Fbgb, GetUnitAndPutUnitCountReferencesOnAll64Bits)
{
    fbgb *p = init(3, 8);
    ASSERT_NE(p, nullptr);
    constexpr uint64_t high = 0x100000005ull;
    fbgb_unit *low_unit = deposit(5);
    fbgb_unit *high_unit = deposit(high);

    EXPECT_EQ(fbgb_get_unit(p, high), high_unit);
    EXPECT_EQ(high_unit->ref_cnt, 2u);
    EXPECT_EQ(low_unit->ref_cnt, 1u);
    EXPECT_EQ(fbgb_get_unit(p, 6), nullptr);
    EXPECT_EQ(fbgb_get_unit(p, 0), nullptr) << "0 names no frame, even on unused units";

    EXPECT_EQ(fbgb_put_unit(p, 5), 0);
    EXPECT_EQ(fbgb_put_unit(p, 5), 0);
    EXPECT_EQ(low_unit->ref_cnt, 0u) << "never below 0";
    EXPECT_EQ(high_unit->ref_cnt, 2u);

    // A free unit that still carries its id is fetched with one reference.
    EXPECT_EQ(fbgb_get_unit(p, 5), low_unit);
    EXPECT_EQ(low_unit->ref_cnt, 1u);
}

TEST_F(Fbgb, ForeignHandlesChangeNothing)
{
    fbgb *p = init(2, 8);
    ASSERT_NE(p, nullptr);
    deposit(3);
    fbgb other{};
    EXPECT_NE(fbgb_destroy(&other), 0);
    EXPECT_NE(fbgb_detach(&other), 0);
    EXPECT_NE(fbgb_put_unit(&other, 3), 0);
    EXPECT_NE(fbgb_put_buffer(&other, &p->units[0]), 0);
    EXPECT_EQ(fbgb_get_unit(&other, 3), nullptr);
    EXPECT_NE(fbgb_destroy(nullptr), 0);
    EXPECT_EQ(p->alive, 1);
    EXPECT_EQ(p->units[1].ref_cnt, 1u);
    EXPECT_EQ(listed(), (ids{0, 3}));
}

// ---------------------------------------------------------------- threads

// A producer deposits frames with a pattern derived from the frame id and drops each
// deposit's reference a few frames later; consumers fetch recent frames by id, check every
// byte and put them back. The pool is destroyed while the consumers are still attached and
// released by the last of them.
TEST_F(Fbgb, ProducerAndConsumersOnThreads)
{
    constexpr uint32_t units = 8;
    constexpr uint32_t size = 4096;
    constexpr uint64_t frames = 20000;
    constexpr uint64_t keep = 3; // deposits the producer keeps referenced
    fbgb *p = init(units, size);
    ASSERT_NE(p, nullptr);
    auto pattern = [](uint64_t id, uint32_t i) { return static_cast<uint8_t>(id * 97 + i); };

    std::atomic<uint64_t> newest{0};
    std::atomic<bool> destroyed{false};
    std::atomic<int> attached{0};
    struct tally {
        std::atomic<int> verified{0};
        std::atomic<int> corrupt{0};
    };
    std::vector<tally> tallies(3);
    std::vector<std::thread> consumers;
    for (tally &t : tallies)
        consumers.emplace_back([&, &t = t] {
            fbgb *mine = fbgb_attach();
            ASSERT_EQ(mine, p);
            attached.fetch_add(1);
            std::mt19937 rng(
                static_cast<uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
            for (;;) {
                const uint64_t top = newest.load();
                const uint64_t id = top - std::min<uint64_t>(top, rng() % 6);
                fbgb_unit *u = id == 0 ? nullptr : fbgb_get_unit(mine, id);
                if (u == nullptr) {
                    if (destroyed.load())
                        break; // a dead pool hands out nothing more
                    std::this_thread::yield();
                    continue;
                }
                bool ok = u->frame_id == id;
                for (uint32_t i = 0; ok && i < size; ++i)
                    ok = u->buf[i] == pattern(id, i);
                (ok ? t.verified : t.corrupt).fetch_add(1);
                EXPECT_EQ(fbgb_put_unit(mine, id), 0);
            }
            EXPECT_EQ(fbgb_detach(mine), 0);
        });
    while (attached.load() < 3)
        std::this_thread::yield();

    for (uint64_t id = 1; id <= frames; ++id) {
        fbgb_unit *u = fbgb_get_buffer(p, id);
        ASSERT_NE(u, nullptr) << "frame " << id;
        for (uint32_t i = 0; i < size; ++i)
            u->buf[i] = pattern(id, i);
        ASSERT_EQ(fbgb_put_buffer(p, u), 0);
        newest.store(id);
        if (id > keep) {
            ASSERT_EQ(fbgb_put_unit(p, id - keep), 0);
        }
    }
    for (uint64_t id = frames - keep + 1; id <= frames; ++id)
        ASSERT_EQ(fbgb_put_unit(p, id), 0);
    // The last frames stay listed under their ids: a consumer that started late still finds
    // them before the pool goes.
    for (const tally &t : tallies)
        while (t.verified.load() == 0 && t.corrupt.load() == 0)
            std::this_thread::yield();
    EXPECT_EQ(fbgb_destroy(p), 0);
    destroyed = true;
    for (auto &c : consumers)
        c.join();

    for (const tally &t : tallies) {
        EXPECT_EQ(t.corrupt, 0);
        EXPECT_GT(t.verified, 0);
    }
    EXPECT_EQ(p->attach_count, 0);
    EXPECT_EQ(p->data, nullptr) << "the last consumer's detach releases the pool";
}

} // namespace
