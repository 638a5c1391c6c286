// The debugger output here: the pieces joined, as UTF-8 up to the first NUL, in one write to
// standard error, and the ZEM_TRACE switch.
#include <gtest/gtest.h>

#include "platform/debugout.h"
#include "tests/support/harness.h"

namespace {

// Checks that text passed in pieces reaches standard error with the same bytes Qt gives for the
// joined string cut at its first NUL, and that ZEM_TRACE can silence it. Each test captures the
// output, writes, and compares the captured bytes. The switch keeps its state between writes and
// follows the environment only when readTraceSwitch() runs, so a test sets the variable, calls
// that and then writes. Strings with NULs or lone surrogates are built from plain code units.
QString text(std::initializer_list<char16_t> units)
{
    return QString(reinterpret_cast<const QChar*>(units.begin()), int(units.size()));
}

} // namespace

TEST(DebuggerText, WritesTheTextUpToItsFirstNulAsUtf8)
{
    zemtest::Sandbox sandbox;
    zemtest::TraceCapture capture;
    ZEM::writeDebuggerText({u"one 粘贴\r\n"});
    // The length is given so that the NUL lies inside the view: three letters, the NUL and six
    // more letters make 10. The writer itself then has to stop at it.
    ZEM::writeDebuggerText({QStringView(u"two\0hidden", 10)});
    ZEM::writeDebuggerText({});
    EXPECT_EQ(capture.text(), QByteArray("one 粘贴\r\ntwo"));
}

TEST(DebuggerText, ZemTraceOffSilencesIt)
{
    zemtest::Sandbox sandbox;
    qputenv("ZEM_TRACE", "off");
    ZEM::readTraceSwitch();
    zemtest::TraceCapture capture;
    ZEM::writeDebuggerText({u"quiet\n"});
    qputenv("ZEM_TRACE", "on");
    ZEM::writeDebuggerText({u"still quiet: the switch is not read again per text\n"});
    ZEM::readTraceSwitch();
    ZEM::writeDebuggerText({u"loud\n"});
    EXPECT_EQ(capture.text(), QByteArray("loud\n"));
}

TEST(DebuggerText, WritesThePiecesAsQtEncodesThemUpToTheFirstNul)
{
    const QString longAscii = QString(37, QLatin1Char('a')) + text({0}) + QStringLiteral("hidden");
    // Each of these characters takes three bytes in UTF-8, so the piece grows to 15000 bytes.
    const QString longChinese = QString(5000, QChar(0x503c)); // past any buffer on the stack
    // ASCII runs of every length up to a block and past it, each ended by another kind of unit.
    QString mixed;
    // The enders cover two-byte and three-byte units, both halves of a surrogate pair and a
    // non-character. At least one letter stands between the two halves, so they never join into a
    // pair here.
    const char16_t enders[] = {0x503c, 0xe9, 0x7ff, 0xd83d, 0xde00, 0xffff};
    for (int run = 0; run < 20; ++run)
        mixed += QString(run, QLatin1Char('a' + run % 26)) + QChar(enders[run % 6]);
    // Blocks of eight with other units at every place, alone and side by side, some ended
    // by a pair, a lone surrogate or a NUL further on, the last unit of all a wide one.
    QString blocks;
    for (int place = 0; place < 8; ++place) {
        QString block(8, QLatin1Char('a' + place));
        block[place] = QChar(0x503c);
        blocks += block;
        block[(place + 1) % 8] = QChar(0xe9);
        block[(place + 3) % 8] = QChar(0x7ff);
        blocks += block;
        // At place 2 the high surrogate falls on index 7, the last of the block, and joins the
        // 0xde00 appended below into a pair across the block's edge. At the other places that
        // 0xde00 stands alone.
        block[(place + 5) % 8] = QChar(place % 2 ? 0xdc00 : 0xd83d);
        blocks += block + text({0xde00});
    }
    blocks += QString(7, QLatin1Char('z')) + QChar(0xffff);
    QString allAscii;
    for (char16_t unit = 1; unit < 0x80; ++unit)
        allAscii += QChar(unit);
    const struct {
        const char* what;
        std::vector<QString> pieces;
    } cases[] = {
        {"plain",
         {QStringLiteral("### [ZEM] ("), QStringLiteral("topic"), QStringLiteral(") "),
          QStringLiteral("粘贴 é"), QStringLiteral(" ###\r\n")}},
        {"every ASCII unit", {allAscii, allAscii}},
        {"ASCII runs between other units", {mixed, mixed}},
        {"blocks of eight mixing scripts", {blocks, blocks + text({'x', 0, 0x503c})}},
        {"a NUL ends the text", {QStringLiteral("one"), text({'t', 0, 'x'}), QStringLiteral("never")}},
        {"a NUL past a long ASCII run", {longAscii}},
        {"a pair split over two pieces", {text({'a', 0xd83d}), text({0xde00, 'b'})}},
        {"lone surrogates", {text({0xdc00, 'x', 0xd800}), text({'y', 0xdbff})}},
        {"non-characters and U+2028", {text({0xfffe, 0xffff, 0x2028, 0x80, 0x7ff, 0x800})}},
        {"a long line", {QStringLiteral("<"), longChinese, QStringLiteral(">")}},
        {"nothing", {QString(), QString()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        zemtest::Sandbox sandbox;
        QString joined;
        for (const QString& piece : c.pieces)
            joined += piece;
        // The pieces are joined before encoding, so a pair split over two pieces counts as one
        // four-byte character. Encoding each piece by itself would see two lone surrogates.
        const int nul = joined.indexOf(QChar(0));
        const QByteArray expected = (nul < 0 ? joined : joined.left(nul)).toUtf8();
        zemtest::TraceCapture capture;
        // The length of a braced list is fixed in the source, so each number of pieces needs its
        // own call. The default reads five, so a new row must have one, two, three or five pieces,
        // or get a case of its own.
        switch (c.pieces.size()) {
        case 1:
            ZEM::writeDebuggerText({c.pieces[0]});
            break;
        case 2:
            ZEM::writeDebuggerText({c.pieces[0], c.pieces[1]});
            break;
        case 3:
            ZEM::writeDebuggerText({c.pieces[0], c.pieces[1], c.pieces[2]});
            break;
        default:
            ZEM::writeDebuggerText({c.pieces[0], c.pieces[1], c.pieces[2], c.pieces[3], c.pieces[4]});
        }
        EXPECT_EQ(capture.text(), expected);
    }
}

TEST(DebuggerText, ZemTraceSilencesItWithOffZeroFalseOrNoInAnyCase)
{
    // The whole setting has to match: a letter too many, a leading space or a second zero leaves
    // the output on, and so does an empty setting.
    const struct {
        const char* setting;
        bool silenced;
    } cases[] = {{"off", true},   {"OFF", true},   {"Off", true},   {"0", true},
                 {"false", true}, {"FALSE", true}, {"no", true},    {"No", true},
                 {"on", false},   {"1", false},    {"yes", false},  {"", false},
                 {"offf", false}, {" off", false}, {"nope", false}, {"00", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        zemtest::Sandbox sandbox;
        qputenv("ZEM_TRACE", c.setting);
        // The switch outlasts a single row, so it has to be read again after each change of the
        // variable and before the write.
        ZEM::readTraceSwitch();
        zemtest::TraceCapture capture;
        ZEM::writeDebuggerText({u"line\n"});
        EXPECT_EQ(capture.text(), c.silenced ? QByteArray() : QByteArray("line\n"));
    }
}
