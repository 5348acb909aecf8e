/*
 * Assembles DNS messages in wire format, high byte first, and reads the identifier and question
 * back out of a query. A dns_message appends questions and answers to one body in call order and
 * counts them; build() then puts the 12-byte header in front. Nothing is reordered, so questions
 * have to be added before answers.
 */
#include "support/dns_message.h"

#include <arpa/inet.h>

#include <cstring>

namespace support {

namespace {

void put16(bytes &b, std::uint16_t v)
{
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

void put32(bytes &b, std::uint32_t v)
{
    put16(b, static_cast<std::uint16_t>(v >> 16));
    put16(b, static_cast<std::uint16_t>(v));
}

} // namespace

bytes dns_labels(const std::string &name)
{
    bytes b;
    std::size_t start = 0;
    // An empty name gives only the closing 0, and a trailing dot adds no label: "one." and "one"
    // both give 3 o n e 0.
    while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        b.push_back(static_cast<std::uint8_t>(dot - start));
        b.insert(b.end(), name.begin() + static_cast<long>(start),
                 name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    b.push_back(0);
    return b;
}

bytes dns_pointer(std::uint16_t offset)
{
    // The top two bits mark a pointer and the other 14 hold the offset, so 12 becomes C0 0C;
    // offsets must stay below 0x4000.
    return {static_cast<std::uint8_t>(0xC0 | offset >> 8), static_cast<std::uint8_t>(offset)};
}

std::uint32_t ipv4(const char *dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

dns_message::dns_message(std::uint16_t id, std::uint16_t flags) : id_(id), flags_(flags) {}

dns_message &dns_message::question(const std::string &name, std::uint16_t type, std::uint16_t cls)
{
    const bytes labels = dns_labels(name);
    body_.insert(body_.end(), labels.begin(), labels.end());
    put16(body_, type);
    put16(body_, cls);
    ++questions_;
    return *this;
}

dns_message &dns_message::raw_question(const bytes &section)
{
    body_.insert(body_.end(), section.begin(), section.end());
    ++questions_;
    return *this;
}

dns_message &dns_message::answer(const bytes &owner, std::uint16_t type, const bytes &data,
                                 std::uint16_t cls, std::uint32_t ttl)
{
    body_.insert(body_.end(), owner.begin(), owner.end());
    put16(body_, type);
    put16(body_, cls);
    put32(body_, ttl);
    put16(body_, static_cast<std::uint16_t>(data.size()));
    body_.insert(body_.end(), data.begin(), data.end());
    ++answers_;
    return *this;
}

dns_message &dns_message::answer_a(std::uint32_t addr)
{
    bytes data(4);
    // addr already lies in memory in network order, so it is copied as is; put32 would reverse it
    // on a little-endian host.
    std::memcpy(data.data(), &addr, 4);
    return answer(dns_pointer(), 1, data);
}

dns_message &dns_message::answer_count(std::uint16_t n)
{
    answer_count_override_ = n;
    return *this;
}

bytes dns_message::build() const
{
    bytes b;
    put16(b, id_);
    put16(b, flags_);
    put16(b, questions_);
    // Negative means no override, so answer_count(0) does state zero answers even when the body
    // holds some.
    put16(b, answer_count_override_ >= 0 ? static_cast<std::uint16_t>(answer_count_override_)
                                         : answers_);
    // Authority and additional counts, both zero.
    put16(b, 0);
    put16(b, 0);
    b.insert(b.end(), body_.begin(), body_.end());
    return b;
}

std::uint16_t dns_id(const bytes &message)
{
    // A message too short to hold an identifier gives 0.
    return message.size() < 2 ? 0 : static_cast<std::uint16_t>(message[0] << 8 | message[1]);
}

bytes dns_question_section(const bytes &query)
{
    return query.size() <= 12 ? bytes{} : bytes(query.begin() + 12, query.end());
}

bytes dns_answer_to(const bytes &query, const std::vector<std::uint32_t> &addrs,
                    std::uint16_t rcode)
{
    // Only the low four bits of rcode enter the flags: 3 gives 0x8183.
    dns_message m(dns_id(query), static_cast<std::uint16_t>(0x8180 | (rcode & 0xF)));
    // The question goes first, which places its name at offset 12, where the owner pointer from
    // answer_a leads.
    m.raw_question(dns_question_section(query));
    for (std::uint32_t a : addrs)
        m.answer_a(a);
    return m.build();
}

} // namespace support
