// glibc iconv as the reference converter of the character-set tests and benchmarks.
#ifndef SUPPORT_ICONV_CONVERTER_H
#define SUPPORT_ICONV_CONVERTER_H

#include <iconv.h>

#include <optional>
#include <string>
#include <string_view>

namespace support {

// One conversion descriptor for the life of the object.
class iconv_converter {
public:
    iconv_converter(const char *to, const char *from);
    ~iconv_converter();
    iconv_converter(const iconv_converter &) = delete;
    iconv_converter &operator=(const iconv_converter &) = delete;

    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // The whole input converted, or nothing when iconv refuses any of it.
    std::optional<std::string> convert(std::string_view in);

    // Converts into out (of out_size bytes) without allocating; the bytes written, or -1
    // when iconv refuses the input or out is too small. For timed loops.
    long convert_into(std::string_view in, char *out, std::size_t out_size);

private:
    iconv_t cd_;
};

} // namespace support

#endif // SUPPORT_ICONV_CONVERTER_H
