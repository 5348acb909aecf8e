/*
 * Converts a whole input per call through one iconv descriptor; the allocating form sizes a string
 * and trims it to the count that the raw form returns.
 */
#include "support/iconv_converter.h"

namespace support {

iconv_converter::iconv_converter(const char *to, const char *from) : cd_(iconv_open(to, from)) {}

iconv_converter::~iconv_converter()
{
    if (ok())
        iconv_close(cd_);
}

long iconv_converter::convert_into(std::string_view in, char *out, std::size_t out_size)
{
    // Resets the shift state, which an earlier call that failed midway may have left behind.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char *src = const_cast<char *>(in.data());
    std::size_t src_left = in.size();
    char *dst = out;
    std::size_t dst_left = out_size;
    if (iconv(cd_, &src, &src_left, &dst, &dst_left) == static_cast<std::size_t>(-1) ||
        src_left != 0)
        return -1;
    return static_cast<long>(out_size - dst_left);
}

std::optional<std::string> iconv_converter::convert(std::string_view in)
{
    // Room for 3 input bytes is 3 * 4 + 16 = 28; needing more yields nothing.
    std::string out(in.size() * 4 + 16, '\0');
    const long n = convert_into(in, out.data(), out.size());
    if (n < 0)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

} // namespace support
