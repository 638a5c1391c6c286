// A record as its user reads it: when, which module, the catalogue name and group of its code,
// what triggered it, and every payload key with its value. zemctl forwarder show prints it so,
// and the consent prompt shows an example in the same form.
#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace ZEM {

struct RecordView {
    qint64 timeNs = 0;
    QString trigger; // the topic it was logged under
    QString module;  // pcode
    int code = -1;   // fncode; -1 when the payload has none
    QString name, group;
    QList<QPair<QString, QString>> values; // every payload key, in the payload's order
    bool keysOnly = false;                 // values not kept (the sent log without values)
};

// From a payload: a JSON object, or any other text, shown as it stands under "text".
RecordView recordView(qint64 timeNs, const QString& trigger, const QString& payload);
// From the keys alone.
RecordView recordViewOfKeys(qint64 timeNs, const QString& trigger, int code, const QStringList& keys);

// The catalogue name and group of a code, empty when it has no row.
QPair<QString, QString> catalogueNameAndGroup(int code);

// Lines: "<time>  <name> / <group> (<code>)", then one indented "key: value" a line. Control
// characters in the record's text are shown escaped (\u001b), never raw.
QStringList recordLines(const RecordView& view);
QJsonObject recordJson(const RecordView& view);

// The record the library makes for `code` (粘贴 / 剪切板 for 1010) with example values, as the
// key lists leave it: dropped keys gone, hashed keys' values shown as "(hashed)".
RecordView exampleRecord(int code, const QStringList& dropKeys, const QStringList& hashKeys);

} // namespace ZEM
