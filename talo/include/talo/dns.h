/**
 * @file
 * talo/dns.h - the asynchronous DNS resolver of libtalo.
 *
 * Turns a host name into IPv4 addresses without blocking the caller. A request names a
 * host, a success callback, a failure callback and a user value; together these four are
 * the request's key. The resolver sends one query for an A record to each of up to five
 * servers over one non-blocking UDP socket, which the event loop (talo/loop.h) watches
 * together with a one-second tick, collects up to eight distinct addresses from the
 * answers and reports the first of them through the success callback. The addresses are
 * stored with the key for one hour and handed out one per later request with the same
 * key, in stored order, without new traffic; once each has been handed out (or after the
 * hour) the next request sends new queries.
 *
 * Life cycle: inet_init(), then dns_list_init() once, before any other function here.
 * Every outcome runs on the event loop's thread unless it is reported during the
 * dns_query_start() call itself, so the loop thread must be running (inet_start_loop()).
 *
 * Servers: first the up to three addresses of the provider the application registers
 * (register_get_dns_server_handle()), then two built-in public resolvers, each unless it
 * equals one of the provider's three. The built-in pair is a setting:
 *   - at build time, the CMake cache variable TALO_DNS_SERVERS ("9.9.9.9,1.1.1.1" unless
 *     set: Quad9 first, Cloudflare as the fallback);
 *   - at run time, the environment variable TALO_DNS_SERVERS with one or two dotted IPv4
 *     addresses separated by a comma ("192.0.2.1,192.0.2.2"), read once, when the
 *     resolver first needs the pair. A value that is not of that form is ignored and the
 *     build's pair is used.
 * Queries go to UDP port 53 of every server.
 *
 * Identifiers and answers: every query carries an identifier drawn at random from the
 * kernel (getrandom(2), or /dev/urandom where it has no entropy yet). A datagram counts as
 * the answer to a query only when it comes from port 53 of that query's server, carries
 * that query's identifier and repeats its question (the same name, ignoring the case of
 * letters, type A and class IN) as its only question; anything else is dropped without
 * effect, so that a stray or forged datagram can neither end a query nor feed it
 * addresses. Each query counts one answer: a repeated answer is dropped like a stray.
 *
 * Names: the name is used up to its end or its first '/' ("host/path" asks for "host");
 * that part must be 1 to 253 characters (labels of 255 bytes in the query, the most DNS
 * allows) of non-empty dot-separated labels of at most 63 characters each, without a
 * trailing dot, or no query can be sent (code 1007). A request
 * whose name has 128 or more characters is refused at once with code 1002 (the record
 * holds at most 127), before any traffic. A dotted IPv4 address whose first octet is
 * neither 0 nor 127 and below 240 ("192.168.1.20") is answered at once through the success
 * callback, with no traffic; 127.x and 0.x addresses go to the servers like names.
 *
 * Threads and locks: dns_query_start(), dns_query_stop(), dns_query_free() and
 * register_get_dns_server_handle() may be called from any thread. The resolver has a
 * recursive lock of its own and always takes it after the event loop's lock: the public
 * calls take the loop's lock first, the loop holds it already when it runs the resolver's
 * answer handler, tick and sweep. The two orders therefore never cross, but a public call
 * waits while any loop callback runs. The success and failure callbacks and the server
 * provider run with both locks held (both are recursive), so they may call the resolver
 * and the loop again, including dns_query_free() on their own key; they must not wait for
 * another thread that is itself calling the resolver or the loop.
 */
#ifndef TALO_DNS_H
#define TALO_DNS_H

#include <talo/export.h>

#include <stdint.h>

TALO_BEGIN_DECLS

/** Failure codes passed to a dns_failure_cb. */
#define DNS_ERR_NO_MEMORY 1000   /**< no memory for the query record */
#define DNS_ERR_NO_SERVER 1001   /**< no provider, the provider failed, or it gave no server */
#define DNS_ERR_BAD_REQUEST 1002 /**< NULL name or success callback, or a name of 128+ chars */
#define DNS_ERR_RECEIVE 1003     /**< the query's socket failed (the query ends) */
#define DNS_ERR_BAD_ANSWER 1004  /**< answers came, but not a response or with an error code */
#define DNS_ERR_NO_ADDRESS 1005  /**< the answers hold no usable IPv4 address */
#define DNS_ERR_TIMEOUT 1006     /**< no address within the query's five seconds */
#define DNS_ERR_SEND 1007        /**< no query could be sent */
#define DNS_ERR_LOOP_SOCKET 1008 /**< registering the socket with the event loop failed */
#define DNS_ERR_LOOP_TIMER 1009  /**< starting the tick timer failed */

/** The largest datagram the resolver receives, and what the exported parsers may read. */
#define DNS_MAX_DATAGRAM 1512

/** The longest name a request takes (the record holds it with its NUL). */
#define DNS_MAX_NAME 127

/** Called with an address (network order) and the request's user value. */
typedef void (*dns_success_cb)(uint32_t addr, void *user);

/** Called with the request's user value and a failure code. Note the argument order. */
typedef void (*dns_failure_cb)(void *user, int code);

/**
 * Fills up to three DNS server addresses (network order, 0 for none) and returns 0; any
 * other result means it has none to give.
 */
typedef int (*dns_server_provider)(uint32_t *first, uint32_t *second, uint32_t *third);

/**
 * Prepares the resolver and starts its sweep, a timer of the event loop that every 300
 * seconds deletes the records that no longer serve anything: those without a running
 * query that were last updated an hour or more ago or have handed out all their addresses.
 * Call it after inet_init(). A second call does nothing. Returns 0.
 */
TALO_API int dns_list_init(void);

/**
 * Registers the server provider, asked for its servers at every dns_query_start() that
 * gets past the argument checks (NULL takes it away again). Returns 0.
 */
TALO_API int register_get_dns_server_handle(dns_server_provider provider);

/**
 * Starts or serves the request with the key (name, on_success, on_failure, user).
 * Always returns 0; the outcome is one call of on_success or of on_failure (never made
 * when on_failure is NULL), either during this call or later on the loop thread:
 *   - a dotted address (see the top of this header): on_success at once;
 *   - NULL name, NULL on_success or a name of 128 or more characters: on_failure(1002);
 *   - no provider, the provider fails or gives three zero addresses: on_failure(1001),
 *     and the provider's last servers are forgotten;
 *   - a stored address left for the key, with the provider's servers unchanged since the
 *     last request: on_success with it, at once;
 *   - otherwise new queries are sent; a running query with the same key is restarted, so
 *     both requests share its one outcome. No memory for a new record: on_failure(1000);
 *     no query sent: 1007; the loop refuses the socket: 1008, or the timer: 1009. Then on
 *     the loop thread: on_success with the first address of the answers; or, once every
 *     query has been answered and none brought an address, the code of the last answer:
 *     1004 when it was not a response or carried an error code (a name the server does
 *     not know, say), 1005 when it held no IPv4 address; 1006 when there is no address
 *     five seconds after the start; 1003 when the socket fails.
 * A query that is stopped or freed before its outcome makes no call at all.
 */
TALO_API int dns_query_start(const char *name, dns_success_cb on_success, dns_failure_cb on_failure,
                             void *user);

/**
 * Stops the running query of the key, if any, and keeps its stored addresses; no callback
 * follows. Returns 0, or -1 when name is NULL or no record has this key.
 */
TALO_API int dns_query_stop(const char *name, dns_success_cb on_success, dns_failure_cb on_failure,
                            void *user);

/**
 * Stops the query of the key and deletes its record with its stored addresses.
 * Returns 0, or -1 when name is NULL or no record has this key.
 */
TALO_API int dns_query_free(const char *name, dns_success_cb on_success, dns_failure_cb on_failure,
                            void *user);

/**
 * Opens a non-blocking UDP socket, sends one query for name (with a random identifier) to
 * port 53 of server (network order) and stores the socket in *out_fd; the caller owns it.
 * Returns 0, or -1 (nothing stored, no socket left open) for a NULL out_fd, a NULL or
 * empty name, a zero server, a name that cannot be sent (see Names above) or a failure.
 */
TALO_API int dns_query_async(const char *name, uint32_t server, int *out_fd);

/**
 * Sends one query for name (with a random identifier) to port 53 of server (network
 * order) on the existing UDP socket fd. Returns 0, or -1 for a NULL or empty name, a
 * zero server, a negative fd, a name that cannot be sent or a failed send.
 */
TALO_API int send_dns_query_packet(const char *name, uint32_t server, int fd);

/**
 * The length of the question section a query for name has: the characters before the end
 * or the first '/', plus 6. 0 for a NULL name or when no character comes before them.
 */
TALO_API int dns_query_field_length(const char *name);

/**
 * Collects up to max IPv4 addresses (network order) from the A records of the answer
 * section of the DNS response packet, whose question section is question_len bytes long
 * (dns_query_field_length() of the name asked for). Other records are skipped, and so is
 * an A record whose data is not 4 bytes. Returns how many were stored into out.
 *
 * packet must hold DNS_MAX_DATAGRAM (1512) readable bytes, the resolver's receive buffer:
 * the walk never reads beyond them, and a record that does not fit within them ends it.
 * Returns 0 for a NULL packet or out, a max of 0 or less, or a negative question_len.
 */
TALO_API int get_muti_ip_addr_from_response_pkt(const uint8_t *packet, int question_len,
                                                uint32_t *out, int max);

/**
 * The address of the first A record of the answer section, read like
 * get_muti_ip_addr_from_response_pkt() (the same bound of 1512 bytes), or 0 when there is
 * none or packet is NULL.
 */
TALO_API uint32_t dns_query_ip(const uint8_t *packet, int question_len);

TALO_END_DECLS

#endif /* TALO_DNS_H */
