/*
 * mi_sys.h - the system module of the SoC vendor's media SDK (libmi_sys), as libovra's
 * device platform calls it.
 *
 * Written by this project from what the engine's NPU layer passes and relies on; it is not
 * the vendor's header. The stand-in SDK under tests/sdk/ is built on it, and a device build
 * on the vendor's sysroot takes the vendor's own mi_sys.h in its place (see the README for
 * what to compare). Every call returns 0 for success and nonzero for failure.
 */
#ifndef MI_SYS_H
#define MI_SYS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Platform start-up; the engine calls it before it creates the NPU device. */
int MI_SYS_Init(void);

/* Physically contiguous memory of size bytes from the named heap; *phys is its physical
 * address. */
int MI_SYS_MMA_Alloc(const char *heap, uint32_t size, uint64_t *phys);
int MI_SYS_MMA_Free(uint64_t phys);

/* Maps size bytes of contiguous memory into the process at *virt; cached is 1 for a cached
 * mapping (the CPU's writes reach the memory on a flush), 0 for an uncached one. */
int MI_SYS_Mmap(uint64_t phys, uint32_t size, void **virt, int cached);
int MI_SYS_Munmap(void *virt, uint32_t size);

/* Writes the data cache back over [virt, virt + len) and invalidates it. */
int MI_SYS_FlushInvCache(void *virt, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif /* MI_SYS_H */
