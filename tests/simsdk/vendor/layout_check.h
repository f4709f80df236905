/* Compile-time layout checks for the simulated libraries' own declarations
 * of the vendor interfaces, usable from C and from C++. */
#ifndef SIMSDK_VENDOR_LAYOUT_CHECK_H
#define SIMSDK_VENDOR_LAYOUT_CHECK_H

#include <stddef.h>

#ifdef __cplusplus
#define SIMSDK_LAYOUT(cond) static_assert(cond, #cond)
#else
#define SIMSDK_LAYOUT(cond) _Static_assert(cond, #cond)
#endif

#endif
