// The loop's diagnostic printer, shared by the components built on the loop.
#include <talo/loop.h>

#include <cstdarg>
#include <cstdio>

namespace {

constexpr int max_text = 498;

} // namespace

extern "C" int inetd_debug(const char *name, int line, const char *format, ...)
{
    if (name == nullptr || format == nullptr)
        return -1;
    char text[max_text + 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("[%s()]:[%d]:%s", name, line, text);
    return 0;
}
