#include "tools/zemctl/report/html.h"

#include <QtCore/QJsonDocument>

#include "tools/zemctl/host.h"

namespace ZEM::Zemctl::report {
namespace {

// Text that may stand inside a <script> element: no "</" or "<!--" ends it early. In JSON
// a '<' can only be within a string, where \u003c means the same.
QByteArray scriptSafeJson(const QByteArray& json)
{
    QByteArray out = json;
    out.replace('<', "\\u003c");
    return out;
}

} // namespace

bool hasChartLibrary()
{
    return !embedded(QStringLiteral("echarts.min.js")).isEmpty();
}

QByteArray reportPage(const QByteArray& data)
{
    const QByteArray library = embedded(QStringLiteral("echarts.min.js"));
    if (library.isEmpty())
        throw Failure(QStringLiteral("this zemctl was built without the report's chart library "
                                     "(ZEM_REPORT_CHARTS=OFF): it can print summaries, not pages"));
    QByteArray licences = embedded(QStringLiteral("licences.txt"));
    licences.replace("*/", "* /");
    QByteArray page = embedded(QStringLiteral("page.html"));
    // The library's own text is kept as it is; a "</script" in it would end the element.
    QByteArray safeLibrary = library;
    safeLibrary.replace("</script", "<\\/script");
    page.replace("<!--ZEM:LIBRARY-->", "<script>\n/*!\n" + licences + "\n*/\n" + safeLibrary + "\n</script>");
    page.replace("<!--ZEM:DATA-->",
                 "<script type=\"application/json\" id=\"zem-data\">" + scriptSafeJson(data) + "</script>");
    QByteArray script = embedded(QStringLiteral("page.js"));
    script.replace("</script", "<\\/script");
    page.replace("<!--ZEM:SCRIPT-->", "<script>\n" + script + "</script>");
    return page;
}

} // namespace ZEM::Zemctl::report
