/*
 * Reads and writes RGBA pictures through libpng's simplified API, turning its failures into a
 * message that starts with the path.
 */
#include "support/png_image.h"

#include <png.h>

#include <cstring>

namespace support {

bool read_png(const std::string &path, rgba_image &image, std::string &why)
{
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&png, path.c_str()) == 0) {
        why = path + ": " + png.message;
        return false;
    }
    // Set after the header is read, which fills in the file's own format; libpng then converts to
    // this one.
    png.format = PNG_FORMAT_RGBA;
    rgba_image out;
    out.width = png.width;
    out.height = png.height;
    out.pixels.resize(PNG_IMAGE_SIZE(png));
    if (png_image_finish_read(&png, nullptr, out.pixels.data(), 0, nullptr) == 0) {
        why = path + ": " + png.message;
        png_image_free(&png);
        return false;
    }
    // Replaced only on success, so a failed read leaves the caller's picture as it was.
    image = std::move(out);
    return true;
}

bool write_png(const std::string &path, const rgba_image &image, std::string &why)
{
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGBA;
    // Checked first so that libpng does not read past the pixels: 3 by 2 needs 12 * 2 = 24 bytes.
    // When this check fails libpng has set no message.
    if (image.pixels.size() < size_t{image.stride()} * image.height ||
        png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(),
                                static_cast<png_int_32>(image.stride()), nullptr) == 0) {
        why = path + ": " + (png.message[0] != '\0' ? png.message : "too few pixels");
        return false;
    }
    return true;
}

} // namespace support
