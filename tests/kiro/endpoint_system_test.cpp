// Bus endpoints on real netlink sockets, several in this process, in its private network
// namespace: discovery, delivery, the checks of received frames and advertise payloads.
#include <kiro.h>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "kiro/bus_test.h"
#include "kiro/diag_text.h"
#include "kiro/endpoint/endpoint.h"
#include "kiro/raw_netlink.h"
#include "support/kiro_bus.h"
#include "support/stdout_capture.h"

namespace {

using namespace bus_test;
using support::knows;
using support::neighbor_mids;
using ids = std::vector<uint32_t>;

// What the callbacks saw; every test here receives on its own thread only.
struct call {
    uint32_t endpoint;
    // Tells which record<Tag> ran, so that several callbacks on one endpoint can be told apart.
    int tag;
    std::string payload;
    uint32_t sender;
    bool operator==(const call &) const = default;
};
std::vector<call> calls;

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of call.
// Failed comparisons then print the fields instead of raw bytes.
void PrintTo(const call &c, std::ostream *os)
{
    *os << "{" << c.endpoint << ", " << c.tag << ", \"" << c.payload << "\", " << c.sender << "}";
}

// Each Tag makes a separate function with its own address. The bus identifies a registration by id
// and callback together, so tests can attach record<2> and record<3> to the same id.
template <int Tag> int record(kiro_handler *h, const void *payload, uint32_t len, uint32_t sender)
{
    calls.push_back({h->id, Tag, std::string(static_cast<const char *>(payload), len), sender});
    return 0;
}

class Endpoint : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_BUS();
        calls.clear();
    }

    // An endpoint that is quiet on stdout while it is made.
    static endpoint_ptr make(uint32_t id)
    {
        kiro_handler *h = nullptr;
        support::capture_stdout([&] { h = kiro_create_handler(id); });
        EXPECT_NE(h, nullptr) << "endpoint " << id;
        return endpoint_ptr(h);
    }

    static void attach(const endpoint_ptr &h, uint32_t mid, kiro_event_cb cb)
    {
        // ASSERT returns from attach alone: the failure is recorded, but the calling test goes on.
        ASSERT_EQ(kiro_attach_event(h.get(), mid, cb), 0);
    }

    // Lets every endpoint read what waits for it until all are quiet.
    static void settle(std::initializer_list<const endpoint_ptr *> endpoints)
    {
        // Reading a probe can produce an answer for an endpoint that was already pumped in this
        // round. Repeating the round lets such answers be read too: b's reply to a's probe, for
        // example, is taken by a in the second round.
        for (int round = 0; round < 3; ++round)
            for (const endpoint_ptr *e : endpoints)
                support::pump_for(e->get(), 20ms);
    }
};

TEST_F(Endpoint, AnnouncesItselfOnTheControlGroups)
{
    // The mask 0x7 joins the groups 1, 2 and 4, on which the advertise, the leave and the probe
    // are expected below. The observer must exist before a does, or it would miss a's first
    // frames.
    const raw_socket observer(9000, 0x7);
    ASSERT_TRUE(observer.ok());
    endpoint_ptr a = make(7001);

    const auto adv = observer.receive();
    ASSERT_TRUE(adv);
    EXPECT_EQ(adv->groups, 1u);
    EXPECT_EQ(adv->port, 7001u);
    EXPECT_EQ(adv->mid(), KIRO_MID_ADVERTISE);
    EXPECT_EQ(adv->ids(), (ids{2, 1, 3}));
    EXPECT_EQ(adv->src_id(), 7001u);
    EXPECT_EQ(adv->dst_id(), 0u);
    // 16 bytes of netlink header, 20 of message header, three ids of 4 bytes and 4 bytes of CRC
    // make 52. The stated length leaves out the netlink header: 52 - 16 = 36. The probe below has
    // no payload, hence 16 + 20 + 4 = 40.
    EXPECT_EQ(adv->bytes.size(), 52u);
    EXPECT_EQ(adv->stated(), 36u);
    const auto probe = observer.receive();
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->groups, 4u);
    EXPECT_EQ(probe->mid(), KIRO_MID_PROBE);
    EXPECT_EQ(probe->bytes.size(), 40u);

    // Attach and detach tell the others at once; detaching what is not attached too.
    attach(a, 40, record<1>);
    // A newly attached id goes to the front of the list, ahead of the endpoint's own control ids.
    EXPECT_EQ(observer.receive()->ids(), (ids{40, 2, 1, 3}));
    std::string out =
        support::capture_stdout([&] { EXPECT_EQ(kiro_detach_event(a.get(), 40, record<1>), 0); });
    // rfind with position 0 is a prefix test. The text goes on with the handler's value, which
    // differs between builds and runs.
    EXPECT_EQ(diag_lines(out).at(0).text.rfind("detach msg[40] handler[", 0), 0u) << out;
    EXPECT_EQ(observer.receive()->ids(), (ids{2, 1, 3}));
    // Detaching an id that was not attached still returns 0 and sends the unchanged list again;
    // just the diagnostic tells the difference.
    out = support::capture_stdout([&] { EXPECT_EQ(kiro_detach_event(a.get(), 41, record<1>), 0); });
    EXPECT_EQ(diag_texts(out).at(0).rfind("handler->id[7001] msg[41] handler[", 0), 0u) << out;
    EXPECT_NE(out.find("] not found!\n"), std::string::npos);
    EXPECT_EQ(observer.receive()->ids(), (ids{2, 1, 3}));

    a.reset();
    const auto leave = observer.receive();
    ASSERT_TRUE(leave);
    EXPECT_EQ(leave->groups, 2u);
    EXPECT_EQ(leave->mid(), KIRO_MID_LEAVE);
    EXPECT_EQ(leave->msg_len(), 0u);
}

TEST_F(Endpoint, TheOthersAnswerAProbeWithTheirNetworkIds)
{
    endpoint_ptr b = make(7002), c = make(7003);
    attach(b, 40, record<1>);
    attach(b, 30000, record<1>); // local: never advertised in a reply
    // Clears the frames b and c exchanged about each other, so that what they read next comes from
    // a.
    settle({&b, &c});

    endpoint_ptr a = make(7001);
    // b and c read a's advertise and probe; only b has something to tell.
    support::pump_for(b.get(), 50ms);
    support::pump_for(c.get(), 50ms);
    EXPECT_EQ(neighbor_mids(b.get(), 7001), (ids{2, 1, 3}));
    EXPECT_EQ(neighbor_mids(c.get(), 7001), (ids{2, 1, 3}));
    // Exactly one frame waits for a, the reply from b. c handles nothing but control ids and stays
    // silent, so a does not learn of it.
    EXPECT_EQ(support::pump_waiting(a.get()), 1);
    // A reply to a probe is narrower than an advertise: b's control ids and its local id 30000 are
    // left out, and 40 remains.
    EXPECT_EQ(neighbor_mids(a.get(), 7002), (ids{40}));
    EXPECT_FALSE(neighbor_mids(a.get(), 7003));

    // A leave removes the neighbour from every table.
    b.reset();
    support::pump_for(a.get(), 50ms);
    support::pump_for(c.get(), 50ms);
    EXPECT_FALSE(neighbor_mids(a.get(), 7002));
    EXPECT_FALSE(neighbor_mids(c.get(), 7002));
}

TEST_F(Endpoint, MessagesReachExactlyTheHandlersThatAskedForThem)
{
    endpoint_ptr a = make(7001), b = make(7002), c = make(7003);
    attach(a, 40, record<1>);
    attach(b, 40, record<2>);
    attach(b, 40, record<3>); // two callbacks for one id
    attach(b, 42, record<2>); // one callback for two ids
    attach(c, 41, record<4>);
    settle({&a, &b, &c});
    // Sending looks at the sender's table, so these checks make sure that a missing delivery later
    // cannot be blamed on discovery.
    ASSERT_TRUE(knows(a.get(), 7002, 40));
    ASSERT_TRUE(knows(a.get(), 7003, 41));

    ASSERT_EQ(kiro_send(a.get(), 40, "hello", 5), 0);
    ASSERT_EQ(kiro_send(a.get(), 41, "to c", 4), 0);
    ASSERT_EQ(kiro_send(a.get(), 43, "nobody", 6), 0); // handled nowhere: sent nowhere
    settle({&a, &b, &c});

    // The copy to a itself comes from its local send socket, not from its main one.
    const uint32_t a_local = local_send_port(a.get());
    EXPECT_NE(a_local, 7001u);
    // The order follows settle, which pumps a, then b, then c. Within b, the callback attached
    // last runs first, so tag 3 comes before tag 2.
    EXPECT_EQ(calls, (std::vector<call>{{7001, 1, "hello", a_local},
                                        {7002, 3, "hello", 7001},
                                        {7002, 2, "hello", 7001},
                                        {7003, 4, "to c", 7001}}));

    // A null payload of any length goes out as an empty frame.
    calls.clear();
    // The stated length of 100 is ignored when the payload is null; the receiver's callback gets
    // length 0.
    ASSERT_EQ(kiro_send(a.get(), 41, nullptr, 100), 0);
    settle({&c});
    EXPECT_EQ(calls, (std::vector<call>{{7003, 4, "", 7001}}));
}

// Fills h's receive queue from a peer socket until the kernel takes no more; the number of
// frames (of id mid, 41 by default, which the tests' endpoints do not handle) that went in.
int fill_receive_queue(const endpoint_ptr &h, const raw_socket &peer, uint16_t mid = 41)
{
    fcntl(peer.fd(), F_SETFL, fcntl(peer.fd(), F_GETFL) | O_NONBLOCK);
    const auto datagram = make_datagram(make_frame(9001, h->id, mid, "filler"), 9001);
    int sent = 0;
    while (peer.send(datagram, h->id))
        ++sent;
    return sent;
}

TEST_F(Endpoint, AFullQueueOfItsOwnKeepsNoNeighbourFromTheMessage)
{
    endpoint_ptr a = make(7001), b = make(7002);
    attach(a, 40, record<1>);
    attach(b, 40, record<2>);
    settle({&a, &b});
    ASSERT_TRUE(knows(a.get(), 7002, 40));
    const raw_socket peer(9001);
    ASSERT_TRUE(peer.ok());
    ASSERT_GT(fill_receive_queue(a, peer), 0);

    int rc = 0;
    const std::string out =
        support::capture_stdout([&] { rc = kiro_send(a.get(), 40, "both", 4); });
    EXPECT_EQ(rc, KIRO_ERR_FAILURE);
    EXPECT_EQ(diag_texts(out), (std::vector<std::string>{
                                   "sendto error: Resource temporarily unavailable\n",
                                   "msg mid(40) mlen(4) send failed\n", "send local failed.\n"}));
    settle({&a, &b});
    EXPECT_EQ(calls, (std::vector<call>{{7002, 2, "both", 7001}}));
}

TEST_F(Endpoint, AnOverflowedQueueIsCountedAndItsFramesStillReceived)
{
    endpoint_ptr a = make(7001), b = make(7002);
    attach(a, 40, record<1>);
    settle({&a, &b});
    const raw_socket peer(9001);
    ASSERT_TRUE(peer.ok());
    EXPECT_EQ(kiro_get_overruns(a.get()), 0);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        calls.clear();
        const int waiting = fill_receive_queue(a, peer, 40);
        ASSERT_GT(waiting, 0);
        // b's advertisement cannot be queued for a: the kernel drops it and tells a.
        attach(b, static_cast<uint32_t>(50 + round), record<2>);
        int accepted = 0, rc = 0;
        const std::string out = support::capture_stdout([&] {
            while ((rc = kiro_receive(a.get())) != KIRO_ERR_NOTHING)
                accepted += rc == 0;
        });
        EXPECT_EQ(accepted, waiting);
        EXPECT_EQ(calls.size(), static_cast<std::size_t>(waiting));
        EXPECT_EQ(kiro_get_overruns(a.get()), round);
        // Said the first time only.
        EXPECT_EQ(diag_texts(out),
                  round == 1 ? std::vector<std::string>{"handler->id[7001] receive queue "
                                                        "overflowed, frames were lost; "
                                                        "kiro_get_overruns() counts every time.\n"}
                             : std::vector<std::string>{});
    }
    const std::string out =
        support::capture_stdout([&] { EXPECT_EQ(kiro_get_overruns(nullptr), KIRO_ERR_INVALID); });
    EXPECT_EQ(diag_texts(out), std::vector<std::string>{"params sanity check failed.\n"});
}

TEST_F(Endpoint, LocalIdsNeverLeaveTheSender)
{
    endpoint_ptr a = make(7001), b = make(7002);
    attach(a, 30000, record<1>);
    attach(b, 30000, record<2>);
    settle({&a, &b});
    // The advertise carries local ids, unlike the reply to a probe. a therefore knows that b
    // handles 30000, and the missing delivery below comes from the sender's own rule, not from an
    // empty table.
    ASSERT_TRUE(knows(a.get(), 7002, 30000)); // b did advertise it

    ASSERT_EQ(kiro_send(a.get(), 30000, "mine", 4), 0);
    settle({&a, &b});
    EXPECT_EQ(calls, (std::vector<call>{{7001, 1, "mine", local_send_port(a.get())}}));
}

TEST_F(Endpoint, IdsBeyondSixteenBitsAreRefused)
{
    endpoint_ptr a = make(7001);
    attach(a, 100, record<1>); // 65636 would reach it: 65636 = 65536 + 100
    std::string out = support::capture_stdout([&] {
        EXPECT_EQ(kiro_attach_event(a.get(), 65636, record<2>), KIRO_ERR_INVALID);
        EXPECT_EQ(kiro_detach_event(a.get(), 65636, record<2>), KIRO_ERR_INVALID);
        EXPECT_EQ(kiro_send(a.get(), 65636, "x", 1), KIRO_ERR_INVALID);
        EXPECT_EQ(kiro_sendto(a.get(), a->fd, 65636, "x", 1, 7001), KIRO_ERR_INVALID);
        EXPECT_EQ(kiro_log_sendto(a.get(), a->log_fd, 65636, "x", 1, 7001), KIRO_ERR_INVALID);
    });
    // Five refused calls, five equal lines: attach, detach and the three ways of sending check the
    // id alike.
    EXPECT_EQ(diag_texts(out), std::vector<std::string>(5, "params sanity check failed.\n"));
    // The three control handlers an endpoint starts with, plus id 100. The refused attach added
    // nothing.
    EXPECT_EQ(a->handler_count, 4);
    // Gives a wrongly sent frame time to arrive. An id cut to 16 bits would turn 65636 into 100
    // and run record<1>.
    support::pump_for(a.get(), 50ms);
    EXPECT_TRUE(calls.empty());
    // 65535 is the largest id a frame holds.
    attach(a, 65535, record<2>);
    ASSERT_EQ(kiro_send(a.get(), 65535, "top", 3), 0);
    support::pump_for(a.get(), 50ms);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(Endpoint, ControlIdsAreReservedAndPairsUnique)
{
    endpoint_ptr a = make(7001);
    std::string out = support::capture_stdout([&] {
        // The control ids are refused before the table is searched: detach reports 5 as reserved,
        // not as missing. 32 is refused in the same way, while other tests attach 33.
        EXPECT_EQ(kiro_attach_event(a.get(), 5, record<1>), KIRO_ERR_RESERVED_ID);
        EXPECT_EQ(kiro_detach_event(a.get(), 5, record<1>), KIRO_ERR_RESERVED_ID);
        EXPECT_EQ(kiro_attach_event(a.get(), 32, record<1>), KIRO_ERR_RESERVED_ID);
        EXPECT_EQ(kiro_attach_event(a.get(), 40, nullptr), KIRO_ERR_INVALID);
    });
    EXPECT_EQ(diag_texts(out),
              (std::vector<std::string>{"mid 5 is reserved.\n", "mid 5 is reserved.\n",
                                        "mid 32 is reserved.\n", "params sanity check failed.\n"}));
    EXPECT_EQ(diag_lines(out)[1].function, "kiro_detach_event");
    attach(a, 40, record<1>);
    // The same id with the same callback is refused. A different callback for that id would be
    // accepted, as the delivery test shows with tags 2 and 3.
    out = support::capture_stdout(
        [&] { EXPECT_EQ(kiro_attach_event(a.get(), 40, record<1>), KIRO_ERR_REGISTERED); });
    EXPECT_EQ(diag_texts(out), std::vector<std::string>{"callback for mid(40) exists.\n"});
    EXPECT_EQ(a->handler_count, 4);
    EXPECT_EQ(a->groups, 0x7u);
}

TEST_F(Endpoint, RefusesMalformedDatagramsAndChangesNothing)
{
    endpoint_ptr a = make(7001);
    attach(a, 40, record<1>);
    const raw_socket peer(9001);
    ASSERT_TRUE(peer.ok());
    // Builds an intact frame and then overwrites one byte. Offset 0 lies in the magic number and 4
    // in the version; 21 is the second payload byte, after the 20-byte header, so 'e' becomes 'E'
    // and the CRC no longer fits.
    auto damaged = [](std::size_t at, uint8_t value) {
        auto f = make_frame(9001, 7001, 40, "hello");
        f[at] = value;
        return make_datagram(f, 9001);
    };
    const auto good = make_frame(9001, 7001, 40, "hello");
    // The netlink length is filled in to match the datagram, 16 + 9000 bytes, so the size limit is
    // what refuses it. A frame with a full payload has 20 + 8192 + 4 = 8216 bytes.
    std::vector<uint8_t> big(16 + 9000, 0);
    base::store_le32(big.data(), 9000);
    struct {
        const char *name;
        std::vector<uint8_t> datagram;
        int expected;
        std::vector<std::string> texts;
    } cases[] = {
        {"wrong magic",
         damaged(0, 0x22),
         KIRO_ERR_MALFORMED,
         {"receive message with wrong magic number\n", "msg sanity check fail.\n"}},
        {"wrong version",
         damaged(4, 7),
         KIRO_ERR_MALFORMED,
         {"receive message with wrong kiro version\n", "msg sanity check fail.\n"}},
        {"bad crc",
         damaged(21, 'E'),
         KIRO_ERR_CRC,
         {"receive message with wrong CRC\n", "msg sanity check fail.\n"}},
        {"length disagrees",
         make_datagram(
             [] {
                 // Eight payload bytes make a frame of 20 + 8 + 4 = 32. Cutting it to 28 leaves
                 // the header still claiming 8, and the two lengths disagree.
                 auto f = make_frame(9001, 7001, 40, "hello!!!");
                 f.resize(28);
                 return f;
             }(),
             9001),
         KIRO_ERR_LENGTH,
         {"receive message with wrong length\n",
          "hdr->msg_len[8]; KIRO_MSG_LEN(hdr->msg_len)[32];recv_msg_len[28]\n",
          "msg sanity check fail.\n"}},
        {"shorter than a header",
         make_datagram({0x21, 0x09, 0x18, 0x20, 1, 0}, 9001),
         KIRO_ERR_LENGTH,
         {"receive message with wrong length\n", "msg sanity check fail.\n"}},
        {"stray word",
         [&] {
             auto d = make_datagram(good, 9001);
             // Netlink pads to a multiple of 4, which adds at most 3 bytes. Four extra bytes
             // therefore cannot pass as padding.
             d.insert(d.end(), 4, 0);
             return d;
         }(),
         KIRO_ERR_NOTHING,
         {"recv_len != NLMSG_SPACE(*recv_buflen): Protocol error\n"}},
        {"over-long", big, KIRO_ERR_LENGTH, {"receive message len beyond maxlen.\n"}},
    };
    // The cases share one endpoint on purpose: each refused datagram must be used up and leave
    // nothing behind that would change the result of the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(peer.send(c.datagram, 7001));
        int rc = 0;
        const std::string out = support::capture_stdout([&] { rc = kiro_receive(a.get()); });
        EXPECT_EQ(rc, c.expected);
        EXPECT_EQ(diag_texts(out), c.texts) << out;
        EXPECT_TRUE(calls.empty());
        // Still the three control handlers and id 40. The empty neighbour list shows that a
        // refused frame does not make its sender known either.
        EXPECT_EQ(a->handler_count, 4);
        EXPECT_TRUE(list_empty(&a->neighbors));
    }
    // Nothing waits after them, and nothing is said about that.
    const std::string out =
        support::capture_stdout([&] { EXPECT_EQ(kiro_receive(a.get()), KIRO_ERR_NOTHING); });
    EXPECT_EQ(out, "");
    // The same peer's intact frame is dispatched.
    ASSERT_TRUE(peer.send(make_datagram(good, 9001), 7001));
    EXPECT_EQ(kiro_receive(a.get()), 0);
    EXPECT_EQ(calls, (std::vector<call>{{7001, 1, "hello", 9001}}));
}

TEST_F(Endpoint, AdvertisePayloadsAreCheckedBeforeTheTableChanges)
{
    endpoint_ptr a = make(7001);
    kiro_handler *h = a.get();
    using kiro::endpoint::kiro_advertise_cb;
    using kiro::endpoint::kiro_delete_neighbor;
    // Packs the ids as little-endian words and appends extra filler bytes: {43} with extra = 3
    // gives 4 + 3 = 7 bytes.
    auto payload = [](std::vector<uint32_t> v, std::size_t extra = 0) {
        std::string p(v.size() * 4 + extra, 'z');
        for (std::size_t i = 0; i < v.size(); ++i)
            base::store_le32(p.data() + 4 * i, v[i]);
        return p;
    };
    std::string p = payload({40, 41});
    // The callback is called directly, with no socket or frame around the payload, so the frame
    // checks play no part and the sender 9001 need not exist.
    ASSERT_EQ(kiro_advertise_cb(h, p.data(), 8, 9001), 0);
    EXPECT_EQ(neighbor_mids(h, 9001), (ids{40, 41}));

    p = payload({42, 0});
    std::string out = support::capture_stdout(
        [&] { EXPECT_EQ(kiro_advertise_cb(h, p.data(), 8, 9001), KIRO_ERR_MALFORMED); });
    EXPECT_EQ(diag_texts(out), std::vector<std::string>{
                                   "kiro_advertise_cb():Add neighbor failed, invalid format.\n"});
    // 42 stands before the invalid 0 and is still not taken over: the whole list is checked before
    // the old one is replaced.
    EXPECT_EQ(neighbor_mids(h, 9001), (ids{40, 41}));

    p = payload({43}, 3); // 7 bytes: one id, the rest ignored
    ASSERT_EQ(kiro_advertise_cb(h, p.data(), 7, 9001), 0);
    // A new advertise replaces the neighbour's list and does not add to it; 40 and 41 are gone.
    EXPECT_EQ(neighbor_mids(h, 9001), (ids{43}));

    out = support::capture_stdout([&] {
        // Three bytes do not hold even one id, so this is refused as a bad argument, whereas the 7
        // bytes above were accepted for their first id.
        EXPECT_EQ(kiro_advertise_cb(h, p.data(), 3, 9001), KIRO_ERR_INVALID);
        EXPECT_EQ(kiro_advertise_cb(h, nullptr, 8, 9001), KIRO_ERR_INVALID);
    });
    EXPECT_EQ(diag_texts(out),
              std::vector<std::string>(2, "params sanity check failed.")); // no line feed
    EXPECT_EQ(neighbor_mids(h, 9001), (ids{43}));

    // A leave from an endpoint that never advertised changes nothing.
    EXPECT_EQ(kiro_delete_neighbor(h, nullptr, 0, 9002), KIRO_ERR_FAILURE);
    EXPECT_EQ(kiro_delete_neighbor(h, nullptr, 0, 9001), 0);
    EXPECT_TRUE(list_empty(&h->neighbors));
}

TEST_F(Endpoint, LogFramesGoOnlyToADestinationThatAskedForThem)
{
    endpoint_ptr a = make(7001), other = make(7002);
    attach(other, 33, record<1>);
    settle({&a, &other});
    ASSERT_TRUE(knows(a.get(), 7002, 33));

    // Some neighbour handles 33, but not the addressed one (no collector runs): nothing goes
    // out and nothing fails.
    std::string out = support::capture_stdout(
        [&] { EXPECT_EQ(kiro_log_sendto(a.get(), a->log_fd, 33, "rec", 3, 5000), 0); });
    EXPECT_EQ(out, "");

    endpoint_ptr collector = make(5000);
    attach(collector, 33, record<2>);
    settle({&a, &collector, &other});
    ASSERT_EQ(kiro_log_sendto(a.get(), a->log_fd, 33, "rec", 3, 5000), 0);
    // The addressed endpoint alone gets the record: the collector also handles 33 but sees nothing
    // of "direct".
    ASSERT_EQ(kiro_log_sendto(a.get(), a->log_fd, 33, "direct", 6, 7002), 0);
    settle({&collector, &other});
    // Log frames leave through the log socket.
    const uint32_t log_port = port_of(a->log_fd);
    EXPECT_EQ(calls,
              (std::vector<call>{{5000, 2, "rec", log_port}, {7002, 1, "direct", log_port}}));
}

TEST_F(Endpoint, TheHandlerTableHoldsWhatOneAdvertisementCarries)
{
    endpoint_ptr a = make(7001);
    // 2048 records fill the 8192-byte payload exactly; all but 33 to 20480 are network ids,
    // so a probe reply is full too.
    support::capture_stdout([&] {
        for (uint32_t mid = 100; mid < 100 + 2045; ++mid)
            ASSERT_EQ(kiro_attach_event(a.get(), mid, record<1>), 0);
    });
    ASSERT_EQ(a->handler_count, 2048);
    const raw_socket observer(9000, 0x1);
    support::capture_stdout([&] {
        ASSERT_EQ(kiro_detach_event(a.get(), 100, record<1>), 0);
        ASSERT_EQ(kiro_attach_event(a.get(), 100, record<1>), 0);
    });
    observer.receive(); // the list after the detach
    const auto full = observer.receive();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->msg_len(), 8192u);
    EXPECT_EQ(full->ids().front(), 100u);

    // One more record could not be advertised: it is refused, and the table stays as the
    // others know it. The same pair with another id, and another callback, alike.
    for (const auto &[mid, cb] :
         {std::pair<uint32_t, kiro_event_cb>{99, record<1>}, {100, record<2>}}) {
        int rc = 0;
        const std::string out =
            support::capture_stdout([&] { rc = kiro_attach_event(a.get(), mid, cb); });
        EXPECT_EQ(rc, KIRO_ERR_NOMEM);
        EXPECT_EQ(diag_texts(out), std::vector<std::string>{"msg handlers is full.\n"});
    }
    EXPECT_EQ(a->handler_count, 2048);
    EXPECT_FALSE(observer.receive(100ms));

    // A newcomer still learns every network id from a's answer to its probe.
    endpoint_ptr b = make(7002);
    support::pump_for(a.get(), 50ms);
    support::pump_for(b.get(), 50ms);
    const auto learnt = neighbor_mids(b.get(), 7001);
    ASSERT_TRUE(learnt);
    EXPECT_EQ(learnt->size(), 2045u);

    // Room again after a detach.
    support::capture_stdout([&] { ASSERT_EQ(kiro_detach_event(a.get(), 100, record<1>), 0); });
    EXPECT_EQ(kiro_attach_event(a.get(), 99, record<1>), 0);
}

} // namespace
