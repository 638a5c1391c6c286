// The report page: one HTML file holding the chart library, the page's script and the
// rows it computes its figures from, so that it opens offline and loads nothing.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

namespace ZEM::Zemctl::report {

// The files embedded at build time by name: "page.html", "page.js", and with the chart
// library "echarts.min.js" and its licence texts "licences.txt"; empty when not built in.
QByteArray embedded(const QString& name);

// Whether this build holds the chart library.
bool hasChartLibrary();

// The page for `data`, the JSON text of Database::pageData with "filter", "madeBy" and
// "source" among its members. Throws Failure when the chart library is not built in.
QByteArray reportPage(const QByteArray& data);

// The most a page may take, and of that what is left for its data beside the page's own
// text and scripts (the budget Views::pageDataBudget takes). Throws as reportPage does.
constexpr qint64 pageLimit = 8'000'000;
qint64 pageDataBudget();

} // namespace ZEM::Zemctl::report
