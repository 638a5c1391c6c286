// The context file: a JSON object of strings and numbers whose members answer the value
// provider's keys.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QString>

namespace ZEM::Zemctl {

// The largest context file read, in bytes.
constexpr qint64 maxContextBytes = 1 << 20;

// The answers the object in `json` gives: strings as they are; a number as the text it was
// written with when that is an integer (any size), else the shortest text that reads back
// as the same double, integral values without a fraction. False with `problem` set when
// `json` is not such an object, or names a key twice.
bool parseContext(const QByteArray& json, QHash<QString, QString>& answers, QString& problem);

// Reads and parses the regular file `file` (at most maxContextBytes). Throws Failure.
QHash<QString, QString> readContextFile(const QString& file);

} // namespace ZEM::Zemctl
