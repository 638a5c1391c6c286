// What zemctl prints on a terminal: no control character from a server or a record reaches it
// raw, and none cuts the text.
#include <gtest/gtest.h>

#include "tools/zemctl/command.h"

TEST(ZemctlText, ControlCharactersAreShownEscapedAndNothingIsCut)
{
    const std::pair<QString, const char*> cases[] = {
        {QStringLiteral("plain text, tab\tand line\n"), "plain text, tab\tand line\n"},
        {QStringLiteral("\x1b[2J\x1b]0;title\x07"), "\\x1b[2J\\x1b]0;title\\x07"},
        {QString::fromUtf16(u"a\u0000b", 3), "a\\x00b"},
        {QStringLiteral("back\rover\x08\x7f"), "back\\x0dover\\x08\\x7f"},
        {QString::fromUtf16(u"c1 \u009b31m csi"), "c1 \\u009b31m csi"},
        {QString::fromUtf16(u"\u4e2d\u6587 \u00e9"), "\xe4\xb8\xad\xe6\x96\x87 \xc3\xa9"},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(ZEM::Zemctl::printable(text).toUtf8().toStdString(), std::string(shown));
}
