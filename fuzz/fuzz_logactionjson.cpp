// The action-log service's callback with any topic and text: one record dispatched per
// call, under the topic unchanged, holding every member of the text's object and an empty
// answer for each context key it lacks.
#include <QtCore/QJsonDocument>

#include "fuzz/support/fuzzhost.h"
#include "fuzz/support/fuzzinput.h"

namespace {

const char* const completedKeys[] = {"pcode", "dognum",     "projectid", "prjname", "sessionid",
                                     "gid",   "trigertime", "ver",       "ver2"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (zemfuzz::mayNestTooDeep(data, size))
        return 0;
    zemfuzz::Host& host = zemfuzz::host();
    zemfuzz::Input input(data, size);
    const QString topic = input.utf16(16);
    const bool wide = input.flag();
    const QByteArray rest = input.rest();
    // UTF-8 text reaches the parser as it stands; raw UTF-16 tries the conversion too.
    const QString json = wide ? QString(reinterpret_cast<const QChar*>(rest.constData()), rest.size() / 2)
                              : QString::fromUtf8(rest);

    host.copy.serviceEmit(topic, json);

    QJsonObject expected = QJsonDocument::fromJson(json.toUtf8()).object();
    for (const char* key : completedKeys) {
        if (!expected.contains(QLatin1String(key)))
            expected.insert(QLatin1String(key), QString());
    }
    const std::vector<CollectorCall> calls = host.takeCalls();
    FUZZ_CHECK(calls.size() == 1, "one call per action");
    FUZZ_CHECK(calls[0].method == "Log", "the action is logged");
    FUZZ_CHECK(calls[0].args.size() == 2 && calls[0].args[0] == topic, "the topic is unchanged");
    FUZZ_CHECK(calls[0].args[1] == QString::fromUtf8(QJsonDocument(expected).toJson(QJsonDocument::Indented)),
               "the payload is the object, completed");
    return 0;
}
