#include "records/enrichment.h"

#include <QtCore/QJsonDocument>

#include "ZEMRecordKeys.h"

namespace ZEM {
namespace {

// The eight context values, in the order the value provider is asked for them.
constexpr QStringView contextKeys[] = {
    ZEMRecordKeys::dognum, ZEMRecordKeys::projectid,  ZEMRecordKeys::prjname, ZEMRecordKeys::sessionid,
    ZEMRecordKeys::gid,    ZEMRecordKeys::trigertime, ZEMRecordKeys::ver,     ZEMRecordKeys::ver2};

QString contextValue(const RecordContext& context, QStringView key)
{
    return context.provider ? context.provider->value(key.toString()) : QString();
}

QString catalogueName(const ActionEntry& row, int mode)
{
    return mode == 4 ? QStringLiteral("SH_") + row.name.toString() : row.name.toString();
}

// Inserted in this order, also over a caller's "fnname" or "fngroup".
void insertCatalogueFields(QJsonObject& record, const ActionEntry& row, int mode)
{
    record.insert(ZEMRecordKeys::fnname, catalogueName(row, mode));
    record.insert(ZEMRecordKeys::fncode, row.code);
    record.insert(ZEMRecordKeys::fngroup, row.group().toString());
}

} // namespace

void completeRecord(QJsonObject& record, int code, const RecordContext& context)
{
    // A key counts as held whatever its value: null, "", 0, false, [] and {} are kept.
    if (!record.contains(ZEMRecordKeys::pcode))
        record.insert(ZEMRecordKeys::pcode, contextValue(context, ZEMRecordKeys::moduleId));

    if (!record.contains(ZEMRecordKeys::fncode)) {
        if (const ActionEntry* row = findAction(context.index, ActionCatalogue, code))
            insertCatalogueFields(record, *row, context.mode);
    }

    for (QStringView key : contextKeys) {
        if (!record.contains(key))
            record.insert(key, contextValue(context, key));
    }
}

bool catalogueRecord(int code, const RecordContext& context, QJsonObject& record)
{
    const ActionEntry* row = findAction(context.index, ActionCatalogue, code);
    if (!row)
        return false;
    insertCatalogueFields(record, *row, context.mode);
    return true;
}

QString recordPayload(const QJsonObject& record)
{
    return QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Indented));
}

} // namespace ZEM
