/**
 * @file
 * talo/schedule.h - weekly arming schedule and region checks.
 *
 * A function armed by schedule is active only during configured times of the week. The
 * configuration arrives as text and is turned into an arming_schedule, which is then checked
 * against the current local time. Two small range checks go with it.
 *
 * Diagnostics are written to standard output.
 */
#ifndef TALO_SCHEDULE_H
#define TALO_SCHEDULE_H

#include <stdint.h>

#include <talo/export.h>

TALO_BEGIN_DECLS

/**
 * One armed range of a day, in minutes since local midnight. It covers the minutes from
 * start up to but not including end: 0 to 1440 is the whole day, start == end never matches.
 */
typedef struct arming_section {
    int32_t start;
    int32_t end;
} arming_section;

/**
 * A stored weekly schedule, 340 bytes: six sections per day. days[d] is weekday d with
 * 0 = Sunday up to 6 = Saturday, the numbering of the local-time conversion (tm_wday).
 * Sections the text does not fill are 0 and 0.
 */
typedef struct arming_schedule {
    uint32_t header; /**< not used by these operations; set to 0 by the transform */
    arming_section days[7][6];
} arming_schedule;

/**
 * Turns the schedule text into a stored schedule.
 *
 * text: seven blocks of 338 bytes each, back to back (2366 bytes), for Monday, Tuesday, ...,
 * Sunday in this order. Each block is a string that ends at its first NUL, or at the end of
 * the block if it holds none; nothing past the 338 bytes of a block is read. Every time range
 * is written in double quotes as four digits, a hyphen and four digits, hours then minutes
 * ("0800-1230" is 08:00 to 12:30, "0000-2400" the whole day); text outside the quotes is
 * ignored. Each quote that is followed by a digit starts a range, read like
 * sscanf("%02d%02d-%02d%02d") (so blanks before a number and a sign are accepted, but the
 * hyphen must follow directly); the numbers are not range checked. Up to six ranges per day
 * are kept, further ones are ignored; a block without quotes gives an empty day.
 * schedule: the record to fill; it is first set to 0 entirely.
 *
 * Result: 0 on success. -1 when text or schedule is NULL, after writing
 * "Parameter p_ppd_arming_schedule should not be NULL." and a newline. -1 when a range cannot
 * be read, after writing "arming_schedule parse error" and then
 * "parse_rec_plan_section day <weekday> failed" (monday ... sunday), each with a newline; the
 * days parsed before the failing one keep their values and the rest, the failing day
 * included, stay 0.
 */
TALO_API int32_t transform_arming_schedule(const char *text, arming_schedule *schedule);

/**
 * Tells whether the current local time is armed: with m = hour * 60 + minute and d the local
 * weekday, the result is 1 when a section of days[d] has start <= m < end, else 0. Seconds
 * are ignored. Local time is that of the time zone the process has at the call (the TZ
 * variable is read again on every call).
 *
 * schedule: the stored schedule.
 * Result: 1 or 0. For a NULL schedule, "Parameter p_ppd_arming_schedule should not be NULL."
 * is written without a newline and 0 returned; 0 also when the local time cannot be
 * determined.
 */
TALO_API int32_t check_arming_schedule(const arming_schedule *schedule);

/**
 * Result: 1 when minimum <= maximum and minimum <= value <= maximum, else 0 (always 0 for a
 * minimum above the maximum).
 */
TALO_API int32_t integer_in_range(int32_t value, int32_t minimum, int32_t maximum);

/**
 * Checks the corners (x0, y0) ... (x3, y3) of a four-corner region on the 0 to 10000 scale.
 * Result: 1 when every coordinate lies in 0 to 10000 inclusive, else 0. Only the range is
 * tested, not the shape.
 */
TALO_API int32_t is_valid_quadrangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2,
                                     int32_t y2, int32_t x3, int32_t y3);

TALO_END_DECLS

#endif /* TALO_SCHEDULE_H */
