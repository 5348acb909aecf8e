// DNS messages built byte by byte, for the resolver's tests, its scripted servers and its
// fuzz corpus: every field can be set to what a broken or hostile server would send.
#ifndef SUPPORT_DNS_MESSAGE_H
#define SUPPORT_DNS_MESSAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace support {

using bytes = std::vector<std::uint8_t>;

// A name as length-prefixed labels with the closing 0 byte ("one.test" -> 3one4test0).
bytes dns_labels(const std::string &name);
// A compression pointer to offset (12 is the question's name).
bytes dns_pointer(std::uint16_t offset = 12);

// The address of a dotted IPv4 text in network order.
std::uint32_t ipv4(const char *dotted);

class dns_message {
public:
    // flags: 0x8180 is a response without error, recursion desired and available.
    explicit dns_message(std::uint16_t id, std::uint16_t flags = 0x8180);

    // Appends a question and counts it.
    dns_message &question(const std::string &name, std::uint16_t type = 1, std::uint16_t cls = 1);
    // Appends raw question bytes (as copied from a query) and counts one question.
    dns_message &raw_question(const bytes &section);
    // Appends a resource record to the answer section and counts it.
    dns_message &answer(const bytes &owner, std::uint16_t type, const bytes &data,
                        std::uint16_t cls = 1, std::uint32_t ttl = 60);
    // An A record for addr (network order) owned by the question's name.
    dns_message &answer_a(std::uint32_t addr);
    // Overrides the answer count the header states.
    dns_message &answer_count(std::uint16_t n);

    bytes build() const;

private:
    std::uint16_t id_, flags_;
    std::uint16_t questions_ = 0, answers_ = 0;
    int answer_count_override_ = -1;
    bytes body_;
};

// Reading a query datagram: its identifier and its question section (everything after
// the 12-byte header).
std::uint16_t dns_id(const bytes &message);
bytes dns_question_section(const bytes &query);

// The answer a plain server gives to query: its identifier and question, response flags
// with rcode, and one A record (owner: a pointer to the question) per address.
bytes dns_answer_to(const bytes &query, const std::vector<std::uint32_t> &addrs,
                    std::uint16_t rcode = 0);

} // namespace support

#endif // SUPPORT_DNS_MESSAGE_H
