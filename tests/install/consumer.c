/* A camera application in miniature: built against the installed tree with pkg-config. */
#include <ovra.h>
#include <kiro.h>
#include <talo.h>

#include <stdio.h>
#include <string.h>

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

    if (KIRO_MSG_LEN(0) != 24 || sizeof(kiro_msg_hdr) != 20 || sizeof(ovra_bbox) != 16)
        return 4;

    uint8_t frame[KIRO_MSG_LEN(5)] = {0};
    kiro_msg_build_header((kiro_msg_hdr *)frame, 7001, 7002, 40, 5);
    memcpy(frame + 20, "hello", 5);
    if (kiro_msg_set_crc((kiro_msg_hdr *)frame) != 0 ||
        kiro_msg_sanity_check((const kiro_msg_hdr *)frame, (int32_t)sizeof frame) != 0)
        return 5;

    /* The engine refuses a task while it is stopped, and compares features without it. */
    ovra_net_param load = {OVRA_NET_OBJ_DETECTION, 0, 0};
    if (ovra_proc_task(OVRA_TASK_LOAD, &load) != -1 ||
        ovra_cmp_face_feature(NULL, NULL, 2048) != -1.0f)
        return 6;

    /* The vision tasks' records as C spells them. */
    ovra_od_result detection = {0};
    detection.class = 2;
    if (sizeof detection != 28 || sizeof(ovra_flm) != 40 || detection.class != 2 ||
        g_dst_flm_norm[0] != 0.341916f)
        return 7;

    /* A face recognition record is refused without its arrays. */
    ovra_fr_param fr = {0};
    fr.type = OVRA_FR_NO_DET;
    if (sizeof(ovra_fr_score) != 12 || task_fr_check(&fr) != -1)
        return 8;

    printf("installed tree works\n");
    return 0;
}
