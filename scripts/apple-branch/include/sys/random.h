/* What macOS's <sys/random.h> offers: getentropy, at most 256 bytes a call,
   and no getrandom. Put before the system headers so that code meant for a
   Mac cannot reach Linux's getrandom. */
#ifndef BW_APPLE_LIKE_SYS_RANDOM_H
#define BW_APPLE_LIKE_SYS_RANDOM_H
#include <stddef.h>
#ifdef __cplusplus
extern "C" {
#endif
int getentropy(void* buffer, size_t size);
#ifdef __cplusplus
}
#endif
#endif
