// Task records embed these descriptors by value and callers fill them from C: keep their
// layout fixed.
#include <ovra.h>

#include <cstddef>

static_assert(sizeof(ovra_bbox) == 16);
static_assert(offsetof(ovra_bbox, xmax) == 8);
static_assert(offsetof(ovra_img, stride) == sizeof(uint8_t *));
static_assert(sizeof(ovra_img) == sizeof(uint8_t *) + 12 + (sizeof(uint8_t *) == 8 ? 4 : 0));
