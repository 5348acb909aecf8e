// A heap buffer of exactly the size asked for, so that AddressSanitizer reports a read or
// write even one byte past the end (a stack array or a std::string would hide it).
#ifndef SUPPORT_EXACT_BUFFER_H
#define SUPPORT_EXACT_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace support {

class exact_buffer {
public:
    explicit exact_buffer(std::size_t size) : size_(size), bytes_(new std::uint8_t[size]) {}
    exact_buffer(const void *data, std::size_t size) : exact_buffer(size)
    {
        if (size != 0)
            std::memcpy(bytes_.get(), data, size);
    }

    // Null for a zero size, so that code under test cannot touch it at all.
    std::uint8_t *data() { return size_ ? bytes_.get() : nullptr; }
    const std::uint8_t *data() const { return size_ ? bytes_.get() : nullptr; }
    char *chars() { return reinterpret_cast<char *>(data()); }
    // The allocation itself, also for a zero size: a valid pointer through which ASan
    // reports any access, for calls that must not touch a buffer they are given.
    std::uint8_t *address() { return bytes_.get(); }
    std::size_t size() const { return size_; }
    std::span<std::uint8_t> span() { return {data(), size_}; }

private:
    std::size_t size_;
    std::unique_ptr<std::uint8_t[]> bytes_;
};

} // namespace support

#endif // SUPPORT_EXACT_BUFFER_H
