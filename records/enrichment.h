// Completing action records from the catalogue and the host's value provider.
#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include "IZEM.h"
#include "records/catalogue.h"

namespace ZEM {

// What enrichment reads of the client, taken once per record.
struct RecordContext {
    int mode = -1;
    IZEMValueProvider* provider = nullptr;
    CodeIndex index;
};

// Adds "pcode", the catalogue fields of `code` (unless the record holds "fncode") and the
// eight context values, each only where the record lacks the key, and returns the payload:
// the completed record as indented JSON text, members in ascending key order, non-ASCII
// unescaped, as QJsonDocument writes it. An exception from the provider leaves here; the
// keys added before it stay in `record`.
QString completeRecord(QJsonObject& record, int code, const RecordContext& context);

// The payload of a new record that holds the catalogue fields of `row` ("fnname", "fncode",
// "fngroup"), completed by completeRecord, made without any QJsonObject. The provider is
// asked in the same order; an exception from it leaves here.
QString catalogueRecordPayload(const ActionEntry& row, int mode, IZEMValueProvider* provider);

} // namespace ZEM
