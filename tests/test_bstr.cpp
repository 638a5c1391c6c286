// BSTR stand-in: length-prefixed UTF-16 that keeps embedded NULs.
#include <gtest/gtest.h>

#include "contract/ZEMCom.h"

TEST(Bstr, KeepsEmbeddedNulsAndLength)
{
    // The array holds five code units, the literal's own terminator included. Taking four keeps
    // both written NULs, and four units of two bytes give the byte length 8.
    const char16_t text[] = u"a\0b\0";
    BSTR value = SysAllocStringLen(text, 4);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(SysStringLen(value), 4u);
    EXPECT_EQ(SysStringByteLen(value), 8u);
    EXPECT_EQ(std::u16string(value, 4), std::u16string(text, 4));
    EXPECT_EQ(value[4], u'\0'); // terminated after the last code unit
    SysFreeString(value);
}

TEST(Bstr, EmptyTextGivesEmptyNonNullString)
{
    // With length 0, a null source must give the same result as empty text.
    for (const OLECHAR* source : {static_cast<const OLECHAR*>(u""), static_cast<const OLECHAR*>(nullptr)}) {
        BSTR value = SysAllocStringLen(source, 0);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(SysStringLen(value), 0u);
        EXPECT_EQ(value[0], u'\0');
        SysFreeString(value);
    }
}

TEST(Bstr, NullIsZeroLengthAndFreeingItIsHarmless)
{
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
    // Here null stays null, whereas SysAllocStringLen with a null source and length 0 gives an
    // empty string.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
}

TEST(Bstr, AllocStringStopsAtTheFirstNul)
{
    BSTR value = SysAllocString(u"ab\0c");
    EXPECT_EQ(SysStringLen(value), 2u);
    SysFreeString(value);
}

TEST(Bstr, NullSourceWithLengthGivesZeroedString)
{
    // With no text to copy, the length still counts: three zero units, not an empty string.
    BSTR value = SysAllocStringLen(nullptr, 3);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::u16string(value, 3), std::u16string(3, u'\0'));
    SysFreeString(value);
}
