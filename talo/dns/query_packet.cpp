// The query datagram: encoding the question, sending queries with random identifiers, and
// comparing an answer's question with the query's. Also the exported senders.
#include <talo/dns.h>
#include <talo/net.h>

#include "talo/net/socket_seam.h"
#include "talo/dns/answer_parser.h"
#include "talo/dns/dns_internal.h"
#include "talo/dns/query_packet.h"

#include "base/unique_fd.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace talo::dns {

namespace {

constexpr uint16_t dns_port = 53;
// The labels of a name, with their length bytes and the final 0, take 255 bytes at most:
// 253 characters.
constexpr std::size_t max_host_len = 253;
constexpr std::size_t max_label_len = 63;
constexpr uint16_t recursion_desired = 0x0100;

// The part of name a query asks for: up to the end or the first '/'.
std::size_t host_len(const char *name)
{
    return std::strcspn(name, "/");
}

uint8_t lower(uint8_t c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 'a') : c;
}

void store_be16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

} // namespace

std::size_t encode_question(const char *name, question_buffer &out)
{
    const std::size_t n = host_len(name);
    if (n == 0 || n > max_host_len)
        return 0;
    // Each label is written after its length byte; the length goes in front once the
    // label's end (a dot or the end of the host) is found.
    std::size_t len_at = 0;
    for (std::size_t i = 0; i <= n; ++i) {
        if (i < n && name[i] != '.') {
            out[i + 1] = static_cast<uint8_t>(name[i]);
            continue;
        }
        const std::size_t label = i - len_at;
        if (label == 0 || label > max_label_len)
            return 0;
        out[len_at] = static_cast<uint8_t>(label);
        len_at = i + 1;
    }
    out[n + 1] = 0;
    store_be16(&out[n + 2], 1); // type A
    store_be16(&out[n + 4], 1); // class IN
    return n + 6;
}

std::size_t build_query(const char *name, uint16_t id, query_buffer &out)
{
    question_buffer question;
    const std::size_t len = encode_question(name, question);
    if (len == 0)
        return 0;
    std::fill_n(out.begin(), header_len, 0);
    store_be16(&out[0], id);
    store_be16(&out[2], recursion_desired);
    store_be16(&out[4], 1); // one question, no other records
    std::copy_n(question.begin(), len, out.begin() + header_len);
    return header_len + len;
}

bool send_query(const char *name, uint32_t server, int fd, uint16_t *id)
{
    if (name == nullptr || server == 0 || fd < 0)
        return false;
    uint16_t fresh;
    if (!sys()->random_bytes(&fresh, sizeof fresh))
        return false;
    query_buffer packet;
    const std::size_t len = build_query(name, fresh, packet);
    if (len == 0)
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(dns_port);
    to.sin_addr.s_addr = server;
    const ssize_t sent = talo::net::sys()->sendto(
        fd, packet.data(), len, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    if (sent != static_cast<ssize_t>(len))
        return false;
    *id = fresh;
    return true;
}

int open_and_send(const char *name, uint32_t server, uint16_t *id)
{
    if (name == nullptr || *name == '\0' || server == 0)
        return -1;
    base::unique_fd fd(talo::net::sys()->socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The event loop never watches descriptor 0: a process that closed its standard input
    // would get it here, and its answers would never be read.
    if (fd.get() == 0)
        fd.reset(fcntl(0, F_DUPFD_CLOEXEC, 1));
    if (!fd || sock_non_block(fd.get()) != 0 || !send_query(name, server, fd.get(), id))
        return -1;
    return fd.release();
}

bool same_question(std::span<const uint8_t> datagram, const char *name)
{
    question_buffer question;
    const std::size_t len = encode_question(name, question);
    if (len == 0 || datagram.size() < header_len + len)
        return false;
    if (datagram[4] != 0 || datagram[5] != 1)
        return false;
    // Lowering every byte changes only letters: length bytes are at most 63 and the type
    // and class bytes 0 or 1, all below 'A'.
    const auto theirs = datagram.subspan(header_len, len);
    return std::equal(theirs.begin(), theirs.end(), question.begin(),
                      [](uint8_t a, uint8_t b) { return lower(a) == lower(b); });
}

} // namespace talo::dns

using namespace talo::dns;

extern "C" int dns_query_field_length(const char *name)
{
    if (name == nullptr)
        return 0;
    const std::size_t n = host_len(name);
    return n == 0 ? 0 : static_cast<int>(n + 6);
}

extern "C" int send_dns_query_packet(const char *name, uint32_t server, int fd)
{
    if (name == nullptr || *name == '\0')
        return -1;
    uint16_t id;
    return send_query(name, server, fd, &id) ? 0 : -1;
}

extern "C" int dns_query_async(const char *name, uint32_t server, int *out_fd)
{
    if (out_fd == nullptr)
        return -1;
    uint16_t id;
    const int fd = open_and_send(name, server, &id);
    if (fd < 0)
        return -1;
    *out_fd = fd;
    return 0;
}
