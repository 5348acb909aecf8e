/**
 * @file
 * talo.h - the utility library of the camera: the event loop, sockets and the ARP probe,
 * the asynchronous DNS resolver, the ring buffer and the face background buffer pool,
 * intrusive lists, character sets, the arming schedule, clock and process helpers, PCM
 * resampling and byte helpers.
 *
 * Include this umbrella header, or one area header from talo/, and link with
 * `pkg-config --libs talo`.
 *
 * Start here. Each area has its header, whose opening comment says how its parts are used
 * together and from which threads:
 *
 *  - talo/loop.h: the event loop. inet_init() once, then inet_start_loop() on a thread of
 *    its own; sockets (inet_add_socket) and timers (inet_add_timer) whose callbacks run
 *    there. The message box of <kiro.h> and the DNS resolver are driven by it;
 *  - talo/net.h: UDP and TCP sockets, multicast, address validators and the ARP probe;
 *  - talo/dns.h: the asynchronous DNS resolver on the event loop (dns_list_init() after
 *    inet_init(), then dns_query_start); its built-in servers are the setting
 *    TALO_DNS_SERVERS;
 *  - talo/ringbuffer.h: keyed ring buffers, one writer and any number of readers, no copies;
 *  - talo/fbgb.h: the pool of reference-counted face background frame buffers;
 *  - talo/list.h: intrusive doubly linked lists and hash chains;
 *  - talo/charset.h: UTF-8, UCS-2 and GB2312 conversion;
 *  - talo/schedule.h: the weekly arming schedule and region checks;
 *  - talo/clock.h: uptime, the monotonic clock, shell commands, page-cache control, and
 *    setting the system clock with the RTC;
 *  - talo/pcm.h: 16-bit PCM resampling by two;
 *  - talo/bytes.h: hex dumps, the Internet checksum, CRC-16, MAC and hex conversions, UTF-8
 *    truncation and 64-bit byte order.
 *
 * Only the event loop, the resolver and the ring buffer and pool have a life cycle; the rest
 * are plain functions. Diagnostics go to standard output (inetd_debug's form,
 * "[function()]:[line]:text"), except that the socket constructors of talo/net.h report a
 * failed system call on standard error, as perror() does. Example: examples/talo/beacon.c,
 * the event loop with a UDP socket, a timer, GB2312 and a CRC.
 */
#ifndef TALO_H
#define TALO_H

#include <talo/export.h>
#include <talo/version.h>
#include <talo/list.h>
#include <talo/bytes.h>
#include <talo/pcm.h>
#include <talo/schedule.h>
#include <talo/clock.h>
#include <talo/charset.h>
#include <talo/loop.h>
#include <talo/ringbuffer.h>
#include <talo/fbgb.h>
#include <talo/net.h>
#include <talo/dns.h>

#endif /* TALO_H */
