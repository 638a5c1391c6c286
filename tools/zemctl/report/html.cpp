#include "tools/zemctl/report/html.h"

#include <QtCore/QCryptographicHash>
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

// The policy's source for an inline script of this text: its SHA-256, so that the page runs
// its own scripts and no other (an injected element or handler among them).
QByteArray scriptSource(const QByteArray& text)
{
    return "'sha256-" + QCryptographicHash::hash(text, QCryptographicHash::Sha256).toBase64() + '\'';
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
    const QByteArray libraryText = "\n/*!\n" + licences + "\n*/\n" + safeLibrary + '\n';
    QByteArray script = embedded(QStringLiteral("page.js"));
    script.replace("</script", "<\\/script");
    const QByteArray scriptText = '\n' + script;
    // The data is a JSON element, which is never run, so it needs no source of its own.
    page.replace("'ZEM:SCRIPT-SOURCES'", scriptSource(libraryText) + ' ' + scriptSource(scriptText));
    page.replace("<!--ZEM:LIBRARY-->", "<script>" + libraryText + "</script>");
    page.replace("<!--ZEM:DATA-->",
                 "<script type=\"application/json\" id=\"zem-data\">" + scriptSafeJson(data) + "</script>");
    page.replace("<!--ZEM:SCRIPT-->", "<script>" + scriptText + "</script>");
    return page;
}

qint64 pageDataBudget()
{
    return pageLimit - reportPage(QByteArray()).size();
}

} // namespace ZEM::Zemctl::report
