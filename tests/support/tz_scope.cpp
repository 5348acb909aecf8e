/*
 * Switches the process-wide TZ variable for a scope, keeping the old value for the destructor.
 */
#include "support/tz_scope.h"

#include <cstdlib>
#include <ctime>

namespace support {

tz_scope::tz_scope(const char *zone)
{
    // An unset TZ leaves saved_ empty, so the destructor unsets it again.
    if (const char *old = std::getenv("TZ"))
        saved_ = old;
    set(zone);
}

tz_scope::~tz_scope()
{
    if (saved_)
        setenv("TZ", saved_->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

void tz_scope::set(const char *zone)
{
    set_without_tzset(zone);
    tzset();
}

void tz_scope::set_without_tzset(const char *zone)
{
    setenv("TZ", zone, 1);
}

} // namespace support
