// The host header declares what its signatures need and nothing more: hosts keep their own
// names beside it (host_header_names.cpp, and X11's BOOL in host_header_x11.cpp).
#include <IZEM.h>

#include <gtest/gtest.h>

#include <type_traits>

int hostStatusOk();

TEST(HostHeader, DeclaresOnlyTheRelaysTypes)
{
    static_assert(std::is_same_v<decltype(&IZEM::relayB), void (IZEM::*)(LONG, BSTR)>);
    static_assert(sizeof(LONG) == 4);
    static_assert(sizeof(*BSTR()) == 2, "UTF-16 code units");
    EXPECT_EQ(hostStatusOk(), 0);
}
