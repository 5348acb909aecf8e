// Sets TZ (and runs tzset) for a scope, then puts the process's zone back.
#ifndef SUPPORT_TZ_SCOPE_H
#define SUPPORT_TZ_SCOPE_H

#include <optional>
#include <string>

namespace support {

class tz_scope {
public:
    explicit tz_scope(const char *zone);
    ~tz_scope();
    tz_scope(const tz_scope &) = delete;
    tz_scope &operator=(const tz_scope &) = delete;

    // Changes the zone again inside the scope; the destructor still restores the original.
    static void set(const char *zone);

    // Changes TZ without calling tzset, as other code of a program may: the C library keeps
    // converting with the zone it last read (localtime_r does not read TZ again), so code
    // under test sees the new zone only if it calls tzset itself.
    static void set_without_tzset(const char *zone);

private:
    std::optional<std::string> saved_;
};

} // namespace support

#endif // SUPPORT_TZ_SCOPE_H
