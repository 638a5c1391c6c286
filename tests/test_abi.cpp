// The binding order of the interfaces' operations. Under the Itanium C++ ABI (GCC and
// Clang, MinGW included) a pointer to a virtual member holds 1 + its slot's byte offset in
// the table; a virtual destructor takes two slots.
#include <gtest/gtest.h>

#include <cstring>

#include "contract/IUserActionLogService.h"
#include "IZEM.h"
#include "contract/IZEMCollector.h"

#if defined(__GNUC__)
namespace {

// Turns a pointer to a virtual member into its slot number. With 8-byte pointers, slot 2 lies at
// byte offset 16, so the pointer holds 17: 17 % 8 is 1, and (17 - 1) / 8 gives 2.
template <class Member>
long slotOf(Member member)
{
    static_assert(sizeof(Member) == 2 * sizeof(ptrdiff_t), "Itanium member pointer");
    // The second word is the adjustment to the object pointer; the slot depends on the first
    // alone.
    ptrdiff_t raw[2];
    std::memcpy(raw, &member, sizeof raw);
    EXPECT_EQ(raw[0] % static_cast<ptrdiff_t>(sizeof(void*)), 1) << "not a virtual member";
    return static_cast<long>((raw[0] - 1) / static_cast<ptrdiff_t>(sizeof(void*)));
}

} // namespace

// A built host calls by slot number, so an operation inserted or moved here would send its calls
// to the wrong function without a link error. Slot 2 is the first one after a leading virtual
// destructor.
TEST(Abi, IzemOperationsKeepTheirSlots)
{
    EXPECT_EQ(slotOf(&IZEM::registerModule), 2);
    EXPECT_EQ(slotOf(&IZEM::setMode), 3);
    EXPECT_EQ(slotOf(&IZEM::setValueProvider), 4);
    EXPECT_EQ(slotOf(&IZEM::initialize), 5);
    EXPECT_EQ(slotOf(&IZEM::shutdown), 6);
    EXPECT_EQ(slotOf(&IZEM::relayA), 7);
    EXPECT_EQ(slotOf(&IZEM::relayB), 8);
    EXPECT_EQ(slotOf(&IZEM::logActionByCode), 9);
    EXPECT_EQ(slotOf(&IZEM::logAction), 10);
    EXPECT_EQ(slotOf(&IZEM::sendRaw), 11);
}

// Slot 0 for logActionJson means that no virtual destructor may be declared ahead of it, unlike
// the other two interfaces, where two slots come first.
TEST(Abi, CallbackPlanAndProviderKeepTheirSlots)
{
    EXPECT_EQ(slotOf(&IZEMClientImplLogAction::logActionJson), 0);
    EXPECT_EQ(slotOf(&IKPWUserExperiencePlan::setJoinPlan), 2);
    EXPECT_EQ(slotOf(&IZEMValueProvider::value), 2);
}

// QueryInterface, AddRef and Release fill slots 0 to 2, so the second number in each sum is the
// method's position among the collector's own: Log is 3 + 1 = slot 4.
TEST(Abi, CollectorMethodsKeepTheirPositionsAfterIUnknown)
{
    EXPECT_EQ(slotOf(&IZEMCollector::Initialize), 3 + 0);
    EXPECT_EQ(slotOf(&IZEMCollector::Log), 3 + 1);
    EXPECT_EQ(slotOf(&IZEMCollector::Register), 3 + 5);
    EXPECT_EQ(slotOf(&IZEMCollector::RelayA), 3 + 9);
    EXPECT_EQ(slotOf(&IZEMCollector::RelayB), 3 + 10);
}

// setRulePath at 1 leaves one slot before it, too few for a virtual destructor.
TEST(Abi, ServiceOperationsKeepTheirPositions)
{
    EXPECT_EQ(slotOf(&IUserActionLogService::setRulePath), 1);
    EXPECT_EQ(slotOf(&IUserActionLogService::setJoinPlan), 9);
    EXPECT_EQ(slotOf(&IUserActionLogService::setLogFile), 10);
    EXPECT_EQ(slotOf(&IUserActionLogService::setServiceOption), 11);
}
#else
TEST(Abi, NeedsTheItaniumAbi)
{
    GTEST_SKIP() << "member pointers are read as the Itanium C++ ABI lays them out";
}
#endif
