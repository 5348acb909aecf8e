// Images for the image operation tests: pixels in a heap buffer that ends exactly at the
// last pixel of the last row, so AddressSanitizer reports any access past the image, and
// the bytes between rows are there to be checked for stray writes.
#ifndef TESTS_OVRA_IMAGE_FIXTURE_H
#define TESTS_OVRA_IMAGE_FIXTURE_H

#include "support/exact_buffer.h"

#include <ovra.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace image_test {

// Bytes from the first to the last pixel of an image.
inline std::size_t image_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t stride)
{
    return width == 0 || height == 0 ? 0
                                     : std::size_t{height - 1} * stride + std::size_t{width} * 4;
}

class test_image {
public:
    // offset: bytes before the first pixel, to try unaligned rows.
    test_image(std::uint32_t width, std::uint32_t height, std::uint32_t stride = 0,
               std::size_t offset = 0, std::size_t size = 0)
        : buf_(offset +
               (size != 0 ? size : image_bytes(width, height, stride ? stride : width * 4)))
    {
        img_.data = buf_.data() == nullptr ? nullptr : buf_.data() + offset;
        img_.stride = stride ? stride : width * 4;
        img_.width = width;
        img_.height = height;
        bytes_ = buf_.size() - offset;
    }

    const ovra_img &img() const { return img_; }
    ovra_img *ptr() { return &img_; }
    std::uint8_t *px(std::uint32_t x, std::uint32_t y)
    {
        return img_.data + std::size_t{y} * img_.stride + std::size_t{x} * 4;
    }
    std::vector<std::uint8_t> bytes() const { return {img_.data, img_.data + bytes_}; }

    void fill(std::uint8_t v)
    {
        for (std::size_t i = 0; i < bytes_; ++i)
            img_.data[i] = v;
    }
    void fill_random(std::mt19937 &rng)
    {
        for (std::size_t i = 0; i < bytes_; ++i)
            img_.data[i] = static_cast<std::uint8_t>(rng());
    }
    void set(std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b,
             std::uint8_t a = 0)
    {
        std::uint8_t *p = px(x, y);
        p[0] = r;
        p[1] = g;
        p[2] = b;
        p[3] = a;
    }

private:
    support::exact_buffer buf_;
    ovra_img img_;
    std::size_t bytes_ = 0;
};

} // namespace image_test

#endif // TESTS_OVRA_IMAGE_FIXTURE_H
