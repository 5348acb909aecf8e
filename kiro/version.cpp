// The version of the running library, from the generated header the programs compile with.
#include <kiro/version.h>

extern "C" const char *kiro_version(void)
{
    return KIRO_VERSION_STRING;
}
