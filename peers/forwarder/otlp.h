// The OTLP/HTTP side: a request body for stored records in either encoding, gzip, and what
// an answer means for the batch it answers.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QString>

#include <vector>

#include "formats/otlp.h"
#include "peers/forwarder/config.h"
#include "peers/forwarder/store.h"
#include "peers/forwarder/transport.h"

struct libdeflate_compressor;

namespace ZEM::Forwarder {

using Formats::AnyValue;
using Formats::KeyValue;
using Formats::LogRecord;
using Formats::LogsRequest;
using Formats::ResourceLogs;
using Formats::ScopeLogs;
namespace Json = Formats::Json;
namespace Protobuf = Formats::Protobuf;

struct Resource {
    QString serviceName;    // configured; overrides each record's own
    QString serviceVersion; // configured; overrides each record's own
    QString instanceId;
    QList<QPair<QString, QString>> attributes; // configured; they win over those the host gives
    QStringList dropped = {};                  // DropResource: attributes left out, whoever gives them
};

// What the forwarder says of itself and its host on every resource: the SDK attributes
// (telemetry.sdk.*) and the system's (os.type, os.version, os.description, host.arch).
const QList<QPair<QString, QString>>& hostAttributes();

// The records' description, from which both encodings are written.
LogRecord logRecordFor(const Record& record, BodyForm body);
std::vector<KeyValue> resourceFor(const Resource& resource, const Record& first);

struct Batch {
    QByteArray body; // the request body, not yet gzipped
    Protocol protocol = Protocol::HttpProtobuf;
    int records = 0;
    qint64 firstRow = 0;
    qint64 lastRow = 0;
    QStringList ids;
};

constexpr int maxBatchBytes = 1 << 20;
constexpr int gzipAbove = 1024;

// An ExportLogsServiceRequest for the leading rows: at most `maxRecords` of them and at most
// `maxBytes` of body, but never fewer than one.
Batch encodeBatch(const std::vector<StoredRecord>& rows, const Resource& resource, Protocol protocol,
                  BodyForm body, int maxRecords = maxBatchRecords, int maxBytes = maxBatchBytes);
QByteArray contentType(Protocol protocol);

QByteArray gzip(const QByteArray& data);

// A gzip packer kept across bodies: its state is set up once rather than a request.
class Gzip {
public:
    Gzip();
    ~Gzip();
    Gzip(const Gzip&) = delete;
    Gzip& operator=(const Gzip&) = delete;
    // The body gzipped; empty when it could not be.
    QByteArray pack(const QByteArray& data);

private:
    libdeflate_compressor* compressor;
};

// The POST that carries a batch: the configured URL, headers and timeout, the body's type, and
// the body gzipped when it is over gzipAbove bytes.
// With a packer, the body is gzipped through it.
HttpRequest buildRequest(const Config& config, const Batch& batch, Gzip* packer = nullptr);

// Delivered: 2xx, the records are gone (those the receiver rejected counted as such).
// Retry: 429, 502, 503, 504 or no answer; the records wait for the backoff.
// Split: 413; the batch is halved, and a single record dropped.
// Paused: 401, 403, 404, 407 or a redirect (3xx, never followed). The answer is about the
// endpoint or its credentials, not the records: they are kept and uploads pause.
// Refused: any other answer (400 among them); the records are dropped.
struct Outcome {
    enum Kind { Delivered, Retry, Split, Paused, Refused } kind = Refused;
    qint64 rejected = 0;      // Delivered: the records the receiver turned down
    qint64 retryAfterMs = -1; // Retry: what the receiver asked for, -1 when it did not
    QString message;          // what the receiver or the network said, on one line
    QString advice;           // Paused: the likely fix
};
// The answer is read as protobuf when its Content-Type says so, or says nothing and the
// request was protobuf; as JSON (or text) otherwise.
Outcome judge(const HttpResponse& response, qint64 nowMs, Protocol sent);

constexpr qint64 shortestBackoffMs = 5000;
constexpr qint64 longestBackoffMs = 600000;
constexpr qint64 maxRetryAfterMs = longestBackoffMs;

// Retry-After as delta-seconds or an HTTP date, held to maxRetryAfterMs; -1 when absent or
// unreadable.
qint64 retryAfterMs(const QByteArray& value, qint64 nowMs);
// The wait before retry `attempt` (0 first): 5 s doubling up to 10 min, plus up to a quarter
// more by `jitter` in [0, 1), still within 10 min.
qint64 backoffMs(int attempt, double jitter);
// The wait before a retry: the receiver's Retry-After (`retryAfter`, -1 when it gave none) but
// never less than the shortest backoff, plus up to a quarter more by `jitter`, so that a fleet
// told the same spreads out; without one, the backoff.
qint64 retryWaitMs(qint64 retryAfter, int attempt, double jitter);

} // namespace ZEM::Forwarder
