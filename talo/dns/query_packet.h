/*
 * query_packet.h - the query datagram: its question, how it is sent, and how an answer's
 * question is compared with it. Internal.
 */
#ifndef TALO_DNS_QUERY_PACKET_H
#define TALO_DNS_QUERY_PACKET_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace talo::dns {

// The encoded question of the longest name that can be sent: 253 characters give the 255
// bytes of labels DNS allows, then type and class.
constexpr std::size_t max_question_len = 259;
using question_buffer = std::array<uint8_t, max_question_len>;
// The whole query: the 12-byte header, then the question.
using query_buffer = std::array<uint8_t, 12 + max_question_len>;

// Encodes the question for name (up to its end or its first '/') into out: labels, a 0
// byte, type A and class IN. Returns its length, the part's length plus 6, or 0 when the
// part cannot be sent: empty, longer than 253 characters, or with an empty label or a
// label of more than 63 characters.
std::size_t encode_question(const char *name, question_buffer &out);

// Builds the whole query datagram (header with id and recursion desired, then the
// question) into out; returns its length, or 0 as encode_question().
std::size_t build_query(const char *name, uint16_t id, query_buffer &out);

// Sends one query for name to port 53 of server on fd with a fresh random identifier,
// which it stores in *id. False when the name cannot be sent, no random identifier can be
// drawn, or the send fails.
bool send_query(const char *name, uint32_t server, int fd, uint16_t *id);

// Opens a non-blocking datagram socket and sends the first query on it, as send_query().
// Returns the socket, or -1 (no socket is left open).
int open_and_send(const char *name, uint32_t server, uint16_t *id);

// True when the datagram's question section is exactly the one question that name
// produces; letters compare without regard to case, which servers may change.
bool same_question(std::span<const uint8_t> datagram, const char *name);

} // namespace talo::dns

#endif /* TALO_DNS_QUERY_PACKET_H */
