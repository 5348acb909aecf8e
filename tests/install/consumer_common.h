/* What the three consumers of the installed tree share: their version report. */
#ifndef CONSUMER_COMMON_H
#define CONSUMER_COMMON_H

#include <stdio.h>
#include <string.h>

#ifndef CAM_CMAKE_PACKAGE_VERSION
#define CAM_CMAKE_PACKAGE_VERSION "none" /* built through pkg-config */
#endif

/* Prints the versions and fails unless the running library is the one of the headers. */
static int report_versions(const char *running, const char *headers, int major)
{
    printf("version: run time %s, headers %s, CMake package %s\n", running, headers,
           CAM_CMAKE_PACKAGE_VERSION);
    char expected_major[16];
    snprintf(expected_major, sizeof expected_major, "%d.", major);
    return strcmp(running, headers) == 0 &&
                   strncmp(headers, expected_major, strlen(expected_major)) == 0
               ? 0
               : 20;
}

#endif
