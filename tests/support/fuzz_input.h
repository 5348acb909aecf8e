// Splits one fuzz input into typed values, for fuzz targets that build with any compiler
// (libFuzzer's own FuzzedDataProvider header ships with clang only). Integers are taken from
// the end of the input and byte runs from the front, so a mutation of one rarely shifts the
// other.
#ifndef SUPPORT_FUZZ_INPUT_H
#define SUPPORT_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace support {

class fuzz_input {
public:
    fuzz_input(const std::uint8_t *data, std::size_t size) : data_(data), size_(data ? size : 0) {}

    std::size_t remaining() const { return size_; }

    // An integer from up to sizeof(T) trailing bytes; 0 once the input is used up.
    template <typename T> T integral()
    {
        static_assert(std::is_integral_v<T>);
        using unsigned_type = std::make_unsigned_t<T>;
        unsigned_type v = 0;
        for (std::size_t i = 0; i < sizeof(T) && size_ > 0; ++i)
            v = static_cast<unsigned_type>((static_cast<std::uint64_t>(v) << 8) | data_[--size_]);
        return static_cast<T>(v);
    }

    // An integer in [lo, hi].
    template <typename T> T integral_in_range(T lo, T hi)
    {
        if (lo >= hi)
            return lo;
        const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
        std::uint64_t v = 0;
        for (std::uint64_t seen = 0; seen < span && size_ > 0; seen = (seen << 8) | 0xFF)
            v = (v << 8) | data_[--size_];
        if (span != UINT64_MAX)
            v %= span + 1;
        return static_cast<T>(static_cast<std::uint64_t>(lo) + v);
    }

    bool boolean() { return (integral<std::uint8_t>() & 1) != 0; }

    // Up to n bytes from the front.
    std::vector<std::uint8_t> bytes(std::size_t n)
    {
        if (n > size_)
            n = size_;
        std::vector<std::uint8_t> out(data_, data_ + n);
        data_ += n;
        size_ -= n;
        return out;
    }

    std::vector<std::uint8_t> remaining_bytes() { return bytes(size_); }

private:
    const std::uint8_t *data_;
    std::size_t size_;
};

} // namespace support

#endif // SUPPORT_FUZZ_INPUT_H
