// A record given as JSON text, read and completed without Qt's object model.
#pragma once

#include <QtCore/QString>
#include <QtCore/QStringView>

#include "records/enrichment.h"

namespace ZEM {

// The payload of the record that `text` holds: byte for byte what
//   QJsonObject record = QJsonDocument::fromJson(text.toUtf8()).object();
//   completeRecord(record, -1, context);
// gives, read straight from the UTF-16 text. It reads the text as Qt 5's reader does, with
// its leniencies and limits: a leading byte-order mark, any character after a backslash
// standing for itself, raw control characters in strings, numbers such as ".5" or "1.", a
// number that does not fit a double refused, at most 1024 levels of nesting, and an object's
// members ordered and a repeated key resolved as that reader does it. Text that reader refuses
// (a syntax error, an empty text) or whose top level is not an object gives the empty
// record completed. The provider is asked as completeRecord asks it; an exception from it
// leaves here.
QString jsonRecordPayload(QStringView text, const RecordContext& context);

} // namespace ZEM
