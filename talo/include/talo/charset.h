/**
 * @file
 * talo/charset.h - character set conversion between UTF-8, UCS-2 and GB2312.
 *
 * Encodings:
 *   UTF-8   1 to 3 bytes per character. A leading byte order mark EF BB BF is skipped on
 *           input and never written on output.
 *   UCS-2   2 bytes per character, low byte first, Basic Multilingual Plane only; a text
 *           ends with the character 0x0000. 0xFFFF stands for a character that could not
 *           be decoded. UCS-2 buffers are byte arrays, so they need no alignment.
 *   GB2312  bytes below 0x80 are ASCII; a character is a row byte 0xA1..0xF7 followed by
 *           a cell byte 0xA1..0xFE.
 *
 * UCS-2 is the hub: UTF-8 <-> GB2312 goes through a 256-byte UCS-2 buffer, so at most 127
 * characters pass through those two conversions.
 *
 * Lengths and sizes are in bytes. "out" is the caller's output buffer and "out_size" its
 * size; no converter writes outside out_size bytes or reads past the input length it is
 * given (or past the terminator where it takes none). Every string converter writes its
 * terminator inside the output whenever out is not null and can hold one, even when the
 * result is 0, so the output always reads as a (possibly empty) text. When the output is
 * too small the converters stop at the first character that does not fit: the output is
 * always a prefix of the whole conversion.
 *
 * GB2312 cell positions: rows 2 and 6 to 9 do not define a character at every cell from
 * 0xA1 on (their characters start later or have gaps). libtalo follows the cell positions
 * of the GB2312 standard in both directions: bytes A2 B1 give U+2488 and U+2488 gives
 * A2 B1, so text from any other GB2312 producer decodes right. An undefined cell is not a
 * character. gSectionTable still holds the first and last index of each row's characters;
 * the library keeps its own per-row map of defined cells beside it.
 *
 * Conversions are reentrant and thread-safe: they keep no state between calls.
 */
#ifndef TALO_CHARSET_H
#define TALO_CHARSET_H

#include <stdint.h>

#include <talo/export.h>

TALO_BEGIN_DECLS

/**
 * Unicode value of every character GB2312 defines, in GB2312 code order (row by row, cell
 * by cell; rows 1 to 9 hold symbols, rows 16 to 87 the hanzi), undefined positions left
 * out. No value appears twice and none is below 0x80.
 */
TALO_API extern const uint16_t gUCS2Table[7445];

/**
 * One entry per GB2312 row (row byte 0xA1 + n for entry n): the index in gUCS2Table of the
 * row's first character ([n][0]) and of its last ([n][1]). The empty rows 10 to 15 (row
 * bytes 0xAA to 0xAF) hold 0xFFFF in both. In rows whose characters fill the cells from
 * 0xA1 on without gaps, cell byte c is at index [n][0] + (c - 0xA1); in rows 2 and 6 to 9
 * it is at [n][0] plus the cell's position among the row's defined cells (see above).
 */
TALO_API extern const uint16_t gSectionTable[87][2];

/**
 * Counts the characters of a NUL-terminated UTF-8 text by their lead bytes; a byte order
 * mark at the start is skipped when the text is longer than 2 bytes. Counting stops at the
 * NUL, at a byte that cannot start a character (10xxxxxx), or at a lead byte that announces
 * more bytes than are left before the NUL. Continuation bytes are not examined; a lead
 * byte 11110xxx counts as one character of 4 bytes.
 * Returns the number of characters, 0 for a null text.
 */
TALO_API int32_t charsetUTF8StringLen(const char *text);

/**
 * Decodes the UTF-8 character at utf8 into ucs2[0..1] (low byte first).
 * By the lead byte: 0xxxxxxx gives itself; 110xxxxx and 1110xxxx give their value (the
 * continuation bytes are not validated, overlong forms decode as they come) or 0xFFFF when
 * a continuation byte is NUL; 11110xxx and a stray 10xxxxxx give 0xFFFF.
 * Never reads past a NUL byte: the text must be NUL-terminated or hold the whole character.
 * Returns the bytes the character takes: 1 (ASCII, stray continuation byte), 2, 3, or 4
 * (four-byte lead); the count is the same when a continuation byte is NUL. Returns 0, and
 * writes nothing, when either pointer is null.
 */
TALO_API int32_t charsetUTF8ToUCS2(uint8_t *ucs2, const char *utf8);

/**
 * Encodes one UCS-2 value as UTF-8 into utf8, which must hold at least 3 bytes. Surrogate
 * values are encoded like any other. No terminator is written.
 * Returns the bytes written: 1 below 0x80, 2 below 0x800, else 3; 0 for a null utf8.
 */
TALO_API int32_t charsetUCS2ToUTF8(char *utf8, uint16_t ucs2);

/**
 * Converts in_len bytes of UTF-8 to a UCS-2 text. Conversion stops at a NUL byte where a
 * character would start, at the end of the input, or when the output (out_size rounded
 * down to even) has room for nothing but the terminator. A byte order mark is skipped when
 * in_len is above 2. Undecodable characters (stray continuation bytes, four-byte forms, and
 * characters with a NUL byte where a continuation byte belongs) become 0xFFFF and take the
 * bytes their lead byte announces: E4 00 62 63 gives FFFF 0063. A character cut by the end
 * of the input ends the text before it, and the last character of the input is kept only
 * when it is not 0xFFFF (the bytes EF BF BF count as valid). No byte at or past in_len is
 * read.
 * Returns the bytes written including the 2-byte terminator; 0 when out is null or cannot
 * hold a terminator (out_size below 2), and 0 with the terminator written for a null in.
 */
TALO_API int32_t charsetUTF8ToUCS2String(uint8_t *out, int32_t out_size, const char *in,
                                         int32_t in_len);

/**
 * Converts a UCS-2 text of in_len bytes to UTF-8. Conversion stops at the unit 0x0000, at
 * the end of the input (an odd last byte is ignored), or at the first character whose
 * bytes and the NUL would not fit in out_size.
 * Returns the bytes written including the NUL; 0 when out is null or out_size is below 1,
 * and 0 with the NUL written for a null in.
 */
TALO_API int32_t charsetUCS2ToUTF8String(char *out, int32_t out_size, const uint8_t *in,
                                         int32_t in_len);

/**
 * Converts in_len bytes of GB2312 to a UCS-2 text. Bytes below 0x80 become their value (a
 * NUL byte becomes 0x0000 and conversion goes on); a row byte followed within the input by
 * a cell byte that GB2312 defines becomes its character; any other byte (including the row
 * byte of an undefined or incomplete pair) is dropped and the next byte examined afresh.
 * Conversion ends when the input is used up or the output (out_size rounded down to even,
 * at most 32766 bytes are used) has room for nothing but the terminator.
 * Returns the bytes written including the 2-byte terminator; 0 on a null buffer, an
 * out_size below 2 or an in_len below 1 (the terminator is still written when out can hold
 * it).
 */
TALO_API int32_t charsetGB2312ToUCS2String(uint8_t *out, int32_t out_size, const char *in,
                                           int32_t in_len);

/**
 * Converts a UCS-2 text ended by the unit 0x0000 to GB2312. Units below 0x80 become one
 * byte; other units become their two GB2312 bytes, or FF FF when GB2312 has no such
 * character. Conversion stops at the terminator or at the first character that would not
 * fit in out_size together with the NUL; the input is not read beyond that point.
 * Returns the bytes written including the NUL; 0 on a null buffer or an out_size below 2
 * (the NUL is still written when out holds a byte).
 */
TALO_API int32_t charsetUCS2ToGB2312String(char *out, int32_t out_size, const uint8_t *in);

/**
 * Converts in_len bytes of UTF-8 to GB2312 as if through a 256-byte UCS-2 buffer (at most
 * 127 characters): the result and output are exactly those of charsetUTF8ToUCS2String
 * into that buffer followed by charsetUCS2ToGB2312String (a decoded 0x0000, from the
 * overlong C0 80, ends the text).
 * Returns as charsetUCS2ToGB2312String; 0 when the first stage gives 0 (null in).
 */
TALO_API int32_t charsetUTF8ToGB2312String(char *out, int32_t out_size, const char *in,
                                           int32_t in_len);

/**
 * Converts in_len bytes of GB2312 to UTF-8 through a 256-byte UCS-2 buffer (at most 127
 * characters), as charsetGB2312ToUCS2String then charsetUCS2ToUTF8String. A NUL byte in
 * the input ends the text.
 * Returns as charsetUCS2ToUTF8String; 0 when the first stage gives 0 (null in, in_len
 * below 1).
 */
TALO_API int32_t charsetGB2312ToUTF8String(char *out, int32_t out_size, const char *in,
                                           int32_t in_len);

/**
 * Judges the UTF-8 character at bytes, with avail bytes readable after the first one.
 * Returns 1 for a byte up to 0x7E (0x7F is not accepted); 3 for 1110xxxx followed by two
 * 10xxxxxx bytes with a value of at least 0x800; 2 for 110xxxxx followed by one 10xxxxxx
 * byte with a value of at least 0x80; 0 otherwise, for four-byte forms, when avail is below
 * 1 (even for ASCII) and for a null bytes.
 */
TALO_API int32_t isUTF8Byte(const char *bytes, int32_t avail);

/**
 * Judges whether len bytes are UTF-8 text: the text is walked with isUTF8Byte (by its
 * result, or by 1 where it gives 0) and the bytes of valid characters are summed.
 * Returns 1 when that sum exceeds len / 4 (rounded down) or when more than 3 bytes begin
 * with a byte order mark; 0 otherwise, for len below 2 and for a null bytes. The last
 * byte of the text has nothing after it and so never counts.
 */
TALO_API int32_t isUTF8Bytes(const char *bytes, int32_t len);

/**
 * Judges the GB2312 character at bytes, with avail bytes readable after the first one.
 * Returns 2 when the first byte is 0xA1..0xA9 or 0xB0..0xF7 and the second 0xA1..0xFE;
 * 0 otherwise, when avail is below 1 and for a null bytes. The tables are not consulted.
 */
TALO_API int32_t isGB2312Byte(const char *bytes, int32_t avail);

/**
 * Judges whether len bytes are GB2312 text. Bytes up to 0x7E are skipped. At a higher
 * byte with more than 2 bytes left, a valid three-byte UTF-8 character gives 0 at once;
 * otherwise a GB2312 pair (isGB2312Byte) is stepped over and marks the text as GB2312.
 * Returns 1 if at least one pair was found; 0 otherwise, for len below 2, for more than 3
 * bytes beginning with a byte order mark and for a null bytes.
 */
TALO_API int32_t isGB2312Bytes(const char *bytes, int32_t len);

TALO_END_DECLS

#endif /* TALO_CHARSET_H */
