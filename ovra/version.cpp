// The version of the running library, from the generated header the programs compile with.
#include <ovra/version.h>

extern "C" const char *ovra_version(void)
{
    return OVRA_VERSION_STRING;
}
