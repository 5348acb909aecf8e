// The forms of the one-pass UTF-8 to GB2312 conversion behind charsetUTF8ToGB2312String,
// which chooses one at run time; the tests hold each against the two documented stages.
#ifndef TALO_TEXT_CHARSET_HUB_H
#define TALO_TEXT_CHARSET_HUB_H

#include <cstdint>

namespace talo::charset {

int32_t utf8_to_gb2312_plain(char *out, int32_t out_size, const char *in, int32_t in_len);
// With x86 POPCNT, only where popcnt_supported() says the CPU has it; elsewhere the plain
// form.
int32_t utf8_to_gb2312_popcnt(char *out, int32_t out_size, const char *in, int32_t in_len);
bool popcnt_supported();

} // namespace talo::charset

#endif // TALO_TEXT_CHARSET_HUB_H
