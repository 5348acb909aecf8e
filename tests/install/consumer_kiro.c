/* A program of libkiro alone, built against the installed tree. It also uses the lists of
 * <talo/list.h>, which <kiro.h> includes: naming kiro is enough to link them. */
#include <kiro.h>

#include "consumer_common.h"

int main(void)
{
    list_head head, a;
    INIT_LIST_HEAD(&head);
    list_add(&a, &head);
    list_del(&a);
    if (head.next != &head)
        return 1;

    if (KIRO_MSG_LEN(0) != 24 || sizeof(kiro_msg_hdr) != 20)
        return 2;
    uint8_t frame[KIRO_MSG_LEN(5)] = {0};
    kiro_msg_build_header((kiro_msg_hdr *)frame, 7001, 7002, 40, 5);
    memcpy(frame + 20, "hello", 5);
    if (kiro_msg_set_crc((kiro_msg_hdr *)frame) != 0 ||
        kiro_msg_sanity_check((const kiro_msg_hdr *)frame, (int32_t)sizeof frame) != 0)
        return 3;
    frame[21] ^= 1;
    if (kiro_msg_sanity_check((const kiro_msg_hdr *)frame, (int32_t)sizeof frame) == 0)
        return 4;

    if (report_versions(kiro_version(), KIRO_VERSION_STRING, KIRO_VERSION_MAJOR) != 0)
        return 5;
    printf("libkiro works\n");
    return 0;
}
