/* A program of libtalo alone, built against the installed tree. */
#include <talo.h>

#include "consumer_common.h"

/* Checks list order, a CRC-16 value, a text conversion and the version report in turn; each failed
   check has its own exit status, so the number tells which one broke. */
int main(void)
{
    list_head head, a, b;
    INIT_LIST_HEAD(&head);
    list_add(&a, &head);
    list_add_tail(&b, &head);
    if (head.next != &a || head.prev != &b || !list_is_last(&b, &head))
        return 1;
    list_del(&a);
    if (head.next != &b)
        return 2;

    const char *check = "123456789";
    if (crc16((const uint8_t *)check, (int)strlen(check)) != 0xBB3D)
        return 3;

    /* "中文" in GB2312 */
    char gb[16];
    /* The six UTF-8 bytes become four GB2312 bytes; the expected 5 and the five-byte compare also
       take in the terminating zero. */
    if (charsetUTF8ToGB2312String(gb, sizeof gb, "\xe4\xb8\xad\xe6\x96\x87", 6) != 5 ||
        memcmp(gb, "\xd6\xd0\xce\xc4", 5) != 0)
        return 4;

#if !TALO_VERSION_AT_LEAST(1, 0, 0) || TALO_VERSION_AT_LEAST(TALO_VERSION_MAJOR + 1, 0, 0)
#error the version macros do not compare
#endif
    if (report_versions(talo_version(), TALO_VERSION_STRING, TALO_VERSION_MAJOR) != 0)
        return 5;
    printf("libtalo works\n");
    return 0;
}
