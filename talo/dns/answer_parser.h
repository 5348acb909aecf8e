/*
 * answer_parser.h - the walk over the answer records of a DNS response, bounded by the
 * bytes actually received. Internal.
 */
#ifndef TALO_DNS_ANSWER_PARSER_H
#define TALO_DNS_ANSWER_PARSER_H

#include <cstddef>
#include <cstdint>
#include <span>

namespace talo::dns {

// Every DNS message starts with a header of this size.
constexpr std::size_t header_len = 12;

// Stores the addresses (network order) of the answer section's A records with 4 bytes of
// data, in their order, until out is full; returns how many. The answers start after the
// header and question_len bytes of question section. A name, fixed part or data that does
// not fit within datagram ends the walk; nothing outside datagram is read.
std::size_t collect_addresses(std::span<const uint8_t> datagram, int question_len,
                              std::span<uint32_t> out);

// The first address collect_addresses() would store, or 0.
uint32_t first_address(std::span<const uint8_t> datagram, int question_len);

} // namespace talo::dns

#endif /* TALO_DNS_ANSWER_PARSER_H */
