// The digits of upper-case hexadecimal text, shared by the hex formatters.
#ifndef TALO_MISC_HEX_DIGITS_H
#define TALO_MISC_HEX_DIGITS_H

namespace talo::misc {

inline constexpr char hex_digits[] = "0123456789ABCDEF";

} // namespace talo::misc

#endif // TALO_MISC_HEX_DIGITS_H
