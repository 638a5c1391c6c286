// What `zemctl report import` reads: the files an OpenTelemetry pipeline or the reference
// collector leaves, decoded into one action per delivered record.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <functional>

namespace ZEM::Zemctl::report {

// One delivered record of an action, with the fields the report counts.
struct Action {
    QString id;         // zem.record.id; for a reference collector line, "line:" + its SHA-1
    qint64 timeNs = 0;  // timeUnixNano, else observedTimeUnixNano
    QString install;    // resource service.instance.id ("" when the source has none)
    QString session;    // the payload's sessionid
    QString module;     // pcode
    QString version;    // ver
    int code = 0;       // fncode
    QString trigger;    // the payload's trigger, else via, when it is one of the known triggers
    QString topic;      // zem.topic
    QByteArray payload; // the payload as compact JSON
};

// Where a problem was found: `line` is the line (or, in a framed or binary file, the
// message) from 1; `record` the record within it from 1, 0 when the whole line is at fault.
struct Problem {
    qint64 line = 0;
    int record = 0;
    QString message;
};

struct FileCounts {
    qint64 records = 0; // actions read
    qint64 skipped = 0; // records that are not actions (registrations, relays)
    qint64 problems = 0;
};

// Reads `file` whole, in whichever of the known forms it is (see the manual): OTLP JSON
// lines, protobuf requests (bare, or framed with a 4-byte big-endian length), reference
// collector lines, each plain, gzip- or zstd-compressed. Calls `action` for each action
// and `problem` for each fault, and goes on after a fault. False with `error` set when the
// file cannot be read at all.
bool readFile(const QString& file, const std::function<void(Action&&)>& action,
              const std::function<void(const Problem&)>& problem, FileCounts& counts, QString& error);

// Whether zstd-compressed files can be read by this build.
bool readsZstd();

// The pieces, for tests and fuzzing: one ExportLogsServiceRequest in protobuf to its OTLP
// JSON form (false with `error` set when it does not decode).
bool protobufRequestToJson(const QByteArray& bytes, QJsonObject& request, QString& error);

} // namespace ZEM::Zemctl::report
