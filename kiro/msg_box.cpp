// The process's message box and its log call. The box's endpoint arrives with the bus
// endpoint; until a process has a box, every log call returns -1 and sends nothing.
#include <kiro.h>

extern "C" int msg_debug(uint32_t level, const char *function, int line, const char *format, ...)
{
    (void)level;
    (void)function;
    (void)line;
    (void)format;
    return -1;
}
