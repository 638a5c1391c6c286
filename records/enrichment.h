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
// eight context values, each only where the record lacks the key. An exception from the
// provider leaves here; the keys added before it stay in `record`.
void completeRecord(QJsonObject& record, int code, const RecordContext& context);

// The catalogue fields of `code` in a new record; false when the index lacks the code.
bool catalogueRecord(int code, const RecordContext& context, QJsonObject& record);

// The record as indented JSON text, members in ascending key order, non-ASCII unescaped.
QString recordPayload(const QJsonObject& record);

} // namespace ZEM
