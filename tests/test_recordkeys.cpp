// The 46 record keys of the host header, text for text and in order, against their listing
// in tests/data/record_keys.txt (one key a line, UTF-8).
#include <gtest/gtest.h>

#include "ZEMRecordKeys.h"
#include "tests/support/harness.h"

TEST(RecordKeys, AllFortySixStandExactlyAsListed)
{
    const QStringList listed = zemtest::readAll(QStringLiteral(ZEM_TEST_DATA "/record_keys.txt"))
                                   .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(listed.size(), 46);
    QStringList defined;
    for (QStringView key : ZEMRecordKeys::all)
        defined << key.toString();
    EXPECT_EQ(defined, listed);
}
