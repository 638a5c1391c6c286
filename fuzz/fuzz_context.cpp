// The context-file reader over any text: it takes the objects Qt's JSON reader takes whose
// members are strings and numbers, unless a key stands twice; strings are answered as they are, numbers with
// text that reads back as the same value, integers as integers (an integer literal as its
// own digits).
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>

#include <cmath>
#include <cstdio>

#include "fuzz/support/fuzzinput.h"
#include "tools/zemctl/context.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (zemfuzz::mayNestTooDeep(data, size))
        return 0;
    const QByteArray json(reinterpret_cast<const char*>(data), int(size));
    QHash<QString, QString> answers;
    QString problem;
    const bool taken = ZEM::Zemctl::parseContext(json, answers, problem);

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    const QJsonObject object = document.object();
    bool flat = error.error == QJsonParseError::NoError && document.isObject();
    for (auto it = object.begin(); flat && it != object.end(); ++it)
        flat = it->isString() || it->isDouble();
    if (!taken) {
        FUZZ_CHECK(!problem.isEmpty(), "a refusal says why");
        FUZZ_CHECK(!flat || problem.contains(QLatin1String("more than once")),
                   "a flat object is refused only for a repeated key");
        return 0;
    }
    FUZZ_CHECK(flat, "only a flat object is taken");
    FUZZ_CHECK(answers.size() == object.size(), "one answer per member");
    static const QRegularExpression integer(QStringLiteral("^-?[0-9]+$"));
    for (auto it = object.begin(); it != object.end(); ++it) {
        FUZZ_CHECK(answers.contains(it.key()), "every member answers");
        const QString answer = answers.value(it.key());
        if (it->isString()) {
            FUZZ_CHECK(answer == it->toString(), "a string answers as it is");
            continue;
        }
        const double value = it->toDouble();
        bool ok = false;
        const double back = answer.toDouble(&ok);
        if (!ok || back != value)
            std::fprintf(stderr, "\"%s\": %.17g answered \"%s\"\n", qPrintable(it.key()), value,
                         qPrintable(answer));
        FUZZ_CHECK(ok && (back == value || (std::isnan(back) && std::isnan(value))), "a number reads back");
        if (std::trunc(value) == value && std::fabs(value) < 9007199254740992.0)
            FUZZ_CHECK(integer.match(answer).hasMatch(), "an integral number answers as an integer");
    }
    return 0;
}
