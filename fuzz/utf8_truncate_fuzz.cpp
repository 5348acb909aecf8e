// Drives utf8_truncate with arbitrary text and budgets. The first input byte is the budget,
// the rest the text, in a heap buffer of exactly its size with its NUL, so that ASan reports
// any read past it. The result must be a prefix of the text within the budget.
#include <talo/bytes.h>

#include "support/exact_buffer.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

void require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const uint32_t max = data[0];
    const std::string before(reinterpret_cast<const char *>(data + 1), size - 1);
    support::exact_buffer text(size);
    std::memcpy(text.data(), data + 1, size - 1);
    text.data()[size - 1] = 0;

    const std::size_t length = std::strlen(text.chars());
    const uint32_t kept = utf8_truncate(text.chars(), max);
    require(kept == std::strlen(text.chars()));
    require(length <= max ? kept == length : kept <= max);
    require(before.compare(0, kept, text.chars(), kept) == 0);
    return 0;
}
