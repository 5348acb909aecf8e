// The resolver's pieces that need no network: the query datagram and its question, the
// answer parsers on well-formed and broken answers, and the server settings. What talks
// to servers is in dns_system_test.cpp.
#include <talo/dns.h>

#include "talo/dns/answer_parser.h"
#include "talo/dns/dns_internal.h"
#include "talo/dns/query_packet.h"

#include "support/dns_message.h"
#include "support/exact_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

using support::bytes;
using support::dns_labels;
using support::dns_message;
using support::dns_pointer;
using support::ipv4;

// The memcpy keeps the bytes in the order ipv4() holds them in memory, with no swap, so a parsed
// address can be compared directly with ipv4() of the same text.
bytes a_data(const char *dotted)
{
    const uint32_t a = ipv4(dotted);
    bytes b(4);
    std::memcpy(b.data(), &a, 4);
    return b;
}

// Returns the addresses found, in record order. The vector's length is the parser's own count, so
// one comparison with an expected list checks the count and the values together.
std::vector<uint32_t> collect(const bytes &datagram, int question_len, std::size_t max = 8)
{
    // The buffer is exactly as long as the datagram, so under ASan a parser that reads one byte
    // too far fails the test even when its result is right.
    support::exact_buffer exact(datagram.data(), datagram.size());
    std::vector<uint32_t> out(max);
    // The parser runs first, while out still has max elements, and that size is its limit. The
    // resize then drops the unused tail.
    out.resize(talo::dns::collect_addresses(exact.span(), question_len, out));
    return out;
}

// dns_labels() of name plus type and class.
int question_len_of(const std::string &name)
{
    // For "one.test" the labels take 1+3+1+4+1 = 10 bytes, the last being the closing zero; type
    // and class add 4, giving 14.
    return static_cast<int>(dns_labels(name).size() + 4);
}

TEST(DnsQueryPacket, FieldLength)
{
    EXPECT_EQ(dns_query_field_length(nullptr), 0);
    EXPECT_EQ(dns_query_field_length(""), 0);
    EXPECT_EQ(dns_query_field_length("/path"), 0);
    // Four characters, a length byte, the closing zero and 4 bytes of type and class make 10. The
    // path from the slash on adds nothing.
    EXPECT_EQ(dns_query_field_length("abcd/path"), 10);
    EXPECT_EQ(dns_query_field_length("one.test"), 14);
    EXPECT_EQ(dns_query_field_length("one.test/a/b"), 14);
}

TEST(DnsQueryPacket, DatagramForHostOfPath)
{
    talo::dns::query_buffer out{};
    const std::size_t len = talo::dns::build_query("abcd/path", 0xBEEF, out);
    // A 12-byte header, then the 10-byte question: the id high byte first, flags 0x0100 (recursion
    // desired), a question count of 1, three zero counts, the label "abcd" with its closing zero,
    // type 1 (A) and class 1 (IN).
    const bytes expected = {0xBE, 0xEF, 0x01, 0x00, 0,   1,   0, 0, 0, 0, 0,
                            0,    4,    'a',  'b',  'c', 'd', 0, 0, 1, 0, 1};
    // An ASSERT because len also bounds the range compared next.
    ASSERT_EQ(len, expected.size());
    EXPECT_EQ(bytes(out.begin(), out.begin() + static_cast<long>(len)), expected);
}

TEST(DnsQueryPacket, NamesThatCannotBeSent)
{
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    // 253 characters in labels of at most 63: the longest host DNS allows, whose labels
    // take 255 bytes with their length bytes and the final 0. One more takes 256.
    const std::string longest =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(longest.size(), 253u);
    struct name_case {
        std::string name;
        std::size_t question_len; // 0: refused
    } cases[] = {
        {"one.test", 14}, {"a", 7},           {label63 + ".x", 71},
        {longest, 259},   {longest + "c", 0}, {label64 + ".x", 0},
        {"a..b", 0},      {".a", 0},          {"a.", 0},
        {"", 0},          {"/a", 0},          {"a./x", 0},
    };
    for (const auto &c : cases) {
        talo::dns::question_buffer q{};
        EXPECT_EQ(talo::dns::encode_question(c.name.c_str(), q), c.question_len) << c.name;
        if (c.question_len != 0) {
            EXPECT_EQ(static_cast<int>(c.question_len), dns_query_field_length(c.name.c_str()));
        }
    }
}

TEST(DnsQueryPacket, SendRefusals)
{
    // Nothing here reaches a socket: every call is refused before it would send.
    const std::string too_long(255, 'a');
    // 254 characters in labels of at most 63: 256 bytes in the question, one too many.
    const std::string label63(63, 'a');
    const std::string name254 =
        label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b');
    EXPECT_EQ(send_dns_query_packet(nullptr, ipv4("127.0.0.3"), 3), -1);
    EXPECT_EQ(send_dns_query_packet("", ipv4("127.0.0.3"), 3), -1);
    EXPECT_EQ(send_dns_query_packet("one.test", 0, 3), -1);
    EXPECT_EQ(send_dns_query_packet("one.test", ipv4("127.0.0.3"), -1), -1);
    EXPECT_EQ(send_dns_query_packet(too_long.c_str(), ipv4("127.0.0.3"), 3), -1);
    EXPECT_EQ(send_dns_query_packet("a..b", ipv4("127.0.0.3"), 3), -1);
    int fd = 12345;
    EXPECT_EQ(dns_query_async("one.test", ipv4("127.0.0.3"), nullptr), -1);
    EXPECT_EQ(dns_query_async(nullptr, ipv4("127.0.0.3"), &fd), -1);
    EXPECT_EQ(dns_query_async("", ipv4("127.0.0.3"), &fd), -1);
    EXPECT_EQ(dns_query_async("one.test", 0, &fd), -1);
    EXPECT_EQ(dns_query_async(name254.c_str(), ipv4("127.0.0.3"), &fd), -1);
    EXPECT_EQ(fd, 12345);
}

TEST(DnsQueryPacket, SameQuestion)
{
    const int qlen = question_len_of("one.test");
    ASSERT_EQ(qlen, 14);
    // Names match regardless of letter case, and records after the question don't matter. Type,
    // class and a question count of exactly one do: the same question sent twice is rejected.
    struct question_case {
        const char *what;
        bytes datagram;
        bool same;
    } cases[] = {
        {"the question", dns_message(1).question("one.test").build(), true},
        {"other case", dns_message(1).question("ONE.Test").build(), true},
        {"with answers", dns_message(1).question("one.test").answer_a(ipv4("198.18.0.1")).build(),
         true},
        {"other name", dns_message(1).question("two.test").build(), false},
        {"longer name", dns_message(1).question("one.tests").build(), false},
        {"type AAAA", dns_message(1).question("one.test", 28).build(), false},
        {"class CH", dns_message(1).question("one.test", 1, 3).build(), false},
        {"two questions", dns_message(1).question("one.test").question("one.test").build(), false},
        {"no question", dns_message(1).build(), false},
    };
    for (const auto &c : cases) {
        support::exact_buffer exact(c.datagram.data(), c.datagram.size());
        EXPECT_EQ(talo::dns::same_question(exact.span(), "one.test"), c.same) << c.what;
    }
    // Cut inside the question.
    bytes cut = dns_message(1).question("one.test").build();
    // Drops the last byte of the class, so 25 of the 26 bytes remain and the name itself is still
    // whole.
    cut.resize(cut.size() - 1);
    support::exact_buffer exact(cut.data(), cut.size());
    EXPECT_FALSE(talo::dns::same_question(exact.span(), "one.test"));
    // A name with a path asks for its host only.
    const bytes host = dns_message(1).question("abcd").build();
    support::exact_buffer host_exact(host.data(), host.size());
    EXPECT_TRUE(talo::dns::same_question(host_exact.span(), "abcd/path"));
}

// ---------------------------------------------------------------- answer parsers

struct answer_case {
    // addrs lists the expected addresses in record order. Empty means the parser must find none,
    // whether the datagram is valid or broken.
    const char *what;
    bytes datagram;
    std::vector<const char *> addrs;
};

std::vector<answer_case> answer_cases()
{
    const std::string q = "one.test";
    // Each call starts a new message, so records added for one case don't show up in another.
    auto base = [&] { return dns_message(7).question(q); };
    bytes cut_fixed = base().answer_a(ipv4("198.18.0.1")).build();
    // The A record is 16 bytes: a 2-byte pointer, 10 fixed bytes and 4 of data. Taking off 9
    // leaves the pointer, type, class and one byte of the ttl.
    cut_fixed.resize(cut_fixed.size() - 9); // inside type, class, ttl and length
    bytes cut_data = base().answer_a(ipv4("198.18.0.1")).build();
    // Three of the four address bytes remain while the record's length still says 4.
    cut_data.resize(cut_data.size() - 1);
    bytes cut_name = base().answer(dns_labels("www.one.test"), 1, a_data("198.18.0.1")).build();
    // This record is 14 + 10 + 4 = 28 bytes, so 8 remain: the labels "www" and "one". The datagram
    // ends where the next length byte would be.
    cut_name.resize(cut_name.size() - 20); // inside the owner's labels
    bytes cut_pointer = base().build();
    cut_pointer.push_back(0xC0); // the pointer's second byte is missing
    // Low byte of the answer count. base() added no record, so without this the count would be 0
    // and the parser would have no reason to look at the lone pointer byte.
    cut_pointer[7] = 1;
    const bytes www_pointer = {3, 'w', 'w', 'w', 0xC0, 12};

    // Two kinds of bad record are told apart here. An A record with the wrong data length is
    // skipped, since its length still leads to the next record. An owner name that can't be read,
    // such as one starting with 0x41, ends the walk, and the good record behind it is not
    // reported. Addresses found before the datagram runs out are kept.
    return {
        {"one A record", base().answer_a(ipv4("198.18.0.1")).build(), {"198.18.0.1"}},
        {"five A records",
         base()
             .answer_a(ipv4("198.18.5.1"))
             .answer_a(ipv4("198.18.5.2"))
             .answer_a(ipv4("198.18.5.3"))
             .answer_a(ipv4("198.18.5.4"))
             .answer_a(ipv4("198.18.5.5"))
             .build(),
         {"198.18.5.1", "198.18.5.2", "198.18.5.3", "198.18.5.4", "198.18.5.5"}},
        {"CNAME, then A",
         base()
             .answer(dns_pointer(), 5, dns_labels("alias.test"))
             .answer(dns_labels("alias.test"), 1, a_data("198.18.0.2"))
             .build(),
         {"198.18.0.2"}},
        {"owner as labels",
         base().answer(dns_labels("one.test"), 1, a_data("198.18.0.3")).build(),
         {"198.18.0.3"}},
        {"owner of labels ending in a pointer",
         base()
             .answer(www_pointer, 5, dns_pointer())
             .answer(www_pointer, 1, a_data("198.18.0.4"))
             .build(),
         {"198.18.0.4"}},
        {"AAAA only", base().answer(dns_pointer(), 28, bytes(16, 0x20)).build(), {}},
        {"no answers", base().build(), {}},
        {"A with 2 data bytes, then A",
         base().answer(dns_pointer(), 1, {1, 2}).answer_a(ipv4("198.18.0.5")).build(),
         {"198.18.0.5"}},
        {"more answers counted than present",
         base().answer_a(ipv4("198.18.0.6")).answer_count(3).build(),
         {"198.18.0.6"}},
        {"answer count 0, records present",
         base().answer_a(ipv4("198.18.0.7")).answer_count(0).build(),
         {}},
        {"cut in the fixed part", cut_fixed, {}},
        {"cut in the data", cut_data, {}},
        {"cut in the owner name", cut_name, {}},
        {"cut in a pointer", cut_pointer, {}},
        {"reserved label type",
         base()
             .answer({0x41, 'x', 0}, 1, a_data("198.18.0.8"))
             .answer_a(ipv4("198.18.0.9"))
             .build(),
         {}},
        {"header only", bytes(12, 0), {}},
        {"shorter than a header", bytes{0, 7, 0x81, 0x80, 0, 1, 0, 1}, {}},
        {"empty", bytes{}, {}},
    };
}

TEST(DnsAnswerParser, Cases)
{
    // The same question length goes with every case, even datagrams too short to hold a question,
    // so the parser must check it against the real size.
    const int qlen = question_len_of("one.test");
    for (const auto &c : answer_cases()) {
        std::vector<uint32_t> expected;
        for (const char *a : c.addrs)
            expected.push_back(ipv4(a));
        EXPECT_EQ(collect(c.datagram, qlen), expected) << c.what;
        support::exact_buffer exact(c.datagram.data(), c.datagram.size());
        // first_address() has to agree with the head of the collected list, with 0 standing for no
        // address.
        EXPECT_EQ(talo::dns::first_address(exact.span(), qlen), expected.empty() ? 0 : expected[0])
            << c.what;
    }
}

TEST(DnsAnswerParser, LimitsAndQuestionLength)
{
    dns_message m(7);
    m.question("one.test");
    for (int i = 1; i <= 10; ++i)
        m.answer_a(ipv4(("198.18.1." + std::to_string(i)).c_str()));
    const bytes d = m.build();
    const int qlen = question_len_of("one.test");
    // Ten records are present, so the results of 3, 8 and 0 come from the size of the output
    // alone.
    EXPECT_EQ(collect(d, qlen, 3).size(), 3u);
    EXPECT_EQ(collect(d, qlen, 8).size(), 8u);
    EXPECT_EQ(collect(d, qlen, 0).size(), 0u);
    EXPECT_EQ(collect(d, -1).size(), 0u);
    // A question length past the datagram finds nothing and reads nothing beyond it.
    EXPECT_EQ(collect(d, static_cast<int>(d.size())).size(), 0u);
    // The largest int: adding the 12 header bytes to it in int arithmetic would overflow, so the
    // bound has to be checked without that sum.
    EXPECT_EQ(collect(d, 0x7FFFFFFF).size(), 0u);
}

// The exported parsers read a datagram in a receive buffer of 1512 bytes, as the resolver
// does; the buffers here are exactly that big, so ASan sees a read past them.
bytes in_receive_buffer(const bytes &datagram)
{
    // The rest of the buffer stays zero. The datagram must not be longer than DNS_MAX_DATAGRAM,
    // because the copy has no bound of its own.
    bytes b(DNS_MAX_DATAGRAM, 0);
    std::copy(datagram.begin(), datagram.end(), b.begin());
    return b;
}

TEST(DnsAnswerParser, ExportedParsers)
{
    const int qlen = question_len_of("one.test");
    const bytes five = in_receive_buffer(dns_message(7)
                                             .question("one.test")
                                             .answer(dns_pointer(), 5, dns_labels("x.test"))
                                             .answer_a(ipv4("198.18.5.1"))
                                             .answer_a(ipv4("198.18.5.2"))
                                             .build());
    support::exact_buffer exact(five.data(), five.size());
    std::array<uint32_t, 4> out{};
    // These functions take no datagram length, which is why they need the full-size buffer. The
    // CNAME ahead of the two A records is passed over and not counted.
    EXPECT_EQ(get_muti_ip_addr_from_response_pkt(exact.data(), qlen, out.data(), 4), 2);
    EXPECT_EQ(out[0], ipv4("198.18.5.1"));
    EXPECT_EQ(out[1], ipv4("198.18.5.2"));
    EXPECT_EQ(get_muti_ip_addr_from_response_pkt(exact.data(), qlen, out.data(), 1), 1);
    EXPECT_EQ(dns_query_ip(exact.data(), qlen), ipv4("198.18.5.1"));
    // A null buffer, a null output or room for no address gives 0, the same result as an answer
    // without addresses.
    EXPECT_EQ(get_muti_ip_addr_from_response_pkt(nullptr, qlen, out.data(), 4), 0);
    EXPECT_EQ(get_muti_ip_addr_from_response_pkt(exact.data(), qlen, nullptr, 4), 0);
    EXPECT_EQ(get_muti_ip_addr_from_response_pkt(exact.data(), qlen, out.data(), 0), 0);
    EXPECT_EQ(dns_query_ip(nullptr, qlen), 0u);

    // The name "www" + pointer: read as a pointer only when its first byte is one, it would
    // run on into the record's fixed part and miss the address.
    bytes www = {3, 'w', 'w', 'w', 0xC0, 12};
    const bytes tail_pointer = in_receive_buffer(
        dns_message(7).question("one.test").answer(www, 1, a_data("198.18.0.4")).build());
    support::exact_buffer tail_exact(tail_pointer.data(), tail_pointer.size());
    EXPECT_EQ(dns_query_ip(tail_exact.data(), qlen), ipv4("198.18.0.4"));

    // A huge answer count over a buffer of zeros walks up to the end of the 1512 bytes
    // and stops there; a record running past them ends the walk.
    bytes zeros = dns_message(7).question("one.test").answer_count(0xFFFF).build();
    zeros = in_receive_buffer(zeros);
    support::exact_buffer zeros_exact(zeros.data(), zeros.size());
    // Records start at 12 + 14 = 26. Each run of zeros reads as an 11-byte record, an empty name
    // plus 10 fixed bytes with data length 0. After 135 of them the walk is at 1511, where one
    // byte is left and no further record fits, long before the count of 65535 is used up.
    EXPECT_EQ(get_muti_ip_addr_from_response_pkt(zeros_exact.data(), qlen, out.data(), 4), 0);
    // A long record, then an A record whose last 3 data bytes lie beyond the 1512.
    const std::size_t fill = DNS_MAX_DATAGRAM + 3 - (12 + 14 + 12 + 16);
    bytes last = dns_message(7)
                     .question("one.test")
                     .answer(dns_pointer(), 16, bytes(fill, 'x'))
                     .answer_a(ipv4("198.18.0.1"))
                     .build();
    // Guards the sum above: if a record's encoded size changed, the cut would fall elsewhere and
    // the test would no longer check the last bytes.
    ASSERT_EQ(last.size(), DNS_MAX_DATAGRAM + 3u);
    last.resize(DNS_MAX_DATAGRAM);
    support::exact_buffer last_exact(last.data(), last.size());
    // One address byte is inside the buffer and three are not, so the record must be dropped
    // rather than read.
    EXPECT_EQ(get_muti_ip_addr_from_response_pkt(last_exact.data(), qlen, out.data(), 4), 0);
    EXPECT_EQ(dns_query_ip(last_exact.data(), qlen), 0u);
}

// ---------------------------------------------------------------- server settings

TEST(DnsServers, ServerListSetting)
{
    struct list_case {
        const char *text;
        std::vector<const char *> addrs; // empty: refused
    } cases[] = {
        {"127.0.0.3", {"127.0.0.3"}},
        {"9.9.9.9,1.1.1.1", {"9.9.9.9", "1.1.1.1"}},
        {"", {}},
        {",", {}},
        {"1.2.3.4,", {}},
        {",1.2.3.4", {}},
        {"0.0.0.0", {}},
        {"1.2.3.4,0.0.0.0", {}},
        {"1.2.3", {}},
        {" 1.2.3.4", {}},
        {"1.2.3.4 ", {}},
        {"1.2.3.4,5.6.7.8,9.9.9.9", {}},
        {"one.test", {}},
        {"01.2.3.4", {}},
        // The longest address, and text longer than any address.
        {"255.255.255.255,1.2.3.4", {"255.255.255.255", "1.2.3.4"}},
        {"1.2.3.4.5.6.7.8.9.10,1.2.3.4", {}},
    };
    for (const auto &c : cases) {
        std::array<uint32_t, 2> out = {7, 7};
        const int n = talo::dns::parse_server_list(c.text, out);
        ASSERT_EQ(n, static_cast<int>(c.addrs.size())) << c.text;
        for (std::size_t i = 0; i < c.addrs.size(); ++i)
            EXPECT_EQ(out[i], ipv4(c.addrs[i])) << c.text;
        if (n == 0) {
            EXPECT_EQ(out, (std::array<uint32_t, 2>{7, 7})) << c.text;
        }
    }
    std::array<uint32_t, 2> out{};
    EXPECT_EQ(talo::dns::parse_server_list(nullptr, out), 0);
}

} // namespace
