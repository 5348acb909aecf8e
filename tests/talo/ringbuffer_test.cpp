// The keyed ring buffer: reservations, publishing, readers, callbacks and the end of a ring
// buffer's life, then one writer and several reader threads verifying every byte.
#include <talo/ringbuffer.h>

#include "support/full_pipe.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

int32_t fresh_key()
{
    static std::atomic<int32_t> key{7000};
    return ++key;
}

// A ring buffer under a key of its own, destroyed at the end of the test unless the test
// did that itself.
struct ring {
    ring(uint32_t size, uint16_t units) : key(fresh_key()), rb(ringbuffer_create(key, size, units))
    {
        EXPECT_NE(rb, nullptr);
    }
    ~ring()
    {
        if (rb != nullptr)
            ringbuffer_destroy(rb);
    }
    ring(const ring &) = delete;
    ring &operator=(const ring &) = delete;

    // Reserves len bytes, fills them with fill and pushes them; returns the offset.
    uint32_t push(uint32_t len, uint8_t fill = 0)
    {
        ringbuffer_space space{};
        EXPECT_EQ(ringbuffer_get_empty_buffer(rb, len, &space), 0);
        std::memset(space.ptr, fill, space.len);
        EXPECT_EQ(ringbuffer_push_unit(rb, &space), 0);
        return space.offset;
    }

    const ringbuffer_slot &newest() const { return rb->slots[rb->latest]; }

    int32_t key;
    ringbuffer *rb;
};

// An attached reader, detached at the end unless the test did that.
struct reader {
    explicit reader(int32_t key) { EXPECT_EQ(ringbuffer_attach(key, &r), 0); }
    ~reader()
    {
        if (r.rb != nullptr)
            ringbuffer_detach(&r);
    }
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;

    int32_t latest(ringbuffer_unit &u) { return ringbuffer_get_latest_unit(&r, &u); }
    int32_t next(ringbuffer_unit &u) { return ringbuffer_get_next_unit(&r, &u); }
    int32_t current(ringbuffer_unit &u) { return ringbuffer_get_current_unit(&r, &u); }
    int32_t put(const ringbuffer_unit &u) { return ringbuffer_put_unit(&r, &u); }
    int32_t check(const ringbuffer_unit &u) { return ringbuffer_check_unit(&r, &u); }

    ringbuffer_reader r{};
};

// ---------------------------------------------------------------- creation and registry

TEST(RingbufferCreate, RefusesEmptyRingsAndKeysInUse)
{
    const int32_t key = fresh_key();
    EXPECT_EQ(ringbuffer_create(key, 0, 4), nullptr);
    EXPECT_EQ(ringbuffer_create(key, 64, 0), nullptr);

    ringbuffer *first = ringbuffer_create(key, 64, 4);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ringbuffer_create(key, 128, 8), nullptr);
    EXPECT_EQ(ringbuffer_destroy(first), 0);

    ringbuffer *again = ringbuffer_create(key, 128, 8);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->size, 128u);
    EXPECT_EQ(ringbuffer_destroy(again), 0);
    EXPECT_EQ(ringbuffer_destroy(nullptr), 0);
}

TEST(RingbufferCreate, FirstUnitGoesToOffsetZeroSlotZeroWithSequenceOne)
{
    ring g(64, 4);
    EXPECT_EQ(g.rb->alive, 1);
    EXPECT_EQ(g.rb->latest, 3);
    EXPECT_EQ(g.rb->slots[3].offset, 64u);
    for (uint32_t i = 0; i < g.rb->size; ++i)
        ASSERT_EQ(g.rb->data[i], 0) << "byte " << i;

    const auto before = static_cast<uint32_t>(std::time(nullptr));
    EXPECT_EQ(g.push(10, 0xAB), 0u);
    const auto after = static_cast<uint32_t>(std::time(nullptr));
    const ringbuffer_slot &s = g.rb->slots[0];
    EXPECT_EQ(g.rb->latest, 0);
    EXPECT_EQ(s.valid, 1);
    EXPECT_EQ(s.refs, 0);
    EXPECT_EQ(s.offset, 0u);
    EXPECT_EQ(s.length, 10u);
    EXPECT_EQ(s.seq, 1u);
    EXPECT_GE(s.time, before);
    EXPECT_LE(s.time, after);
}

// ---------------------------------------------------------------- reservations

TEST(RingbufferReserve, RefusesBadLengthsAndAbsentArguments)
{
    ring g(100, 4);
    ringbuffer_space space{};
    EXPECT_EQ(ringbuffer_get_empty_buffer(nullptr, 10, &space), RB_ERR_PARAM);
    EXPECT_EQ(ringbuffer_get_empty_buffer(g.rb, 10, nullptr), RB_ERR_PARAM);
    EXPECT_EQ(ringbuffer_get_empty_buffer(g.rb, 0, &space), RB_ERR_PARAM);
    EXPECT_EQ(ringbuffer_get_empty_buffer(g.rb, 101, &space), RB_ERR_NO_SPACE);
    ASSERT_EQ(ringbuffer_get_empty_buffer(g.rb, 100, &space), 0);
    EXPECT_EQ(space.ptr, g.rb->data);
    EXPECT_EQ(space.len, 100u);
    EXPECT_EQ(space.offset, 0u);
}

TEST(RingbufferReserve, EachReservationStartsWhereTheNewestUnitEnds)
{
    ring g(100, 4);
    EXPECT_EQ(g.push(10), 0u);
    EXPECT_EQ(g.push(20), 10u);
    EXPECT_EQ(g.push(30), 30u);
    ringbuffer_space space{};
    ASSERT_EQ(ringbuffer_get_empty_buffer(g.rb, 40, &space), 0);
    EXPECT_EQ(space.offset, 60u);
    EXPECT_EQ(space.ptr, g.rb->data + 60);
}

// 100 bytes, units of 40: the third does not fit at 80 and wraps to 0, stepping past
// pinned units and reclaiming the ones it lands on.
TEST(RingbufferReserve, WrapsPastPinnedUnitsAndReclaimsTheOthers)
{
    struct wrap_case {
        bool pin_first;
        bool pin_second;
        int32_t result;
        uint32_t offset;
        bool first_valid;
        bool second_valid;
    };
    const wrap_case cases[] = {
        {false, false, 0, 0, false, true},
        {true, false, 0, 40, true, false},
        {false, true, 0, 0, false, true},
        {true, true, RB_ERR_NO_SPACE, 0, true, true},
    };
    for (const wrap_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "pins " << c.pin_first << c.pin_second);
        ring g(100, 8);
        reader rd(g.key);
        ringbuffer_unit first{}, second{};
        g.push(40, 1);
        if (c.pin_first) {
            ASSERT_EQ(rd.latest(first), 0);
        }
        g.push(40, 2);
        if (c.pin_second) {
            ASSERT_EQ(c.pin_first ? rd.next(second) : rd.latest(second), 0);
        }

        ringbuffer_space space{};
        EXPECT_EQ(ringbuffer_get_empty_buffer(g.rb, 40, &space), c.result);
        if (c.result == 0) {
            EXPECT_EQ(space.offset, c.offset);
        }
        EXPECT_EQ(g.rb->slots[0].valid, c.first_valid ? 1 : 0);
        EXPECT_EQ(g.rb->slots[1].valid, c.second_valid ? 1 : 0);
        if (c.pin_first) {
            EXPECT_EQ(rd.put(first), 0);
        }
        if (c.pin_second) {
            EXPECT_EQ(rd.put(second), 0);
        }
    }
}

// ---------------------------------------------------------------- publishing

TEST(RingbufferPush, RefusesSpacesOutsideTheDataArea)
{
    ring g(100, 4);
    g.push(10);
    struct push_case {
        uint32_t offset;
        uint32_t len;
        int32_t result;
    };
    const push_case cases[] = {
        {0, 0, RB_ERR_PARAM},
        {100, 1, RB_ERR_NO_SPACE},
        {91, 10, RB_ERR_NO_SPACE},
        {101, 0xFFFFFFFFu, RB_ERR_NO_SPACE},
        {0xFFFFFFF0u, 0x20, RB_ERR_NO_SPACE}, // offset + len wraps 32 bits to a small value
    };
    for (const push_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " len " << c.len);
        ringbuffer_space space{g.rb->data, c.len, c.offset};
        EXPECT_EQ(ringbuffer_push_unit(g.rb, &space), c.result);
        EXPECT_EQ(g.rb->latest, 0) << "nothing may be published";
        EXPECT_EQ(g.rb->slots[1].valid, 0);
    }
    ringbuffer_space space{g.rb->data + 90, 10, 90};
    EXPECT_EQ(ringbuffer_push_unit(nullptr, &space), RB_ERR_PARAM);
    EXPECT_EQ(ringbuffer_push_unit(g.rb, nullptr), RB_ERR_PARAM);
    EXPECT_EQ(ringbuffer_push_unit(g.rb, &space), 0) << "a space ending at the end fits";
    EXPECT_EQ(g.rb->latest, 1);
}

// ---------------------------------------------------------------- readers

TEST(RingbufferRead, ReaderStartsWithLatestAndFollowsWithNext)
{
    ring g(100, 4);
    reader rd(g.key);
    EXPECT_EQ(rd.r.rb, g.rb);
    EXPECT_EQ(g.rb->attach_count, 1u);
    ringbuffer_unit u{};
    EXPECT_EQ(rd.next(u), RB_ERR_NO_NEW) << "nothing pushed yet";
    EXPECT_EQ(rd.latest(u), RB_ERR_NO_UNIT) << "nothing pushed yet";

    g.push(10, 'a');
    ASSERT_EQ(rd.latest(u), 0);
    EXPECT_EQ(u.len, 10u);
    EXPECT_EQ(u.ptr, g.rb->data);
    EXPECT_EQ(u.index, 0);
    EXPECT_EQ(u.time, g.rb->slots[0].time);
    EXPECT_EQ(rd.r.seq, 1u);
    EXPECT_EQ(g.rb->slots[0].refs, 1);
    EXPECT_EQ(rd.put(u), 0);
    EXPECT_EQ(g.rb->slots[0].refs, 0);
    EXPECT_EQ(rd.next(u), RB_ERR_NO_NEW);

    g.push(20, 'b');
    g.push(30, 'c');
    for (const auto &[len, fill, seq] : {std::tuple{20u, 'b', 2u}, std::tuple{30u, 'c', 3u}}) {
        ASSERT_EQ(rd.next(u), 0);
        EXPECT_EQ(u.len, len);
        EXPECT_EQ(rd.r.seq, seq);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(u.ptr), u.len), std::string(len, fill));
        EXPECT_EQ(rd.put(u), 0);
    }
    EXPECT_EQ(rd.next(u), RB_ERR_NO_NEW);

    // The current unit can be got again, pinning it once more.
    ringbuffer_unit again{};
    ASSERT_EQ(rd.current(u), 0);
    ASSERT_EQ(rd.current(again), 0);
    EXPECT_EQ(again.ptr, g.rb->data + 30);
    EXPECT_EQ(g.rb->slots[2].refs, 2);
    EXPECT_EQ(rd.put(u), 0);
    EXPECT_EQ(rd.put(again), 0);
    EXPECT_EQ(g.rb->slots[2].refs, 0);
}

// The slot after the reader's is refilled by the (unit_count + 1)-th push after its unit,
// not the unit_count-th.
TEST(RingbufferRead, ReaderFallsBehindWhenTheNextSlotIsRefilled)
{
    constexpr uint16_t units = 4;
    for (const int pushes : {int{units}, units + 1}) {
        SCOPED_TRACE(testing::Message() << pushes << " pushes");
        ring g(4096, units);
        reader rd(g.key);
        ringbuffer_unit u{};
        g.push(10, 0);
        ASSERT_EQ(rd.latest(u), 0);
        ASSERT_EQ(rd.put(u), 0);
        for (int i = 1; i <= pushes; ++i)
            g.push(10, static_cast<uint8_t>(i));

        if (pushes == units) {
            ASSERT_EQ(rd.next(u), 0);
            EXPECT_EQ(rd.r.seq, 2u);
            EXPECT_EQ(u.ptr[0], 1);
            ASSERT_EQ(rd.put(u), 0);
            continue;
        }
        EXPECT_EQ(rd.next(u), RB_ERR_NO_UNIT);
        ASSERT_EQ(rd.latest(u), 0) << "back in step with the newest unit";
        EXPECT_EQ(rd.r.seq, static_cast<uint32_t>(pushes + 1));
        EXPECT_EQ(u.ptr[0], pushes);
        ASSERT_EQ(rd.put(u), 0);
        EXPECT_EQ(rd.next(u), RB_ERR_NO_NEW);
    }
}

TEST(RingbufferRead, ReclaimedBytesAreNoLongerHandedOut)
{
    ring g(100, 8);
    reader rd(g.key);
    ringbuffer_unit u{};
    g.push(40, 1);
    ASSERT_EQ(rd.latest(u), 0);
    ASSERT_EQ(rd.put(u), 0);
    g.push(40, 2); // at 40
    g.push(40, 3); // wraps to 0: unit 1 is reclaimed
    EXPECT_EQ(rd.current(u), RB_ERR_NO_UNIT);
    g.push(40, 4); // at 40: unit 2 is reclaimed
    EXPECT_EQ(rd.next(u), RB_ERR_NO_UNIT) << "unit 2 is still in its slot but overwritten";
    ASSERT_EQ(rd.latest(u), 0);
    EXPECT_EQ(u.ptr[0], 4);
    ASSERT_EQ(rd.put(u), 0);
}

// A pinned unit's slot is refilled by the unit_count-th push after it; from then on its
// bytes may be written over, and the check says so.
TEST(RingbufferRead, CheckTellsWhetherTheUnitReadWasOverwritten)
{
    constexpr uint16_t units = 4;
    ring g(40, units); // room for four units of 10 bytes: a fifth goes over the first
    reader rd(g.key);
    ringbuffer_unit u{};
    g.push(10, 1);
    ASSERT_EQ(rd.latest(u), 0);
    EXPECT_EQ(rd.check(u), 0);
    for (int i = 2; i <= units; ++i)
        g.push(10, static_cast<uint8_t>(i));
    EXPECT_EQ(rd.check(u), 0) << "three pushes later the slot still holds the unit";
    EXPECT_EQ(u.ptr[0], 1);

    g.push(10, 5); // refills the unit's slot; the pin goes with the slot
    EXPECT_EQ(rd.check(u), RB_ERR_NO_UNIT);
    for (int i = 6; i <= 8; ++i) // and by the eighth unit the old bytes are written over
        g.push(10, static_cast<uint8_t>(i));
    EXPECT_EQ(u.ptr[0], 8) << "the torn read the check warns of";
    EXPECT_EQ(rd.check(u), RB_ERR_NO_UNIT);
    ASSERT_EQ(rd.put(u), 0);

    // A unit whose bytes were reclaimed after it was put back is not intact either.
    ASSERT_EQ(rd.latest(u), 0);
    ASSERT_EQ(rd.put(u), 0);
    EXPECT_EQ(rd.check(u), 0);
    ringbuffer_space all{};
    ASSERT_EQ(ringbuffer_get_empty_buffer(g.rb, 40, &all), 0);
    EXPECT_EQ(rd.check(u), RB_ERR_NO_UNIT);
}

TEST(RingbufferRead, CheckRefusesWhatIsNotTheReadersLastUnit)
{
    ring g(100, 4);
    reader rd(g.key);
    g.push(10, 1);
    g.push(10, 2);
    ringbuffer_unit first{}, second{};
    ASSERT_EQ(rd.latest(first), 0);
    EXPECT_EQ(rd.check(first), 0);
    ASSERT_EQ(rd.current(second), 0);
    ringbuffer_unit other = second;
    other.index = 0; // a slot the reader did not obtain last
    EXPECT_EQ(rd.check(other), RB_ERR_PARAM);
    other.index = 4;
    EXPECT_EQ(rd.check(other), RB_ERR_PARAM);
    EXPECT_EQ(ringbuffer_check_unit(nullptr, &first), RB_ERR_PARAM);
    EXPECT_EQ(ringbuffer_check_unit(&rd.r, nullptr), RB_ERR_PARAM);
    ringbuffer_reader detached{};
    EXPECT_EQ(ringbuffer_check_unit(&detached, &first), RB_ERR_PARAM);
    EXPECT_EQ(rd.put(first), 0);
    EXPECT_EQ(rd.put(second), 0);

    // After a destroy the reader can still check what it holds.
    ringbuffer_unit held{};
    ASSERT_EQ(rd.latest(held), 0);
    ASSERT_EQ(ringbuffer_destroy(g.rb), 0);
    g.rb = nullptr;
    EXPECT_EQ(rd.check(held), 0);
    EXPECT_EQ(rd.put(held), 0);
}

TEST(RingbufferRead, SequenceNumbersWrapFrom0x7FFFFFFETo0)
{
    ring g(100, 4);
    reader rd(g.key);
    ringbuffer_unit u{};
    g.push(4);
    ASSERT_EQ(rd.latest(u), 0);
    ASSERT_EQ(rd.put(u), 0);
    // Stand 0x7FFFFFFC units later: rewrite the newest sequence number and the reader's.
    g.rb->slots[g.rb->latest].seq = 0x7FFFFFFD;
    rd.r.seq = 0x7FFFFFFD;

    for (const uint32_t seq : {0x7FFFFFFEu, 0u, 1u}) {
        g.push(4);
        EXPECT_EQ(g.newest().seq, seq);
        ASSERT_EQ(rd.next(u), 0);
        EXPECT_EQ(rd.r.seq, seq);
        ASSERT_EQ(rd.put(u), 0);
    }
    EXPECT_EQ(rd.next(u), RB_ERR_NO_NEW);
}

TEST(RingbufferRead, AbsentArgumentsAndIndicesOutOfRange)
{
    ring g(100, 4);
    g.push(10);
    reader rd(g.key);
    ringbuffer_unit u{};
    using get_fn = int32_t (*)(ringbuffer_reader *, ringbuffer_unit *);
    for (const get_fn get :
         {ringbuffer_get_latest_unit, ringbuffer_get_next_unit, ringbuffer_get_current_unit}) {
        EXPECT_EQ(get(nullptr, &u), RB_ERR_PARAM);
        EXPECT_EQ(get(&rd.r, nullptr), RB_ERR_PARAM);
        ringbuffer_reader detached{nullptr, 0, 0};
        EXPECT_EQ(get(&detached, &u), RB_ERR_PARAM);
    }
    rd.r.index = 4;
    EXPECT_EQ(rd.next(u), RB_ERR_PARAM);
    EXPECT_EQ(rd.current(u), RB_ERR_PARAM);
    rd.r.index = 0;

    EXPECT_EQ(ringbuffer_attach(g.key, nullptr), RB_ERR_PARAM);
    ringbuffer_reader other{nullptr, 99, 3};
    EXPECT_EQ(ringbuffer_attach(fresh_key(), &other), -1) << "no ring buffer has that key";
    EXPECT_EQ(ringbuffer_detach(nullptr), RB_ERR_PARAM);
    EXPECT_EQ(g.rb->attach_count, 1u);
}

TEST(RingbufferPut, RefusesIndicesOutOfRangeAndNeverWrapsThePinCount)
{
    ring g(100, 4);
    reader rd(g.key);
    ringbuffer_unit u{};
    g.push(40, 1);
    ASSERT_EQ(rd.latest(u), 0);

    ringbuffer_unit outside = u;
    outside.index = 4;
    EXPECT_EQ(rd.put(outside), RB_ERR_PARAM);
    EXPECT_EQ(ringbuffer_put_unit(nullptr, &u), RB_ERR_PARAM);
    EXPECT_EQ(ringbuffer_put_unit(&rd.r, nullptr), RB_ERR_PARAM);
    EXPECT_EQ(g.rb->slots[0].refs, 1);

    EXPECT_EQ(rd.put(u), 0);
    EXPECT_EQ(rd.put(u), 0);
    EXPECT_EQ(g.rb->slots[0].refs, 0);
    // Unit 1 is not pinned, so the wrapping reservation reclaims it.
    g.push(40, 2);
    ringbuffer_space space{};
    ASSERT_EQ(ringbuffer_get_empty_buffer(g.rb, 40, &space), 0);
    EXPECT_EQ(space.offset, 0u);
}

// ---------------------------------------------------------------- end of life

TEST(RingbufferLifecycle, DestroyedRingLivesUntilItsLastReaderDetaches)
{
    const int32_t key = fresh_key();
    ringbuffer *rb = ringbuffer_create(key, 100, 4);
    ASSERT_NE(rb, nullptr);
    ringbuffer_reader a{}, b{};
    ASSERT_EQ(ringbuffer_attach(key, &a), 0);
    ASSERT_EQ(ringbuffer_attach(key, &b), 0);
    ringbuffer_space space{};
    ASSERT_EQ(ringbuffer_get_empty_buffer(rb, 10, &space), 0);
    ASSERT_EQ(ringbuffer_push_unit(rb, &space), 0);
    ringbuffer_unit held{}, u{};
    ASSERT_EQ(ringbuffer_get_latest_unit(&a, &held), 0);

    EXPECT_EQ(ringbuffer_destroy(rb), 0);
    EXPECT_EQ(rb->alive, 0);
    EXPECT_EQ(ringbuffer_get_latest_unit(&a, &u), RB_ERR_DESTROYED);
    EXPECT_EQ(ringbuffer_get_next_unit(&a, &u), RB_ERR_DESTROYED);
    EXPECT_EQ(ringbuffer_get_current_unit(&a, &u), RB_ERR_DESTROYED);
    EXPECT_EQ(ringbuffer_put_unit(&a, &held), 0);
    EXPECT_EQ(rb->slots[0].refs, 0);

    ringbuffer_reader late{};
    EXPECT_EQ(ringbuffer_attach(key, &late), -1);
    EXPECT_EQ(ringbuffer_destroy(rb), RB_ERR_DESTROYED) << "a second destroy changes nothing";
    EXPECT_EQ(rb->attach_count, 2u);

    // The key is free again while the old ring still waits for its readers.
    ringbuffer *successor = ringbuffer_create(key, 50, 2);
    ASSERT_NE(successor, nullptr);
    EXPECT_EQ(ringbuffer_destroy(successor), 0);

    EXPECT_EQ(ringbuffer_detach(&a), 0);
    EXPECT_EQ(a.rb, nullptr);
    EXPECT_EQ(ringbuffer_detach(&a), RB_ERR_PARAM) << "a second detach changes nothing";
    EXPECT_EQ(rb->attach_count, 1u) << "b is still attached: the ring must not be freed";
    EXPECT_EQ(ringbuffer_get_latest_unit(&b, &u), RB_ERR_DESTROYED);
    EXPECT_EQ(ringbuffer_detach(&b), 0); // frees it; the sanitizer suites see a leak otherwise
}

TEST(RingbufferLifecycle, DestroyWithoutReadersFreesAtOnceAndIsNotRepeated)
{
    const int32_t key = fresh_key();
    ringbuffer *rb = ringbuffer_create(key, 100, 4);
    ASSERT_NE(rb, nullptr);
    ASSERT_EQ(ringbuffer_destroy(rb), 0);
    // rb is freed: the second destroy finds it in no registry and must not touch it.
    EXPECT_EQ(ringbuffer_destroy(rb), RB_ERR_DESTROYED);
}

// ---------------------------------------------------------------- callbacks

struct call_log {
    std::vector<int> calls;
    ringbuffer *rb = nullptr;
    bool lock_held = false;
};

// Callbacks that record their tag and whether the ring's mutex was held when they ran.
template <int Tag> void *record(void *arg)
{
    auto *log = static_cast<call_log *>(arg);
    log->calls.push_back(Tag);
    if (pthread_mutex_trylock(&log->rb->mutex) == 0)
        pthread_mutex_unlock(&log->rb->mutex);
    else
        log->lock_held = true;
    return nullptr;
}

TEST(RingbufferCallbacks, RegistrationErrors)
{
    ring g(100, 4);
    call_log log;
    using reg_fn = int32_t (*)(ringbuffer *, ringbuffer_cb_fn, void *);
    using unreg_fn = int32_t (*)(ringbuffer *, ringbuffer_cb_fn);
    const std::pair<reg_fn, unreg_fn> lists[] = {
        {ringbuffer_register_push_cb, ringbuffer_unregister_push_cb},
        {ringbuffer_register_latest_cb, ringbuffer_unregister_latest_cb},
    };
    for (const auto &[reg, unreg] : lists) {
        EXPECT_EQ(reg(nullptr, record<1>, &log), -1);
        EXPECT_EQ(reg(g.rb, nullptr, &log), -1);
        EXPECT_EQ(reg(g.rb, record<1>, &log), 0);
        EXPECT_EQ(reg(g.rb, record<1>, nullptr), -1) << "the same function twice";
        EXPECT_EQ(unreg(g.rb, record<2>), -1) << "not registered";
        EXPECT_EQ(unreg(nullptr, record<1>), -1);
        EXPECT_EQ(unreg(g.rb, nullptr), -1);
        EXPECT_EQ(unreg(g.rb, record<1>), 0);
        EXPECT_EQ(unreg(g.rb, record<1>), -1);
    }
    // The two lists are separate: one function can be in both.
    EXPECT_EQ(ringbuffer_register_push_cb(g.rb, record<1>, &log), 0);
    EXPECT_EQ(ringbuffer_register_latest_cb(g.rb, record<1>, &log), 0);
}

TEST(RingbufferCallbacks, PushCallbacksRunNewestFirstUnderTheLock)
{
    ring g(100, 4);
    call_log log;
    log.rb = g.rb;
    ASSERT_EQ(ringbuffer_register_push_cb(g.rb, record<1>, &log), 0);
    ASSERT_EQ(ringbuffer_register_push_cb(g.rb, record<2>, &log), 0);
    ASSERT_EQ(ringbuffer_register_push_cb(g.rb, record<3>, &log), 0);
    ASSERT_EQ(ringbuffer_unregister_push_cb(g.rb, record<2>), 0);
    g.push(10);
    g.push(10);
    EXPECT_EQ(log.calls, (std::vector<int>{3, 1, 3, 1}));
    EXPECT_TRUE(log.lock_held);

    ringbuffer_space bad{g.rb->data, 10, 95};
    EXPECT_EQ(ringbuffer_push_unit(g.rb, &bad), RB_ERR_NO_SPACE);
    EXPECT_EQ(log.calls.size(), 4u) << "a refused push calls nobody";
}

// A push callback that wakes a reader through a pipe, as a writer's callback may: here the
// pipe is full and the writer is cancelled in that write. The ring must not stay locked, or
// every reader waits for ever.
TEST(RingbufferCallbacks, WriterCancelledInAPushCallbackLeavesTheRingUnlocked)
{
    ring g(100, 4);
    support::full_pipe wake;
    ASSERT_TRUE(wake.ok());
    struct writer {
        ring *g;
        int fd;
    } w{&g, wake.write_end()};
    ASSERT_EQ(ringbuffer_register_push_cb(
                  g.rb,
                  [](void *arg) -> void * {
                      const char byte = 1;
                      (void)!write(*static_cast<int *>(arg), &byte, 1);
                      return nullptr;
                  },
                  &w.fd),
              0);
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void *arg) -> void * {
                      static_cast<writer *>(arg)->g->push(10);
                      return nullptr;
                  },
                  &w),
              0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // into the callback's write
    pthread_cancel(t);
    wake.drain();
    pthread_join(t, nullptr);
    const bool locked = pthread_mutex_trylock(&g.rb->mutex) != 0;
    // Held now by this test or by the cancelled writer: let go, so the ring can be destroyed.
    pthread_mutex_unlock(&g.rb->mutex);
    EXPECT_FALSE(locked) << "the cancelled writer left the ring locked";
    reader rd(g.key);
    ringbuffer_unit u{};
    EXPECT_EQ(rd.latest(u), 0) << "the unit was published before its callbacks ran";
    EXPECT_EQ(rd.put(u), 0);
}

TEST(RingbufferCallbacks, LatestCallbacksRunNewestFirstWithoutTheLock)
{
    ring g(100, 4);
    reader rd(g.key);
    call_log log;
    log.rb = g.rb;
    ASSERT_EQ(ringbuffer_register_latest_cb(g.rb, record<1>, &log), 0);
    ASSERT_EQ(ringbuffer_register_latest_cb(g.rb, record<2>, &log), 0);
    ringbuffer_unit u{};
    EXPECT_EQ(rd.latest(u), RB_ERR_NO_UNIT);
    EXPECT_EQ(log.calls, (std::vector<int>{2, 1}));
    EXPECT_FALSE(log.lock_held);

    // A valid newest unit calls nobody; once a wrapping reservation reclaims it, the
    // writer is asked again.
    g.push(60);
    ASSERT_EQ(rd.latest(u), 0);
    ASSERT_EQ(rd.put(u), 0);
    EXPECT_EQ(log.calls.size(), 2u);
    ringbuffer_space space{};
    ASSERT_EQ(ringbuffer_get_empty_buffer(g.rb, 60, &space), 0);
    EXPECT_EQ(rd.latest(u), RB_ERR_NO_UNIT);
    EXPECT_EQ(log.calls, (std::vector<int>{2, 1, 2, 1}));
}

// A latest callback may call into the same ring buffer: here it unregisters itself and
// registers another one, which is seen only by the next call.
struct self_changing {
    ringbuffer *rb;
    int first = 0;
    int second = 0;
};

void *second_cb(void *arg)
{
    ++static_cast<self_changing *>(arg)->second;
    return nullptr;
}

void *first_cb(void *arg)
{
    auto *s = static_cast<self_changing *>(arg);
    ++s->first;
    EXPECT_EQ(ringbuffer_unregister_latest_cb(s->rb, first_cb), 0);
    EXPECT_EQ(ringbuffer_register_latest_cb(s->rb, second_cb, s), 0);
    return nullptr;
}

TEST(RingbufferCallbacks, LatestCallbackMayChangeTheListItIsCalledFrom)
{
    ring g(100, 4);
    reader rd(g.key);
    self_changing s{g.rb};
    ASSERT_EQ(ringbuffer_register_latest_cb(g.rb, first_cb, &s), 0);
    ringbuffer_unit u{};
    EXPECT_EQ(rd.latest(u), RB_ERR_NO_UNIT);
    EXPECT_EQ(s.first, 1);
    EXPECT_EQ(s.second, 0);
    EXPECT_EQ(rd.latest(u), RB_ERR_NO_UNIT);
    EXPECT_EQ(s.first, 1);
    EXPECT_EQ(s.second, 1);
}

// More callbacks than one copy holds: every one is called once, in order.
template <std::size_t... I>
int register_many(ringbuffer *rb, call_log *log, std::index_sequence<I...>)
{
    return (ringbuffer_register_latest_cb(rb, record<static_cast<int>(I)>, log) + ...);
}

TEST(RingbufferCallbacks, EveryLatestCallbackIsCalledBeyondOneBatch)
{
    ring g(100, 4);
    reader rd(g.key);
    call_log log;
    log.rb = g.rb;
    ASSERT_EQ(register_many(g.rb, &log, std::make_index_sequence<40>{}), 0);
    ringbuffer_unit u{};
    EXPECT_EQ(rd.latest(u), RB_ERR_NO_UNIT);
    std::vector<int> newest_first;
    for (int i = 39; i >= 0; --i)
        newest_first.push_back(i);
    EXPECT_EQ(log.calls, newest_first);
}

// Readers walk the latest callbacks while another thread registers and unregisters others
// on the same ring buffer. The one callback registered throughout is called exactly once
// per walk; the sanitizers see any use of a freed node or any race on the list.
std::atomic<int> steady_calls{0};
std::atomic<int> churn_calls{0};

void *steady_cb(void *)
{
    steady_calls.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

template <int N> void *churn_cb(void *)
{
    churn_calls.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
}

TEST(RingbufferCallbacks, LatestCallbacksSurviveConcurrentRegistration)
{
    ring g(100, 4);
    ASSERT_EQ(ringbuffer_register_latest_cb(g.rb, steady_cb, nullptr), 0);
    steady_calls = 0;
    churn_calls = 0;
    std::atomic<bool> stop{false};
    std::atomic<int> walks{0};

    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            reader rd(g.key);
            ringbuffer_unit u{};
            while (!stop.load()) {
                EXPECT_EQ(rd.latest(u), RB_ERR_NO_UNIT);
                walks.fetch_add(1);
            }
        });
    const ringbuffer_cb_fn fns[] = {churn_cb<0>, churn_cb<1>, churn_cb<2>, churn_cb<3>};
    // Churn until the walks have met a churning callback: on a loaded machine the readers
    // may not be scheduled during the first rounds at all. The deadline only bounds a
    // broken build.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; (round < 2000 || walks.load() < 2000 || churn_calls.load() == 0) &&
                        std::chrono::steady_clock::now() < deadline;
         ++round) {
        for (ringbuffer_cb_fn fn : fns)
            EXPECT_EQ(ringbuffer_register_latest_cb(g.rb, fn, nullptr), 0);
        for (ringbuffer_cb_fn fn : fns)
            EXPECT_EQ(ringbuffer_unregister_latest_cb(g.rb, fn), 0);
    }
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(steady_calls.load(), walks.load());
    EXPECT_GT(churn_calls.load(), 0) << "the walks never met a churning callback";
}

// ---------------------------------------------------------------- one writer, many readers

// Unit n (its sequence number) holds its own number and length, then bytes derived from n.
uint8_t pattern(uint32_t seq, uint32_t i)
{
    return static_cast<uint8_t>(seq * 131u + i * 7u + (i >> 8));
}

void stamp(uint8_t *p, uint32_t len, uint32_t seq)
{
    std::memcpy(p, &seq, 4);
    std::memcpy(p + 4, &len, 4);
    for (uint32_t i = 8; i < len; ++i)
        p[i] = pattern(seq, i);
}

bool intact(const ringbuffer_unit &u, uint32_t seq)
{
    uint32_t got_seq = 0, got_len = 0;
    std::memcpy(&got_seq, u.ptr, 4);
    std::memcpy(&got_len, u.ptr + 4, 4);
    if (got_seq != seq || got_len != u.len)
        return false;
    for (uint32_t i = 8; i < u.len; ++i)
        if (u.ptr[i] != pattern(seq, i))
            return false;
    return true;
}

struct reader_tally {
    std::atomic<int> verified{0}; // read by the writer to know when to stop
    int corrupt = 0;
    int fell_behind = 0;
    int too_old = 0;
};

// The writer pushes sequence-stamped units of 8 to 1024 bytes into 16 KiB and 32 slots, so
// that reservations keep reclaiming units and the slots keep being refilled. Readers pin
// each unit, check every byte and put it back; one of them waits now and then until the
// writer has refilled the slot after its own, and must then get RB_ERR_NO_UNIT.
//
// A pin protects a unit's bytes from reservations but not its slot from being refilled
// unit_count pushes later, so both sides keep that rule: a reader reads only units at least
// three pushes from being refilled, and the writer waits while either of the next two slots
// it will refill is pinned.
TEST(RingbufferStress, ReadersVerifyEveryByteWhileTheWriterRunsFree)
{
    constexpr uint16_t units = 32;
    ring g(16 * 1024, units);
    ringbuffer *rb = g.rb;
    std::atomic<bool> done{false};
    std::atomic<uint32_t> pushed{0};

    auto next_two_pinned = [rb] {
        pthread_mutex_lock(&rb->mutex);
        const bool pinned = rb->slots[(rb->latest + 1) % units].refs > 0 ||
                            rb->slots[(rb->latest + 2) % units].refs > 0;
        pthread_mutex_unlock(&rb->mutex);
        return pinned;
    };
    auto newest_seq = [rb] {
        pthread_mutex_lock(&rb->mutex);
        const uint32_t seq = rb->slots[rb->latest].seq;
        pthread_mutex_unlock(&rb->mutex);
        return seq;
    };

    auto read_stream = [&](reader_tally &tally, bool lagging) {
        reader rd(g.key);
        ringbuffer_unit u{};
        bool in_step = false;
        while (!done.load()) {
            const int32_t rc = in_step ? rd.next(u) : rd.latest(u);
            if (rc == RB_ERR_NO_NEW || (!in_step && rc == RB_ERR_NO_UNIT)) {
                std::this_thread::yield();
                continue;
            }
            if (rc == RB_ERR_NO_UNIT) {
                ++tally.fell_behind;
                in_step = false;
                continue;
            }
            ASSERT_EQ(rc, 0);
            if (newest_seq() - rd.r.seq >= units - 2u) {
                ++tally.too_old;
                ASSERT_EQ(rd.put(u), 0);
                in_step = false;
                continue;
            }
            if (intact(u, rd.r.seq))
                ++tally.verified;
            else
                ++tally.corrupt;
            ASSERT_EQ(rd.put(u), 0);
            in_step = true;

            if (lagging && tally.verified.load() % 256 == 0) {
                const uint32_t mine = rd.r.seq;
                while (!done.load() && pushed.load() < mine + units + 1)
                    std::this_thread::yield();
                if (!done.load()) {
                    EXPECT_EQ(rd.next(u), RB_ERR_NO_UNIT);
                    ++tally.fell_behind;
                    in_step = false;
                }
            }
        }
    };

    std::vector<reader_tally> tallies(3);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < tallies.size(); ++i)
        readers.emplace_back(read_stream, std::ref(tallies[i]), i == 0);

    std::mt19937 rng(12345);
    std::uniform_int_distribution<uint32_t> length(8, 1024);
    // About a second and a half, but on, within limits, until every reader has had a share.
    const auto start = std::chrono::steady_clock::now();
    auto keep_going = [&](uint32_t seq) {
        const auto ran = std::chrono::steady_clock::now() - start;
        const bool all_served = std::all_of(tallies.begin(), tallies.end(),
                                            [](const reader_tally &t) { return t.verified > 100; });
        return ran < std::chrono::seconds(20) &&
               (!all_served || (ran < std::chrono::milliseconds(1500) && seq < 400000));
    };
    uint32_t seq = 0;
    while (keep_going(seq)) {
        if (next_two_pinned()) {
            std::this_thread::yield();
            continue;
        }
        ringbuffer_space space{};
        const int32_t rc = ringbuffer_get_empty_buffer(rb, length(rng), &space);
        if (rc == RB_ERR_NO_SPACE) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(rc, 0);
        stamp(space.ptr, space.len, ++seq);
        ASSERT_EQ(ringbuffer_push_unit(rb, &space), 0);
        ASSERT_EQ(g.newest().seq, seq);
        pushed.store(seq);
    }
    done = true;
    for (auto &t : readers)
        t.join();

    for (std::size_t i = 0; i < tallies.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "reader " << i);
        EXPECT_EQ(tallies[i].corrupt, 0);
        EXPECT_GT(tallies[i].verified, 100);
    }
    EXPECT_GT(tallies[0].fell_behind, 0);
    EXPECT_GT(seq, 1000u);
    for (uint16_t i = 0; i < units; ++i)
        EXPECT_EQ(rb->slots[i].refs, 0) << "slot " << i;
}

// The writer runs free, never waiting for a reader: 8 readers read units of 16 slots so
// slowly that the writer often refills a slot, and then writes over the bytes, while they
// read. Every unit that the check calls intact must be so; those it refuses are the torn
// reads a reader could not otherwise tell.
TEST(RingbufferStress, CheckCatchesEveryUnitOverwrittenWhileItWasRead)
{
    constexpr uint16_t units = 16;
    ring g(8 * 1024, units);
    ringbuffer *rb = g.rb;
    std::atomic<bool> done{false};
    struct tally {
        std::atomic<int> intact{0};
        std::atomic<int> refused{0};
        int torn_but_intact = 0;
    };
    std::vector<tally> tallies(8);

    auto read_stream = [&](tally &t) {
        reader rd(g.key);
        ringbuffer_unit u{};
        std::vector<uint8_t> copy;
        bool in_step = false;
        while (!done.load()) {
            const int32_t rc = in_step ? rd.next(u) : rd.latest(u);
            if (rc == RB_ERR_NO_NEW || (!in_step && rc == RB_ERR_NO_UNIT)) {
                std::this_thread::yield();
                continue;
            }
            if (rc == RB_ERR_NO_UNIT) {
                in_step = false;
                continue;
            }
            ASSERT_EQ(rc, 0);
            const uint32_t seq = rd.r.seq;
            // Slowly, a piece at a time, as a reader with other work to do would. The bytes
            // may be written meanwhile: both sides go through atomics, so that what the
            // check is for is no data race for the sanitizer.
            copy.resize(u.len);
            for (uint32_t i = 0; i < u.len; ++i) {
                copy[i] = std::atomic_ref<uint8_t>(u.ptr[i]).load(std::memory_order_relaxed);
                if (i % 64 == 63)
                    std::this_thread::yield();
            }
            if (rd.check(u) == 0) {
                const ringbuffer_unit view{u.len, copy.data(), u.time, u.index};
                if (intact(view, seq))
                    ++t.intact;
                else
                    ++t.torn_but_intact;
                in_step = true;
            } else {
                ++t.refused;
                in_step = false;
            }
            ASSERT_EQ(rd.put(u), 0);
        }
    };
    std::vector<std::thread> readers;
    for (tally &t : tallies)
        readers.emplace_back(read_stream, std::ref(t));

    std::mt19937 rng(54321);
    std::uniform_int_distribution<uint32_t> length(64, 512);
    auto total = [&](std::atomic<int> tally::*field) {
        int n = 0;
        for (const tally &t : tallies)
            n += (t.*field).load();
        return n;
    };
    // A second and a half, but on, within limits, until overwrites have been seen.
    const auto start = std::chrono::steady_clock::now();
    uint32_t seq = 0;
    for (;;) {
        const auto ran = std::chrono::steady_clock::now() - start;
        if (ran > std::chrono::seconds(20) ||
            (ran > std::chrono::milliseconds(1500) && total(&tally::refused) >= 20 &&
             total(&tally::intact) >= 100))
            break;
        ringbuffer_space space{};
        const int32_t rc = ringbuffer_get_empty_buffer(rb, length(rng), &space);
        if (rc == RB_ERR_NO_SPACE) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(rc, 0);
        std::vector<uint8_t> unit(space.len);
        stamp(unit.data(), space.len, ++seq);
        for (uint32_t i = 0; i < space.len; ++i)
            std::atomic_ref<uint8_t>(space.ptr[i]).store(unit[i], std::memory_order_relaxed);
        ASSERT_EQ(ringbuffer_push_unit(rb, &space), 0);
    }
    done = true;
    for (auto &t : readers)
        t.join();

    int torn = 0;
    for (const tally &t : tallies)
        torn += t.torn_but_intact;
    EXPECT_EQ(torn, 0) << "units torn while read that the check called intact";
    EXPECT_GE(total(&tally::refused), 20) << "the writer never overtook a reader";
    EXPECT_GE(total(&tally::intact), 100);
}

} // namespace
