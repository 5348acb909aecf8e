/*
 * beacon.c - a camera's name beacon on libtalo's event loop.
 *
 * Every 200 ms a timer sends the camera's name as one UDP datagram: the name converted from
 * UTF-8 to GB2312 (what older clients on the network read), followed by its CRC-16. A
 * socket registered with the same loop receives the datagrams, checks the CRC and converts
 * the name back to UTF-8. Here both ends are in one process on the loopback interface; on a
 * camera the sender would aim at a broadcast or multicast address (sock_broad_cast,
 * sock_mcast_group in <talo/net.h>).
 *
 *     cc -std=c11 -pthread beacon.c $(pkg-config --cflags --libs talo) -o beacon
 *     ./beacon
 */
#define _POSIX_C_SOURCE 200809L

#include <talo.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BEACONS 3

static const char camera_name[] = "前门摄像机 (front door)";

static int tx_fd = -1;
static struct sockaddr_in rx_addr;
static atomic_int received;
static sem_t done;

/* Timer callback, on the loop thread: one datagram of the name in GB2312 and its CRC. */
static void send_beacon(void *arg, int count)
{
    (void)arg;
    (void)count;
    uint8_t datagram[256];
    /* The result counts the terminating NUL, which is not sent. */
    const int32_t written = charsetUTF8ToGB2312String((char *)datagram, sizeof datagram - 2,
                                                      camera_name, (int32_t)strlen(camera_name));
    if (written < 2)
        return;
    const int32_t len = written - 1;
    const uint16_t crc = crc16(datagram, len);
    datagram[len] = (uint8_t)(crc & 0xFF); /* the CRC travels little-endian */
    datagram[len + 1] = (uint8_t)(crc >> 8);
    if (sendto(tx_fd, datagram, (size_t)len + 2, 0, (const struct sockaddr *)&rx_addr,
               sizeof rx_addr) < 0)
        perror("beacon: sendto");
}

/* Socket callback, on the loop thread: the receiving end. */
static int on_datagram(int fd)
{
    uint8_t datagram[512];
    const ssize_t n = recv(fd, datagram, sizeof datagram, 0);
    if (n < 3)
        return 0;
    const int32_t len = (int32_t)n - 2;
    const uint16_t sent_crc = (uint16_t)(datagram[len] | datagram[len + 1] << 8);
    if (crc16(datagram, len) != sent_crc) {
        printf("beacon: %zd bytes with a bad CRC, dropped\n", n);
        return 0;
    }
    char name[512];
    if (charsetGB2312ToUTF8String(name, sizeof name, (const char *)datagram, len) == 0)
        return 0;
    const int count = atomic_fetch_add(&received, 1) + 1;
    printf("beacon %d: %d bytes of GB2312, CRC-16 0x%04X: %s\n", count, (int)len, sent_crc, name);
    fflush(stdout);
    if (count == BEACONS)
        sem_post(&done);
    return 0;
}

static void *loop_thread(void *arg)
{
    (void)arg;
    inet_start_loop(); /* never returns */
}

int main(void)
{
    if (sem_init(&done, 0, 0) != 0)
        return 1;
    /* The loop: made once, then run on a thread of its own. */
    if (inet_init() != 0)
        printf("beacon: the loop runs without its wake-up socket\n");

    /* The receiving socket on a free loopback port, and an unbound sending one. */
    const int rx_fd = sock_create_udp(0, 0);
    tx_fd = sock_create_udp(0, 0);
    memset(&rx_addr, 0, sizeof rx_addr);
    rx_addr.sin_family = AF_INET;
    rx_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (rx_fd < 0 || tx_fd < 0 ||
        bind(rx_fd, (const struct sockaddr *)&rx_addr, sizeof rx_addr) != 0) {
        perror("beacon: socket");
        return 1;
    }
    rx_addr.sin_port = htons(sock_port_get(rx_fd));
    printf("beacon: sending to 127.0.0.1:%u every 200 ms\n", sock_port_get(rx_fd));

    if (inet_add_socket(rx_fd, on_datagram, NULL, NULL) < 0 ||
        inet_add_high_precision_timer(send_beacon, NULL, 200, INET_TIMER_PERIODIC) < 0) {
        printf("beacon: cannot register with the loop\n");
        return 1;
    }
    pthread_t loop;
    if (pthread_create(&loop, NULL, loop_thread, NULL) != 0)
        return 1;

    /* Wait for three beacons, five seconds at most. */
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;
    int rc;
    while ((rc = sem_timedwait(&done, &deadline)) != 0 && errno == EINTR)
        ;
    const int status = rc == 0 ? 0 : 1;
    if (status != 0)
        printf("beacon: only %d of %d beacons arrived\n", atomic_load(&received), BEACONS);
    /* The loop lives until the process ends and leaves its wake-up socket's file behind:
     * remove it. */
    char wakeup[64];
    snprintf(wakeup, sizeof wakeup, "/tmp/inet_triger_%d", (int)getpid());
    unlink(wakeup);
    if (status == 0)
        printf("beacon: done\n");
    return status;
}
