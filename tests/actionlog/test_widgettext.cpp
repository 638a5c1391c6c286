// The service's look-up of functions in a library the host has already loaded, and the calls
// through them, on a library shaped as Qt Widgets is: under each platform's GCC ABI the object
// is the first argument and a QString comes back through the hidden pointer before it.
#include <gtest/gtest.h>

#include <memory>

#include "peers/actionlog/widgettext.h"
#include "tests/actionlog/samplebar.h"

using ZEM::ActionLog::loadedFunction;

namespace {

using TabText = QString (*)(const void* self, int index);
using Buddy = void* (*)(const void* self);

TEST(LoadedFunctionTest, AMemberFunctionOfALoadedLibraryIsCalledAsAPlainFunction)
{
    QObject label;
    const SampleBar bars[] = {SampleBar(QStringLiteral("General")),
                              SampleBar(QStringLiteral("Totals"), &label)};
    const auto tabText =
        reinterpret_cast<TabText>(loadedFunction(&sampleBarMark, "_ZNK9SampleBar7tabTextEi"));
    const auto buddy = reinterpret_cast<Buddy>(loadedFunction(&sampleBarMark, "_ZNK9SampleBar5buddyEv"));
    ASSERT_NE(tabText, nullptr);
    ASSERT_NE(buddy, nullptr);
    for (int index : {0, 7}) {
        EXPECT_EQ(tabText(&bars[0], index), bars[0].tabText(index));
        EXPECT_EQ(tabText(&bars[1], index), bars[1].tabText(index));
    }
    EXPECT_EQ(buddy(&bars[0]), nullptr);
    EXPECT_EQ(buddy(&bars[1]), static_cast<void*>(&label));
}

TEST(LoadedFunctionTest, NothingIsFoundOutsideALoadedLibraryOrUnderAnotherName)
{
    const int onTheStack = 0;
    const auto onTheHeap = std::make_unique<int>(0);
    EXPECT_EQ(loadedFunction(&sampleBarMark, "_ZNK9SampleBar7tabTextEv"), nullptr);
    EXPECT_EQ(loadedFunction(&sampleBarMark, "?tabText@SampleBar@@QEBA?AVQString@@H@Z"), nullptr);
    EXPECT_EQ(loadedFunction(&onTheStack, "_ZNK9SampleBar7tabTextEi"), nullptr);
    EXPECT_EQ(loadedFunction(onTheHeap.get(), "_ZNK9SampleBar7tabTextEi"), nullptr);
}

} // namespace
