// The process's message box: its endpoint and the log filters. Internal to libkiro.
#ifndef KIRO_BOX_BOX_H
#define KIRO_BOX_BOX_H

#include <kiro.h>

#include <cstdint>

namespace kiro::box {

// The box's endpoint, or null before msg_box_init; safe to read from any thread.
kiro_handler *box();

// Ids an application may not handle or send through the box: the control ids and a range
// kept for the platform's own messages.
bool refused(std::uint32_t mid);

// The log filters. The threshold and the keyword table may be changed and read from any
// thread at any time; a change is seen by log calls that start after it.
std::uint32_t threshold();

// True when a record with this text passes the keyword filter: no keyword is set, or the
// text contains one of them.
bool keywords_pass(const char *text);

void reset_keywords();

} // namespace kiro::box

#endif // KIRO_BOX_BOX_H
