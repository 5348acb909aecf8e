// The version of the running library, from the generated header the programs compile with.
#include <talo/version.h>

extern "C" const char *talo_version(void)
{
    return TALO_VERSION_STRING;
}
