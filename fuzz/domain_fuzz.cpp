// Drives valid_domain with arbitrary text and holds it to the scan patterns its rules are
// written in: a literal sscanf() form of the same rules is the oracle. The text lives in a
// heap buffer of exactly its size plus the NUL, so ASan reports any read past it.
#include <talo/net.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// The rules as scan patterns: the whole name, then label by label.
int scanned_valid_domain(const char *name)
{
    if (std::strlen(name) > 255)
        return 0;
    char first[255], rest[255];
    if (std::sscanf(name, "%254[A-Za-z0-9_.-]%254s", first, rest) != 1)
        return 0;
    const std::size_t len = std::strlen(name);
    for (std::size_t pos = 0; pos < len;) {
        char label[255];
        if (std::sscanf(name + pos, "%254[^.]%254s", label, rest) < 1)
            return 0;
        const std::size_t label_len = std::strlen(label);
        if (label_len >= 64)
            return 0;
        pos += label_len + 1;
        if (pos == len)
            return 0;
    }
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const int ok = valid_domain(text.data());
    require(ok == 0 || ok == 1);
    require(ok == scanned_valid_domain(text.data()));
    return 0;
}
