/*
 * talo.h - the utility library of the camera: the event loop, sockets and the ARP probe,
 * the asynchronous DNS resolver, the ring buffer and the face background buffer pool,
 * intrusive lists, character sets, the arming schedule, clock and process helpers, PCM
 * resampling and byte helpers.
 *
 * Include this umbrella header, or one area header from talo/, and link with
 * `pkg-config --libs talo`.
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
