// zemctl's run-line parser over any line: a raw line gives back the line from its topic and
// payload; a code, a record, or both, written out again parse to the same; a bad line says
// why; blank lines and comments are skipped. Records compare by their JSON text: Qt writes
// an integer beyond 2^53 as the nearest double, so the objects themselves may differ.
#include <QtCore/QJsonDocument>

#include "fuzz/support/fuzzinput.h"
#include "tools/zemctl/runline.h"

using ZEM::Zemctl::parseRunLine;
using ZEM::Zemctl::RunLine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (zemfuzz::mayNestTooDeep(data, size))
        return 0;
    zemfuzz::Input input(data, size);
    const bool wide = input.flag();
    const QByteArray rest = input.rest();
    const QString line = wide ? QString(reinterpret_cast<const QChar*>(rest.constData()), rest.size() / 2)
                              : QString::fromUtf8(rest);
    const RunLine parsed = parseRunLine(line);
    const QString text = line.trimmed();
    const auto compact = [](const QJsonObject& record) {
        return QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact));
    };
    switch (parsed.kind) {
    case RunLine::Skip:
        FUZZ_CHECK(text.isEmpty() || text.startsWith(QLatin1Char('#')),
                   "only blank lines and comments are skipped");
        break;
    case RunLine::Bad:
        FUZZ_CHECK(!parsed.problem.isEmpty(), "a bad line says why");
        break;
    case RunLine::Raw: {
        FUZZ_CHECK(!parsed.topic.isEmpty() && !parsed.topic.contains(QLatin1Char(' ')),
                   "a raw topic is one word");
        const QString rebuilt = QStringLiteral("raw ") + parsed.topic +
                                (parsed.payload.isEmpty() ? QString() : QLatin1Char(' ') + parsed.payload);
        FUZZ_CHECK(line.endsWith(rebuilt) || line.endsWith(rebuilt + QLatin1Char(' ')),
                   "topic and payload are the line's own text");
        break;
    }
    case RunLine::Code: {
        const RunLine again = parseRunLine(QString::number(parsed.code));
        FUZZ_CHECK(again.kind == RunLine::Code && again.code == parsed.code, "a code reads back");
        break;
    }
    case RunLine::Record: {
        const RunLine again = parseRunLine(compact(parsed.record));
        FUZZ_CHECK(again.kind == RunLine::Record && compact(again.record) == compact(parsed.record),
                   "a record reads back");
        break;
    }
    case RunLine::CodeRecord: {
        const RunLine again =
            parseRunLine(QString::number(parsed.code) + QLatin1Char(' ') + compact(parsed.record));
        FUZZ_CHECK(again.kind == RunLine::CodeRecord && again.code == parsed.code &&
                       compact(again.record) == compact(parsed.record),
                   "a code and record read back");
        break;
    }
    }
    return 0;
}
