/**
 * @file
 * talo/bytes.h - byte and text helpers of libtalo.
 *
 * Stateless helpers: a hex dump of memory to standard output, the Internet checksum,
 * CRC-16, MAC address and hex string conversions, cutting a UTF-8 string without splitting a
 * character, and 64-bit byte-order conversion. Nothing here logs or keeps state; every
 * function may be called from any thread.
 */
#ifndef TALO_BYTES_H
#define TALO_BYTES_H

#include <stdint.h>

#include <talo/export.h>

TALO_BEGIN_DECLS

/**
 * Prints a hex dump of len bytes at addr to standard output.
 *
 * Every 16-byte-aligned line that overlaps [addr, addr + len) is printed once, in address
 * order, as
 *     "%08X:  " the line's start address (all of its digits where addresses are wider),
 *     16 positions of "%02X " for a byte inside the range or three spaces outside it,
 *         with "- " after the eighth position,
 *     "\t  " and the character column: the byte itself for 0x20 to 0x7F, "." for other
 *         bytes inside the range, a space outside it, one extra space after the eighth
 *         position; then "\n".
 * Only the first and the last line can be partial. A len of 0 prints the one line that
 * holds addr with every position blank. A len above 16384 prints the line
 * "\r\nWarning:max segment is 16K, show only first 4K.\r" and then dumps only the first
 * 4096 bytes. A NULL addr prints nothing. Only bytes inside the range are read.
 */
TALO_API void mem_dump(const void *addr, uint32_t len);

/**
 * Returns the Internet checksum (RFC 1071) of len bytes at data: the one's complement of
 * the one's-complement sum of the data read as 16-bit words in host byte order, an odd
 * final byte counting as a word whose other byte is 0. Stored in host byte order, the result
 * is the checksum field in network byte order. Any length is summed without losing carries.
 * A NULL data counts as no data (result 0xFFFF).
 */
TALO_API uint16_t checksum(const void *data, uint32_t len);

/**
 * Returns the CRC-16/ARC of len bytes at data (polynomial 0x8005 reflected, initial value
 * 0, input and output reflected, no final XOR; "123456789" gives 0xBB3D).
 * Returns 0 for a NULL data or a len below 1.
 */
TALO_API uint16_t crc16(const void *data, int32_t len);

/**
 * Parses the MAC address text mac into the six bytes at hex. For each byte one "-"
 * is skipped if present, then two hex digits (either case) make the byte, so
 * "00-1A-2B-3C-4D-5E" and "001A2B3C4D5E" are both accepted; text after the sixth byte is
 * not looked at. Returns 0, or -1 for a NULL argument or any other character (a colon, a
 * short text): the bytes already stored stay.
 */
TALO_API int mac_to_hex(const char *mac, uint8_t *hex);

/**
 * Formats the six bytes at mac as "%02X-%02X-%02X-%02X-%02X-%02X" into out, which
 * holds size bytes. Returns 0, or -1 (out untouched) for a NULL argument or a size below 18
 * (17 characters and the NUL).
 */
TALO_API int hex_to_mac(char *out, uint32_t size, const uint8_t *mac);

/**
 * Writes count bytes at bytes as 2 * count upper-case hex digits and a final NUL into out,
 * which holds size bytes. Returns 0, or -1 (out untouched) for a NULL argument or a size
 * below 2 * count + 1.
 */
TALO_API int bytes_to_hex_str(const uint8_t *bytes, uint32_t count, char *out, uint32_t size);

/**
 * Reads 2 * count hex digits (either case) from the text hex into count bytes at out, the
 * first digit of each pair being the high nibble; characters after them are not looked at.
 * Returns 0; -1 with out untouched for a NULL argument or a text shorter than 2 * count;
 * -1 for a character that is not a hex digit, in which case out has been zeroed and holds
 * the bytes before that character.
 */
TALO_API int hex_str_to_bytes(uint8_t *out, const char *hex, uint32_t count);

/**
 * Shortens the NUL-terminated UTF-8 string str in place to at most max bytes without
 * cutting a character, and returns its new length. A string not longer than max is left
 * alone and its length returned. Otherwise the cut (a NUL) goes at the start of the
 * character that holds byte max: from byte max back over at most five continuation bytes
 * (10xxxxxx) to the first byte that is not one. The cut goes at max itself when that byte
 * is 0xFE or 0xFF, when six continuation bytes in a row are met, or when the continuation
 * bytes reach back to the start of the string. A NULL str returns 0.
 */
TALO_API uint32_t utf8_truncate(char *str, uint32_t max);

/*
 * The names are parenthesised so that a platform header defining htonll or ntohll as a
 * function-like macro cannot rewrite these declarations.
 */

/** Returns value with its eight bytes reversed: host to network (big-endian) order. */
TALO_API uint64_t(htonll)(uint64_t value);

/** Returns value with its eight bytes reversed: network (big-endian) to host order. */
TALO_API uint64_t(ntohll)(uint64_t value);

TALO_END_DECLS

#endif /* TALO_BYTES_H */
