/*
 * arp_reply.h - the check arpping applies to every frame it receives. Internal.
 */
#ifndef TALO_NET_ARP_REPLY_H
#define TALO_NET_ARP_REPLY_H

#include <cstddef>
#include <cstdint>

namespace talo::net {

enum class reply_verdict {
    other_frame, // not an ARP reply for the address: keep waiting
    in_use,      // another host answered for the address
    safe,        // the answer came from the hardware address that does not count
};

// Reads frame[0, len) only. test_addr in network order; safe_mac (6 bytes) may be null.
reply_verdict check_reply(const uint8_t *frame, std::size_t len, uint32_t test_addr,
                          const uint8_t *safe_mac);

} // namespace talo::net

#endif /* TALO_NET_ARP_REPLY_H */
