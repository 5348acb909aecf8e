/*
 * talo_demo - a short tour of libtalo as a camera application sees it: every step calls
 * the shared library through its public header and prints what came back.
 */
#include <talo.h>

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* Runs a fixed sequence of independent sections, covering lists, bytes, character sets, PCM audio,
   an arming schedule and the clock, and prints the results. The sections share no state, so they
   can be reordered freely. This struct serves the list section: the link sits inside the event, so
   queueing allocates nothing, and the event is recovered from its link's address. */
struct event {
    const char *name;
    list_head node;
};

/* Steps back from the embedded link to the start of its event by the offset of node; the pointer
   must therefore never be the queue head, which has no event around it. */
#define EVENT_OF(ptr) ((struct event *)((char *)(ptr)-offsetof(struct event, node)))

static void show_list(void)
{
    struct event motion = {"motion", {0, 0}}, face = {"face", {0, 0}}, tamper = {"tamper", {0, 0}};
    list_head queue;
    INIT_LIST_HEAD(&queue);
    list_add_tail(&motion.node, &queue);
    list_add_tail(&face.node, &queue);
    list_add(&tamper.node, &queue); /* urgent: goes to the front */
    /* The walk ends on returning to the head, as the list is circular. It prints tamper, motion,
       face, and after the removal tamper, motion. */
    printf("event queue:");
    for (list_head *p = queue.next; p != &queue; p = p->next)
        printf(" %s", EVENT_OF(p)->name);
    list_del(&face.node);
    printf("; after handling face:");
    for (list_head *p = queue.next; p != &queue; p = p->next)
        printf(" %s", EVENT_OF(p)->name);
    printf("\n");
}

static void show_bytes(void)
{
    const char frame[] = "camera frame 0001";
    uint8_t mac[6];
    char text[32];
    printf("crc16(\"%s\") = 0x%04X, internet checksum = 0x%04X\n", frame,
           crc16(frame, (int32_t)strlen(frame)), checksum(frame, (uint32_t)strlen(frame)));
    if (mac_to_hex("00-1A-2B-3C-4D-5E", mac) == 0 && hex_to_mac(text, sizeof text, mac) == 0)
        printf("MAC parsed and formatted back: %s\n", text);
    printf("htonll(0x0102030405060708) = 0x%016llX\n",
           (unsigned long long)htonll(0x0102030405060708ULL));
    printf("memory dump of the frame name:\n");
    /* Empties stdio's buffer so that the heading comes first even if the dump is written by
       another route. */
    fflush(stdout);
    mem_dump(frame, (uint32_t)strlen(frame));
}

static void show_charset(void)
{
    const char *utf8 = "\xE6\x91\x84\xE5\x83\x8F\xE6\x9C\xBA camera"; /* 摄像机 camera */
    char gb[64], back[64], hex[130];
    int32_t n = charsetUTF8ToGB2312String(gb, sizeof gb, utf8, (int32_t)strlen(utf8));
    if (n > 0) {
        /* n - 1 leaves out the terminating zero. At most 63 bytes then become 126 hex digits,
           which fit in hex. */
        bytes_to_hex_str((const uint8_t *)gb, (uint32_t)(n - 1), hex, sizeof hex);
        printf("UTF-8 \"%s\" (%d characters) -> GB2312 %s\n", utf8, charsetUTF8StringLen(utf8),
               hex);
        charsetGB2312ToUTF8String(back, sizeof back, gb, n - 1);
        printf("GB2312 -> UTF-8 again: \"%s\"; judged GB2312: %d, judged UTF-8: %d\n", back,
               isGB2312Bytes(gb, n - 1), isUTF8Bytes(utf8, (int32_t)strlen(utf8)));
    }
}

static void show_pcm(void)
{
    /* Eight samples are input and the other eight slots are room for doubling in place: 16 bytes
       grow to 32. */
    int16_t pcm[16] = {0, 1000, 2000, 3000, 4000, 3000, 2000, 1000};
    pcm_upsample_state state;
    audio_pcm_double_upsample_init(&state, sizeof state);
    int32_t len = audio_pcm_double_upsample(pcm, 8 * sizeof(int16_t), &state);
    printf("8 kHz -> 16 kHz, %d bytes:", len);
    /* Lengths are in bytes, so they are halved to count 16-bit samples. */
    for (int i = 0; i < len / 2; i++)
        printf(" %d", pcm[i]);
    len = audio_pcm_half_downsample(pcm, len);
    printf("\nand back to 8 kHz, %d bytes:", len);
    for (int i = 0; i < len / 2; i++)
        printf(" %d", pcm[i]);
    printf("\n");
}

static void show_schedule(void)
{
    /* Seven records of 338 bytes, one per day, with day 6 starting at byte 2028. Being static, the
       space after each string starts out zero. */
    static char text[7 * 338];
    arming_schedule schedule;
    for (int day = 0; day < 7; day++)
        snprintf(text + 338 * day, 338, "\"0800-1230\" \"1400-1830\"");
    if (transform_arming_schedule(text, &schedule) == 0)
        printf("weekday schedule 08:00-12:30 and 14:00-18:30: armed now = %d\n",
               check_arming_schedule(&schedule));
    /* The two calls differ only in the second corner's x, 10000 against 10001, to show the edge of
       the range. */
    printf("quadrangle (0,0)-(10000,10000) valid: %d; with 10001: %d\n",
           is_valid_quadrangle(0, 0, 10000, 0, 10000, 10000, 0, 10000),
           is_valid_quadrangle(0, 0, 10001, 0, 10000, 10000, 0, 10000));
}

static void show_clock(void)
{
    /* Only the difference of two readings is used, so the clock's starting point does not matter. */
    int64_t before = sarv_get_us();
    sarv_system("exit 3");
    printf("uptime %d s; a shell command took %lld us (monotonic clock)\n", get_sys_uptime(),
           (long long)(sarv_get_us() - before));
}

int main(void)
{
    printf("== lists\n");
    show_list();
    printf("== bytes\n");
    show_bytes();
    printf("== character sets\n");
    show_charset();
    printf("== PCM audio\n");
    show_pcm();
    printf("== arming schedule\n");
    show_schedule();
    printf("== clock and processes\n");
    show_clock();
    return 0;
}
