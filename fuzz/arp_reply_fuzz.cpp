// Drives the check arpping applies to every frame it receives, with frames of any length.
// The frame lives in a heap buffer of exactly its size, so ASan reports any read past it.
// Input: the frame, then 4 bytes of the address under test and an optional safe MAC taken
// from the end.
#include "talo/net/arp_reply.h"

#include "support/fuzz_input.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    support::fuzz_input in(data, size);
    const uint32_t test_addr = in.integral<uint32_t>();
    const bool with_safe_mac = in.integral<uint8_t>() & 1;
    uint8_t safe_mac[6];
    for (auto &b : safe_mac)
        b = in.integral<uint8_t>();
    const std::vector<uint8_t> frame = in.bytes(in.remaining());
    auto *exact = new uint8_t[frame.size() ? frame.size() : 1];
    if (!frame.empty())
        std::memcpy(exact, frame.data(), frame.size());

    using talo::net::reply_verdict;
    const reply_verdict v =
        talo::net::check_reply(exact, frame.size(), test_addr, with_safe_mac ? safe_mac : nullptr);
    if (v != reply_verdict::other_frame) {
        // Only a whole ARP reply for the address gets a verdict.
        require(frame.size() >= 42 && frame[20] == 0 && frame[21] == 2);
        require(std::memcmp(&frame[28], &test_addr, 4) == 0);
        require((v == reply_verdict::safe) ==
                (with_safe_mac && std::memcmp(&frame[22], safe_mac, 6) == 0));
    }
    delete[] exact;
    return 0;
}
