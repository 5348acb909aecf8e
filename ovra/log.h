// Every diagnostic of libovra goes through the bus's log call with the reporting function's
// name and source line; the text begins with "[libovra]" (the callers write it).
#ifndef OVRA_LOG_H
#define OVRA_LOG_H

#include <kiro.h>

// Logs under the enclosing function's own name.
#define OVRA_LOG(level, ...) msg_debug((level), __func__, __LINE__, __VA_ARGS__)

// Logs under another name: a step that is folded into a larger function still reports as
// itself.
#define OVRA_LOG_AS(name, level, ...) msg_debug((level), (name), __LINE__, __VA_ARGS__)

// Levels: 0 for progress and information, 1 and 2 for errors, as each message says.

#endif // OVRA_LOG_H
