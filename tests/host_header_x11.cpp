/*
 * Compiles only while BOOL stays X11's CARD8 after both headers.
 */
#include <IZEM.h>
#include <X11/Xmd.h>

#include <type_traits>

static_assert(std::is_same_v<BOOL, CARD8>, "X11's own BOOL");
