#include "records/recordview.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include "records/catalogue.h"

namespace ZEM {

namespace {

QString valueText(const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        const double number = value.toDouble();
        return number == double(qint64(number)) ? QString::number(qint64(number)) : QString::number(number);
    }
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Undefined:
        break;
    }
    return QString();
}

QString shown(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0))
            out += QStringLiteral("\\u%1").arg(u, 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

} // namespace

QPair<QString, QString> catalogueNameAndGroup(int code)
{
    static const CodeIndex index = indexCodes(ActionCatalogue, ActionCatalogueSize);
    const ActionEntry* row = findAction(index, ActionCatalogue, code);
    if (!row)
        return {};
    return {row->name.toString(), row->group().toString()};
}

RecordView recordView(qint64 timeNs, const QString& trigger, const QString& payload)
{
    RecordView view;
    view.timeNs = timeNs;
    view.trigger = trigger;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(payload.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        view.values.append({QStringLiteral("text"), payload});
        return view;
    }
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it)
        view.values.append({it.key(), valueText(it.value())});
    const QJsonValue code = object.value(QStringLiteral("fncode"));
    if (code.isDouble())
        view.code = code.toInt(-1);
    view.module = object.value(QStringLiteral("pcode")).toString();
    const auto [name, group] = catalogueNameAndGroup(view.code);
    view.name = !name.isEmpty() ? name : object.value(QStringLiteral("fnname")).toString();
    view.group = !group.isEmpty() ? group : object.value(QStringLiteral("fngroup")).toString();
    return view;
}

RecordView recordViewOfKeys(qint64 timeNs, const QString& trigger, int code, const QStringList& keys)
{
    RecordView view;
    view.timeNs = timeNs;
    view.trigger = trigger;
    view.code = code;
    view.keysOnly = true;
    const auto [name, group] = catalogueNameAndGroup(code);
    view.name = name;
    view.group = group;
    for (const QString& key : keys)
        view.values.append({key, QString()});
    return view;
}

QStringList recordLines(const RecordView& view)
{
    const QString time = QDateTime::fromMSecsSinceEpoch(view.timeNs / 1000000).toString(Qt::ISODate);
    QString head = time;
    if (!view.name.isEmpty())
        head += QStringLiteral("  %1 / %2").arg(shown(view.name), shown(view.group));
    if (view.code >= 0)
        head += QStringLiteral(" (%1)").arg(view.code);
    QStringList lines{head};
    int width = 8;
    for (const auto& value : view.values)
        width = std::max(width, int(value.first.size()) + 1);
    const auto line = [&](const QString& key, const QString& value) {
        lines << QStringLiteral("  %1 %2").arg(shown(key) + QLatin1Char(':'), -width).arg(value);
    };
    line(QStringLiteral("module"), view.module.isEmpty() ? QStringLiteral("-") : shown(view.module));
    line(QStringLiteral("trigger"), view.trigger.isEmpty() ? QStringLiteral("-") : shown(view.trigger));
    for (const auto& value : view.values)
        line(value.first, view.keysOnly ? QStringLiteral("(value not kept)") : shown(value.second));
    return lines;
}

QJsonObject recordJson(const RecordView& view)
{
    QJsonObject values;
    QJsonArray keys;
    for (const auto& value : view.values) {
        keys.append(value.first);
        values.insert(value.first, value.second);
    }
    QJsonObject json{
        {QStringLiteral("time"),
         QDateTime::fromMSecsSinceEpoch(view.timeNs / 1000000, Qt::UTC).toString(Qt::ISODateWithMs)},
        {QStringLiteral("module"), view.module},
        {QStringLiteral("trigger"), view.trigger},
        {QStringLiteral("name"), view.name},
        {QStringLiteral("group"), view.group},
        {QStringLiteral("keys"), keys}};
    if (view.code >= 0)
        json.insert(QStringLiteral("code"), view.code);
    if (!view.keysOnly)
        json.insert(QStringLiteral("values"), values);
    return json;
}

RecordView exampleRecord(int code, const QStringList& dropKeys, const QStringList& hashKeys)
{
    const auto [name, group] = catalogueNameAndGroup(code);
    // The keys the library fills in for every record (the provider's answers), with values of
    // the kind a host gives.
    const QList<QPair<QString, QString>> example{
        {QStringLiteral("dognum"), QStringLiteral("80123456")},
        {QStringLiteral("fncode"), QString::number(code)},
        {QStringLiteral("fngroup"), group},
        {QStringLiteral("fnname"), name},
        {QStringLiteral("gid"), QStringLiteral("3f2a9c1e")},
        {QStringLiteral("pcode"), QStringLiteral("estimator")},
        {QStringLiteral("prjname"), QStringLiteral("Bridge 7")},
        {QStringLiteral("projectid"), QStringLiteral("P-2041")},
        {QStringLiteral("sessionid"), QStringLiteral("a81f0c55")},
        {QStringLiteral("trigertime"), QStringLiteral("2027-01-04 09:30:00")},
        {QStringLiteral("ver"), QStringLiteral("5.1")},
        {QStringLiteral("ver2"), QStringLiteral("5.1.0.2")}};
    RecordView view;
    view.timeNs = QDateTime(QDate(2027, 1, 4), QTime(9, 30)).toMSecsSinceEpoch() * 1000000;
    view.trigger = QStringLiteral("ui");
    view.module = QStringLiteral("estimator");
    view.code = code;
    view.name = name;
    view.group = group;
    for (const auto& value : example) {
        if (dropKeys.contains(value.first))
            continue;
        view.values.append(
            {value.first, hashKeys.contains(value.first) ? QStringLiteral("(hashed)") : value.second});
    }
    if (dropKeys.contains(QStringLiteral("pcode")))
        view.module.clear();
    return view;
}

} // namespace ZEM
