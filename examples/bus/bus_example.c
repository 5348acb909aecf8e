/*
 * bus_example.c - two camera processes on the message bus.
 *
 * A recorder (the client, endpoint 7200) asks a snapshot service (endpoint 7201) for a
 * snapshot of a camera channel. The service takes the request, tells the log collector
 * (kiro logd, endpoint 5000) what it did, and answers the client. Each process opens its
 * message box, waits for the neighbour it needs, and then drives the box's socket from
 * libtalo's event loop, where the bus's handlers run.
 *
 *   bus_example service    the service: serves one request, then ends
 *   bus_example client     the client: one request, then ends when it is answered
 *   bus_example            both, the service in a child process
 *
 * Build it against the installed libraries:
 *   cc -std=c11 bus_example.c $(pkg-config --cflags --libs kiro talo) -o bus_example
 * and run it next to the log collector (on a PC inside a network namespace of its own):
 *   kiro logd & ./bus_example
 */
#define _POSIX_C_SOURCE 200809L

#include <kiro.h>
#include <talo.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#define CLIENT_ID 7200u
#define SERVICE_ID 7201u

/*
 * The messages of this example. An application's ids are network ids from 33 to 12288
 * (1 to 32 belong to the bus, the box keeps 12289 to 20480, and ids above 20480 never
 * leave the process). Frames never leave the machine, so a payload is a plain struct.
 */
#define MID_SNAPSHOT_REQUEST 4100u
#define MID_SNAPSHOT_DONE 4101u

struct snapshot_request {
    uint32_t channel;
    uint32_t quality; /* JPEG quality, 1 to 100 */
};

struct snapshot_done {
    uint32_t channel;
    uint32_t size; /* bytes written */
    char path[64]; /* where, NUL-terminated */
};

static int exit_status = 1; /* what the process ends with once its work is done */
static int finished;        /* set by a handler: end after the current receive */
static pid_t service_child; /* the service, when both roles run */

/* inet_init() leaves its wake-up socket's file behind; the process removes it as it ends. */
static void remove_wakeup_file(void)
{
    char path[64];
    snprintf(path, sizeof path, "/tmp/inet_triger_%d", (int)getpid());
    unlink(path);
}

static void finish(void)
{
    if (service_child > 0) {
        if (exit_status != 0)
            kill(service_child, SIGTERM); /* it would wait for a request in vain */
        int status = 0;
        if (waitpid(service_child, &status, 0) != service_child || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            exit_status = 1;
    }
    fflush(stdout);
    exit(exit_status);
}

/* The loop calls this whenever the box's socket is readable. */
static int on_bus(int fd)
{
    msg_recv_handler(fd); /* runs the handlers of up to 20 waiting frames */
    if (finished)
        finish();
    return 0;
}

static void on_timeout(void *what, int count)
{
    (void)count;
    fprintf(stderr, "%s\n", (const char *)what);
    exit_status = 1;
    finish();
}

/* Starts the loop on the box's socket with a deadline for the whole task; never returns. */
static void run_loop(uint32_t seconds, const char *timeout_text)
{
    inet_init();
    atexit(remove_wakeup_file);
    if (inet_add_socket(msg_get_fd(), on_bus, NULL, NULL) < 0 ||
        inet_add_timer(on_timeout, (void *)timeout_text, seconds, INET_TIMER_ONCE) < 0) {
        fprintf(stderr, "cannot watch the bus\n");
        exit(1);
    }
    inet_start_loop();
}

/* ---- the service ------------------------------------------------------------------------ */

static int on_request(kiro_handler *handler, const void *payload, uint32_t len, uint32_t sender)
{
    (void)handler;
    struct snapshot_request req;
    if (len != sizeof req) {
        msg_debug(2, __func__, __LINE__, "[bus_example] a request of %u bytes from %u", len,
                  sender);
        return 0;
    }
    memcpy(&req, payload, sizeof req); /* the payload lives only during this call */
    printf("service %u: snapshot of channel %u (quality %u) for endpoint %u\n", SERVICE_ID,
           req.channel, req.quality, sender);
    msg_debug(0, __func__, __LINE__, "[bus_example] snapshot of channel %u for endpoint %u",
              req.channel, sender);

    struct snapshot_done done = {req.channel, 123456, ""};
    snprintf(done.path, sizeof done.path, "/tmp/snapshot-%u.jpg", req.channel);
    /* The answer goes to the requester alone: the sender is its endpoint id. */
    if (msg_sendto(MID_SNAPSHOT_DONE, &done, sizeof done, sender) != 0) {
        fprintf(stderr, "service %u: cannot answer endpoint %u\n", SERVICE_ID, sender);
        exit_status = 1;
    } else {
        exit_status = 0;
    }
    finished = 1;
    return 0;
}

static void service(void)
{
    if (msg_box_init(SERVICE_ID) != 0) {
        fprintf(stderr, "service: cannot open the message box as endpoint %u\n", SERVICE_ID);
        exit(1);
    }
    msg_set_debug_level(0); /* let information records (level 0) through too */
    /* Records reach the collector only once it has advertised the log id to the box: the
     * box's probe at its creation asks every endpoint that is up to advertise. */
    if (msg_wait_handler(KIRO_MID_LOG_DEBUG, 1000) <= 0)
        fprintf(stderr, "service: no log collector, the records are lost\n");
    /* Attaching advertises the id: clients learn that the service is ready. */
    if (msg_attach_handler(MID_SNAPSHOT_REQUEST, on_request) != 0) {
        fprintf(stderr, "service: cannot handle message %u\n", MID_SNAPSHOT_REQUEST);
        exit(1);
    }
    run_loop(10, "service: no request came");
}

/* ---- the client ------------------------------------------------------------------------- */

static int on_done(kiro_handler *handler, const void *payload, uint32_t len, uint32_t sender)
{
    (void)handler;
    struct snapshot_done done;
    if (len != sizeof done || sender != SERVICE_ID)
        return 0;
    memcpy(&done, payload, sizeof done);
    done.path[sizeof done.path - 1] = '\0';
    printf("client %u: snapshot of channel %u done: %u bytes in %s\n", CLIENT_ID, done.channel,
           done.size, done.path);
    exit_status = 0;
    finished = 1;
    return 0;
}

static void client(void)
{
    if (msg_box_init(CLIENT_ID) != 0) {
        fprintf(stderr, "client: cannot open the message box as endpoint %u\n", CLIENT_ID);
        exit(1);
    }
    if (msg_attach_handler(MID_SNAPSHOT_DONE, on_done) != 0) {
        fprintf(stderr, "client: cannot handle message %u\n", MID_SNAPSHOT_DONE);
        exit(1);
    }
    /* A message sent before the service has advertised its id would reach nobody. The wait
     * receives on the box until an endpoint handles the id: one that is up answers the box's
     * probe, one that starts later advertises when it attaches its handler. */
    if (msg_wait_handler(MID_SNAPSHOT_REQUEST, 5000) <= 0) {
        fprintf(stderr, "client: the snapshot service (endpoint %u) is not there\n", SERVICE_ID);
        finish();
    }
    printf("client %u: service %u is up\n", CLIENT_ID, SERVICE_ID);
    const struct snapshot_request req = {2, 90};
    /* To every endpoint that handles the id: here the service. */
    if (msg_send(MID_SNAPSHOT_REQUEST, &req, sizeof req) != 0) {
        fprintf(stderr, "client: the request was not sent\n");
        finish();
    }
    run_loop(5, "client: no answer came");
}

int main(int argc, char **argv)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc == 2 && strcmp(argv[1], "service") == 0)
        service();
    else if (argc == 2 && strcmp(argv[1], "client") == 0)
        client();
    else if (argc == 1) {
        service_child = fork(); /* before either box exists: a box is one per process */
        if (service_child < 0) {
            perror("fork");
            return 1;
        }
        if (service_child == 0)
            service();
        client();
    }
    fprintf(stderr, "usage: %s [service|client]\n", argv[0]);
    return 64;
}
