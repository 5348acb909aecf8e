// Validators of IPv4 addresses, netmasks, address and mask pairs, interface settings and
// domain names.
#include <talo/net.h>

#include <arpa/inet.h>

#include <cstring>

namespace {

// The first octet of the dotted form: the lowest-addressed byte of a network-order value.
unsigned first_octet(uint32_t addr)
{
    return ntohl(addr) >> 24;
}

bool usable_unicast(uint32_t addr)
{
    return valid_ip_addr(addr) == 1 && is_multi_ip(addr) == 0;
}

bool allowed_in_domain(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

// White space as the scanf family skips it in the C locale.
bool blank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

constexpr std::size_t max_domain_chars = 254;
constexpr std::size_t max_label_chars = 63;

// The name is 1 to 254 allowed characters followed only by white space.
bool domain_characters_ok(const char *name, std::size_t len)
{
    std::size_t run = 0;
    while (run < len && allowed_in_domain(name[run]))
        ++run;
    if (run == 0 || run > max_domain_chars)
        return false;
    for (std::size_t i = run; i < len; ++i)
        if (!blank(name[i]))
            return false;
    return true;
}

// Every dot-separated label is 1 to 63 characters and the name does not end with a dot.
// Trailing white space counts as part of the last label.
bool domain_labels_ok(const char *name, std::size_t len)
{
    std::size_t pos = 0;
    while (pos < len) {
        const char *dot = static_cast<const char *>(std::memchr(name + pos, '.', len - pos));
        const std::size_t label =
            (dot != nullptr ? static_cast<std::size_t>(dot - name) : len) - pos;
        if (label == 0 || label > max_label_chars)
            return false;
        pos += label + 1;
        if (pos == len)
            return false;
    }
    return true;
}

} // namespace

extern "C" {

char ip_network_id(uint32_t addr)
{
    const unsigned octet = first_octet(addr);
    if (octet < 128)
        return 'A';
    if (octet < 192)
        return 'B';
    if (octet < 224)
        return 'C';
    if (octet < 240)
        return 'D';
    return 'E';
}

int valid_ip_addr(uint32_t addr)
{
    const unsigned octet = first_octet(addr);
    return octet != 0 && octet != 127 && octet < 240;
}

int is_multi_ip(uint32_t addr)
{
    const unsigned octet = first_octet(addr);
    return octet >= 224 && octet <= 239;
}

int valid_mask(uint32_t mask)
{
    const uint32_t m = ntohl(mask);
    // The zero bits below the ones form a run from bit 0 exactly when ~m + 1 is a power
    // of two.
    const uint32_t host_bits = ~m;
    return m != 0 && (host_bits & (host_bits + 1)) == 0;
}

int valid_ip_mask_pair(uint32_t addr, uint32_t mask)
{
    if (!usable_unicast(addr))
        return 0;
    const uint32_t h = ntohl(addr);
    const uint32_t m = ntohl(mask);
    const uint32_t network = h & m;
    const uint32_t host = h & ~m;
    if (network == 0 || network == m)
        return 0;
    if (host == 0 || host == ~m)
        return 0;
    return 1;
}

int check_valid_param(uint32_t mtu, uint32_t addr, uint32_t mask, uint32_t gateway)
{
    if (mtu < 576 || mtu > 1500)
        return -1;
    if (!usable_unicast(addr) || valid_mask(mask) != 1 || valid_ip_mask_pair(addr, mask) != 1)
        return -1;
    if (gateway != 0 && !usable_unicast(gateway))
        return -1;
    return 0;
}

int valid_domain(const char *name)
{
    if (name == nullptr)
        return 0;
    const std::size_t len = strnlen(name, max_domain_chars + 2);
    if (len > max_domain_chars + 1)
        return 0;
    return domain_characters_ok(name, len) && domain_labels_ok(name, len);
}

} // extern "C"
