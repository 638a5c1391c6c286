// The catalogue table against the properties its listing states, and the code index.
#include <gtest/gtest.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtCore/QTextCodec>

#include <algorithm>
#include <set>
#include <vector>

#include "records/catalogue.h"

using ZEM::ActionCatalogue;
using ZEM::ActionCatalogueSize;
using ZEM::ActionEntry;

namespace {

// Sorts the codes and folds neighbours into inclusive {first, last} pairs: 1, 2, 3, 7 become {1,
// 3} and {7, 7}. A repeated code does not follow on from itself, so it opens a stretch of its own
// and shows up in the comparison.
std::vector<std::pair<int, int>> codeStretches()
{
    std::vector<int> codes;
    for (const ActionEntry& row : ActionCatalogue)
        codes.push_back(row.code);
    std::sort(codes.begin(), codes.end());
    std::vector<std::pair<int, int>> stretches;
    for (int code : codes) {
        if (stretches.empty() || code != stretches.back().second + 1)
            stretches.push_back({code, code});
        else
            stretches.back().second = code;
    }
    return stretches;
}

// Gives zero-based positions in ascending order. The test is a plain function pointer, so a lambda
// passed here cannot capture anything.
std::vector<int> positionsWhere(bool (*test)(const ActionEntry&))
{
    std::vector<int> positions;
    for (int p = 0; p < ActionCatalogueSize; ++p) {
        if (test(ActionCatalogue[p]))
            positions.push_back(p);
    }
    return positions;
}

// Both ends are included, so range(0, 8) gives nine values; a first above last gives none.
std::vector<int> range(int first, int last)
{
    std::vector<int> values;
    for (int v = first; v <= last; ++v)
        values.push_back(v);
    return values;
}

} // namespace

TEST(Catalogue, HasDistinctCodesInTheListedStretches)
{
    std::set<int> codes;
    for (const ActionEntry& row : ActionCatalogue)
        codes.insert(row.code);
    EXPECT_EQ(codes.size(), 738u);
    // The stretches hold 234 + 132 + 93 + 74 + 25 + 45 + 37 + 2 + 10 + 16 + 18 + 24 + 11 + 3 + 14
    // = 738 codes, the count checked above. A code added to the table changes both.
    const std::vector<std::pair<int, int>> expected = {{1001, 1234}, {1244, 1375}, {1387, 1479}, {1482, 1555},
                                                       {1600, 1624}, {1626, 1670}, {2001, 2037}, {2050, 2051},
                                                       {2055, 2064}, {4001, 4016}, {5000, 5017}, {5019, 5042},
                                                       {6000, 6010}, {6012, 6014}, {8001, 8014}};
    EXPECT_EQ(codeStretches(), expected);
}

TEST(Catalogue, RowsWithoutGroupTextAndEmptyRowsStandWhereListed)
{
    // Built in ascending order because the vectors are compared element by element: 9 + 15 + 7 =
    // 31 positions. The seven rows with an empty name are among them.
    std::vector<int> noGroup = range(0, 8);
    for (int p : {57, 58, 65, 70, 130, 131, 132, 133, 134, 146, 147, 163, 165, 185, 255})
        noGroup.push_back(p);
    for (int p : range(731, 737))
        noGroup.push_back(p);
    EXPECT_EQ(positionsWhere([](const ActionEntry& r) { return r.groupText.isEmpty(); }), noGroup);
    EXPECT_EQ(positionsWhere([](const ActionEntry& r) { return r.name.isEmpty(); }),
              (std::vector<int>{130, 131, 132, 133, 134, 146, 147}));
    for (const ActionEntry& row : ActionCatalogue) {
        if (row.groupText.isEmpty()) {
            // A row without group text forms its own group under its name; where the name is empty
            // too, group() is empty as well.
            EXPECT_EQ(row.group(), row.name) << row.code;
        }
    }
}

TEST(Catalogue, GroupAndNameCountsMatchTheListing)
{
    QSet<QString> groups;
    QHash<QString, int> names;
    for (const ActionEntry& row : ActionCatalogue) {
        // Empty group text stands for "use the name", so it is not counted as a group.
        if (!row.groupText.isEmpty())
            groups.insert(row.groupText.toString());
        ++names[row.name.toString()];
    }
    EXPECT_EQ(groups.size(), 130);
    // Iterating a QHash yields its values, so the lambda receives how often a name occurs, not the
    // name.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](int n) { return n > 1; }), 32); // "" among them
    EXPECT_EQ(names.value(QStringLiteral("载入模板")), 4);
}

TEST(Catalogue, SampleRowsReadAsListed)
{
    // Position and code do not run in step: position 233 holds 1234, but 234 holds 1501 and 236
    // goes back to 1244. The samples mix rows with their own group text and rows such as 163 and
    // 165, where group() falls back to the name.
    struct Case {
        int position, code;
        QString name, group;
    } cases[] = {
        {0, 1001, QStringLiteral("新建向导"), QStringLiteral("新建向导")},
        {9, 1010, QStringLiteral("粘贴"), QStringLiteral("剪切板")},
        {163, 1164, QStringLiteral("打开"), QStringLiteral("打开")},
        {164, 1165, QStringLiteral("保存"), QStringLiteral("主界面顶部的页签及通性功能")},
        {165, 1166, QStringLiteral("关闭"), QStringLiteral("关闭")},
        {233, 1234, QStringLiteral("统计工程量"), QStringLiteral("统计工程量")},
        {234, 1501, QStringLiteral("页面显示列设置"), QStringLiteral("页面显示列")},
        {236, 1244, QStringLiteral("设置工程地形比例"), QStringLiteral("地形增加费")},
        {314, 4013, QStringLiteral("电网技术改造工程概算定额(2020年版)"), QStringLiteral("定额库")},
        {466, 1476, QStringLiteral("点击载入价格文件且执行完成"), QStringLiteral("基础单价")},
        {467, 1477, QStringLiteral("点击载入价格文件且执行完成"), QStringLiteral("基础单价")},
        {667, 8014, QStringLiteral("取消系统连接施工降效增加费的执行次数"),
         QStringLiteral("右键系统连接施工降效增加费")},
        {737, 6014, QStringLiteral("报表工具栏，取消【合并重复的分析表】的次数"),
         QStringLiteral("报表工具栏，取消【合并重复的分析表】的次数")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        const ActionEntry& row = ActionCatalogue[c.position];
        EXPECT_EQ(row.code, c.code);
        EXPECT_EQ(row.name, c.name);
        EXPECT_EQ(row.group(), c.group);
    }
}

// On a system whose 8-bit code page is GBK, decoding each text's GBK bytes gives the same
// text as the table holds.
TEST(Catalogue, EveryTextSurvivesAGbkRoundTrip)
{
    QTextCodec* gbk = QTextCodec::codecForName("GBK");
    ASSERT_NE(gbk, nullptr);
    for (const ActionEntry& row : ActionCatalogue) {
        for (QStringView text : {row.name, row.groupText}) {
            // A fresh state for each text keeps invalidChars from adding up across texts. It
            // counts the characters GBK cannot encode, so a failure there is told apart from a
            // text that merely decodes differently.
            QTextCodec::ConverterState state(QTextCodec::ConvertInvalidToNull);
            const QByteArray bytes = gbk->fromUnicode(text.data(), int(text.size()), &state);
            EXPECT_EQ(state.invalidChars, 0) << row.code;
            EXPECT_EQ(gbk->toUnicode(bytes), text) << row.code;
        }
    }
}

TEST(CodeIndex, RepeatedCodeMapsToItsLowestPosition)
{
    // Codes 7 and 5 each stand twice, at 0 and 2 and at 1 and 3. The index must keep 0 and 1, so
    // looking up 5 finds "b" and not "d".
    const ActionEntry rows[] = {
        {7, u"a", u""}, {5, u"b", u""}, {7, u"c", u""}, {5, u"d", u""}, {9, u"e", u""}};
    const ZEM::CodeIndex index = ZEM::indexCodes(rows, 5);
    EXPECT_EQ(index, (ZEM::CodeIndex{{7, 0}, {5, 1}, {9, 4}}));
    EXPECT_EQ(ZEM::findAction(index, rows, 5)->name, QStringLiteral("b"));
    EXPECT_EQ(ZEM::findAction(index, rows, 6), nullptr);
}

TEST(CodeIndex, EveryCatalogueCodeMapsToItsOwnRow)
{
    const ZEM::CodeIndex index = ZEM::indexCodes(ActionCatalogue, ActionCatalogueSize);
    EXPECT_EQ(index.size(), 738);
    for (int p = 0; p < ActionCatalogueSize; ++p)
        EXPECT_EQ(index.value(ActionCatalogue[p].code, -1), p);
    // Most of these sit right beside a stretch: 1000 and 1235 around the first one, 1625 and 6011
    // in one-code gaps, and 8015 just past the highest code.
    for (int code : {0, -1, 1000, 1235, 1625, 6011, 8015})
        EXPECT_EQ(ZEM::findAction(index, ActionCatalogue, code), nullptr) << code;
}

// One digest pins every row: its code, name and group, in position order. A swapped code or
// one changed character anywhere in the table changes it.
TEST(Catalogue, EveryRowMatchesThePinnedDigest)
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const ActionEntry& row : ActionCatalogue) {
        // Uses group(), so a row without group text puts its name in twice. Position 9 gives
        // "1010", "粘贴" and "剪切板" parted by tabs and ended by a newline. The separators keep text
        // from sliding unnoticed between fields.
        const QString line = QString::number(row.code) + QLatin1Char('\t') + row.name.toString() +
                             QLatin1Char('\t') + row.group().toString() + QLatin1Char('\n');
        hash.addData(line.toUtf8());
    }
    QFile pinned(QStringLiteral(ZEM_TEST_DATA "/catalogue_rows.sha256"));
    ASSERT_TRUE(pinned.open(QIODevice::ReadOnly));
    // The pinned file holds the digest as lowercase hex, and trimming lets it end in a newline. An
    // intended change to the table needs a new digest there.
    EXPECT_EQ(hash.result().toHex(), pinned.readAll().trimmed());
}
