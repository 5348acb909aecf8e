/* A program of libovra alone, built against the installed tree: it names only libovra,
 * which finds libkiro and libtalo itself. */
#include <ovra.h>

#include "consumer_common.h"

int main(void)
{
    if (sizeof(ovra_bbox) != 16)
        return 1;

    /* The engine refuses a task while it is stopped, and compares features without it. */
    ovra_net_param load = {OVRA_NET_OBJ_DETECTION, 0, 0};
    if (ovra_proc_task(OVRA_TASK_LOAD, &load) != -1 ||
        ovra_cmp_face_feature(NULL, NULL, 2048) != -1.0f)
        return 2;

    /* The vision tasks' records as C spells them. */
    ovra_od_result detection = {0};
    detection.class = 2;
    if (sizeof detection != 28 || sizeof(ovra_flm) != 40 || detection.class != 2 ||
        g_dst_flm_norm[0] != 0.341916f)
        return 3;

    /* A face recognition record is refused without its arrays. */
    ovra_fr_param fr = {0};
    fr.type = OVRA_FR_NO_DET;
    if (sizeof(ovra_fr_score) != 12 || task_fr_check(&fr) != -1)
        return 4;

    if (report_versions(ovra_version(), OVRA_VERSION_STRING, OVRA_VERSION_MAJOR) != 0)
        return 5;
    printf("libovra works\n");
    return 0;
}
