// The page's data as zemctl report html writes it: each session's order of actions, from
// which the page counts its own funnels, kept only where the page has room for it.
#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>

#include "tools/zemctl/report/store.h"

using namespace ZEM::Zemctl::report;

namespace {

constexpr qint64 minute = 60'000'000'000ll;
constexpr qint64 monday = 1772409600ll * 1'000'000'000ll; // 2026-03-02

class ReportPageData : public ::testing::Test {
protected:
    // Records of (session, code, minute), added in this order.
    void add(const std::vector<std::tuple<const char*, int, int>>& records)
    {
        database.begin();
        for (const auto& [session, code, at] : records) {
            Action action;
            action.id = QStringLiteral("r%1").arg(++made);
            action.timeNs = monday + at * minute;
            action.install = QStringLiteral("i");
            action.session = QLatin1String(session);
            action.module = QStringLiteral("GCL");
            action.version = QStringLiteral("5.0.1");
            action.code = code;
            action.payload = "{}";
            database.add(action);
        }
        database.commit();
    }
    QByteArray text(qint64 budget)
    {
        Views views;
        views.pageDataBudget = budget;
        return database.pageData(Filter(), 10, {}, QJsonObject(), views);
    }
    QJsonValue orders(qint64 budget)
    {
        return QJsonDocument::fromJson(text(budget)).object().value(QStringLiteral("sessionOrders"));
    }
    QTemporaryDir dir;
    Database database{dir.filePath(QStringLiteral("report.db"))};
    int made = 0;
};

} // namespace

// Codes are indexes into the page's code table (1010 is A, 1013 B, 1165 C, in the order read),
// runs of one code carry their length after '.', numbers past 31 take two digits, and
// sessions of one order are written once, the commonest first.
TEST_F(ReportPageData, EachSessionsOrderIsItsRunsOfOneCodeWithSessionsOfOneOrderOnce)
{
    std::vector<std::tuple<const char*, int, int>> records{
        {"s", 1010, 1}, {"s", 1013, 3}, {"s", 1010, 2}, // read out of time order
        {"t", 1013, 1}, {"u", 1010, 5}, {"u", 1010, 6}, {"u", 1013, 7}, {"v", 1165, 1}};
    for (int i = 0; i < 40; ++i)
        records.push_back({"v", 1013, 2 + i});
    add(records);
    EXPECT_EQ(orders(100'000),
              QJsonArray({QStringLiteral("A.CB"), 2, QStringLiteral("B"), 1, QStringLiteral("CB.hI"), 1}));
}

// The order is there when the whole text fits the budget with it, and left out (null) from
// one byte less, the rest of the text unchanged.
TEST_F(ReportPageData, TheOrderIsLeftOutWhereTheTextWouldPassItsBudget)
{
    add({{"s", 1010, 1}, {"s", 1013, 2}, {"t", 1013, 1}});
    const QByteArray full = text(1'000'000);
    ASSERT_TRUE(full.contains("\"sessionOrders\":[\"AB\",1,\"B\",1]")) << full.toStdString();
    EXPECT_EQ(text(full.size()), full);
    const QByteArray without = text(full.size() - 1);
    EXPECT_TRUE(QJsonDocument::fromJson(without).object().value(QStringLiteral("sessionOrders")).isNull());
    QByteArray rest = full;
    rest.replace("\"sessionOrders\":[\"AB\",1,\"B\",1]", "\"sessionOrders\":null");
    EXPECT_EQ(without, rest);
    EXPECT_TRUE(orders(0).isNull()); // none asked for
}
