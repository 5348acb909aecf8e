/*
 * A camera program that sets the clock, built against the shared libtalo with whatever
 * time_t its build gives it: 32 bits on a 32-bit target by default, 64 with -D_TIME_BITS=64
 * -D_FILE_OFFSET_BITS=64. Both must link and run against the same library.
 *
 * It checks that <talo/clock.h> bound sarv_set_time to the library's entry point for its
 * time_t (sarv_set_time64 for a 64-bit time_t on a 32-bit target, sarv_set_time otherwise,
 * and that only 32-bit targets have two). In the ARM system stage (CAM_ARMVM=1, root, the
 * virt board's PL031 RTC), whose clock is the machine's own, it also sets the clock with it,
 * to the last year its time_t holds if that is before 2040 and to 2040 otherwise, reads the
 * time back and puts the clock back.
 */
#define _GNU_SOURCE
#include <talo/clock.h>

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int fail(const char *what)
{
    printf("time_t of %u bits: %s\n", (unsigned)(8 * sizeof(time_t)), what);
    return 1;
}

static int clock_is_ours(void)
{
    const char *stage = getenv("CAM_ARMVM");
    char name[64] = "";
    FILE *f = fopen("/sys/class/rtc/rtc0/name", "r");
    if (f != NULL) {
        if (fgets(name, sizeof name, f) == NULL)
            name[0] = '\0';
        fclose(f);
    }
    return stage != NULL && strcmp(stage, "1") == 0 && getenv("CAM_EMULATOR") == NULL &&
           geteuid() == 0 && strstr(name, "pl031") != NULL;
}

int main(void)
{
    const int two_entry_points = sizeof(void *) == 4;
    const int time64 = sizeof(time_t) == 8;
    const char *mine = two_entry_points && time64 ? "sarv_set_time64" : "sarv_set_time";
    const char *other = two_entry_points && time64 ? "sarv_set_time" : "sarv_set_time64";

    int (*bound)(time_t) = sarv_set_time;
    if ((void *)bound != dlsym(RTLD_DEFAULT, mine))
        return fail("sarv_set_time is not bound to the entry point of this time_t");
    if (two_entry_points != (dlsym(RTLD_DEFAULT, other) != NULL))
        return fail(two_entry_points ? "libtalo lacks the entry point of the other time_t"
                                     : "a 64-bit libtalo exports sarv_set_time64");

    if (clock_is_ours()) {
        /* 2037-12-31 00:00:00 UTC, or 2040-03-01 10:30:00 UTC. */
        const time_t want = time64 ? (time_t)2214210600LL : (time_t)2145830400L;
        struct timespec wall, mono, back;
        clock_gettime(CLOCK_REALTIME, &wall);
        clock_gettime(CLOCK_MONOTONIC, &mono);
        if (sarv_set_time(want) != 0)
            return fail("sarv_set_time failed");
        const time_t now = time(NULL);
        /* Back to the present, plus the time this took. */
        clock_gettime(CLOCK_MONOTONIC, &back);
        wall.tv_sec += back.tv_sec - mono.tv_sec;
        clock_settime(CLOCK_REALTIME, &wall);
        if (now < want || now > want + 2)
            return fail("the clock does not hold the time that was set");
        printf("time_t of %u bits: bound to %s, set the clock to %lld\n",
               (unsigned)(8 * sizeof(time_t)), mine, (long long)want);
        return 0;
    }
    printf("time_t of %u bits: bound to %s (the clock is set only in the ARM system stage)\n",
           (unsigned)(8 * sizeof(time_t)), mine);
    return 0;
}
