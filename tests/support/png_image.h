// PNG pictures for tests and benchmarks, read and written with libpng: 4 bytes per pixel
// in the order R, G, B, A, rows packed, as the engine's images are.
#ifndef TESTS_SUPPORT_PNG_IMAGE_H
#define TESTS_SUPPORT_PNG_IMAGE_H

#include <ovra.h>

#include <cstdint>
#include <string>
#include <vector>

namespace support {

struct rgba_image {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels; // height rows of width * 4 bytes

    uint32_t stride() const { return width * 4; }
    // A view for the engine's image operations.
    ovra_img view() { return {pixels.data(), stride(), width, height}; }
};

// Reads a PNG file of any colour type (grey pictures become grey R = G = B, A is 255 where
// the file has none): true and image filled, or false with why.
bool read_png(const std::string &path, rgba_image &image, std::string &why);

// Writes image as an 8-bit RGBA PNG: true, or false with why.
bool write_png(const std::string &path, const rgba_image &image, std::string &why);

} // namespace support

#endif // TESTS_SUPPORT_PNG_IMAGE_H
