// Raw UTF-16 (NULs, lone surrogates, "%1") through sendRaw, registerModule and the relays:
// each call reaches the collector once, its strings whole and unchanged; the registration
// record is Qt's compact JSON of the name, and reads back as the name when the name is
// well-formed UTF-16 (lone surrogates cannot pass through UTF-8).
#include <QtCore/QJsonDocument>

#include "fuzz/support/fuzzhost.h"
#include "fuzz/support/fuzzinput.h"

namespace {

// "%1" and "%2" often, since the trace line substitutes into a form.
QString textFrom(zemfuzz::Input& input)
{
    QString text = input.utf16(24);
    // One text in four gets a marker at its middle, with its own characters on both sides; an
    // empty text becomes the marker alone.
    if (input.byte() % 4 == 0)
        text.insert(text.size() / 2, input.flag() ? QStringLiteral("%1") : QStringLiteral("%2"));
    return text;
}

bool wellFormed(const QString& text)
{
    // A high surrogate followed by a low one is stepped over as a pair; any other surrogate fails.
    // So D83D DE00 passes, while D83D before a letter, or at the very end, does not.
    for (int i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        else if (text[i].isSurrogate())
            return false;
    }
    return true;
}

void expectOneCall(const char* method, const QStringList& args, const std::vector<bool>& nulls)
{
    // Taking the calls also clears them for the next operation, so each operation in the loop must
    // be checked before another starts.
    const std::vector<CollectorCall> calls = zemfuzz::host().takeCalls();
    FUZZ_CHECK(calls.size() == 1, "one collector call per operation");
    FUZZ_CHECK(calls[0].method == method, "the operation reaches its own method");
    FUZZ_CHECK(calls[0].args == args, "the strings arrive whole and unchanged");
    // QString's == treats null and empty as equal, so the comparison of args cannot tell them
    // apart and the null marks are compared separately. An empty list skips this check.
    if (!nulls.empty())
        FUZZ_CHECK(calls[0].nulls == nulls, "null strings stay null");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    IZEM* zem = zemfuzz::host().zem;
    zemfuzz::Input input(data, size);
    while (!input.empty()) {
        switch (input.byte() % 4) {
        case 0: {
            // The topic is drawn before the payload, as declarators are evaluated in order.
            const QString topic = textFrom(input), payload = textFrom(input);
            zem->sendRaw(topic, payload);
            expectOneCall("Log", {topic, payload}, {});
            break;
        }
        case 1: {
            const QString name = textFrom(input);
            zem->registerModule(name);
            const QJsonObject record{{QStringLiteral("module_name"), name},
                                     {QStringLiteral("module_version"), QStringLiteral("1.0.0.0")},
                                     {QStringLiteral("product_identifier"), name},
                                     {QStringLiteral("product_key"), QStringLiteral("QAF")}};
            // Built through the same UTF-8 conversion that replaces lone surrogates, so this
            // comparison holds for ill-formed names too; only the read-back below needs a
            // well-formed one.
            const QString payload = QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact));
            expectOneCall("Register", {payload}, {});
            // Qt's JSON reader drops a U+FEFF that starts a string; the text sent holds it.
            if (wellFormed(name) && !name.startsWith(QChar(0xFEFF))) {
                const QJsonObject back = QJsonDocument::fromJson(payload.toUtf8()).object();
                FUZZ_CHECK(back.value(QStringLiteral("module_name")).toString() == name,
                           "the module name reads back");
            }
            break;
        }
        case 2: {
            // Each pointer is null one time in eight, independently of the other. The texts are
            // drawn either way, so a null does not shift how the following input is read.
            const bool nullName = input.byte() % 8 == 0, nullValue = input.byte() % 8 == 0;
            const QString name = textFrom(input), value = textFrom(input);
            BSTR nameBstr = nullName ? nullptr : zemtest::allocBstr(name);
            BSTR valueBstr = nullValue ? nullptr : zemtest::allocBstr(value);
            zem->relayA(nameBstr, valueBstr);
            expectOneCall("RelayA", {nullName ? QString() : name, nullValue ? QString() : value},
                          {nullName, nullValue});
            // The length comes from SysStringLen and not from a terminator, so text after an
            // embedded NUL is compared as well. This has to run before the strings are freed.
            FUZZ_CHECK(nullName || QString(reinterpret_cast<const QChar*>(nameBstr),
                                           int(SysStringLen(nameBstr))) == name,
                       "the caller's string is left as it was");
            // The strings still belong to the caller after the relay, so they are freed here;
            // SysFreeString accepts null.
            SysFreeString(nameBstr);
            SysFreeString(valueBstr);
            break;
        }
        default: {
            // The conversion to a signed LONG brings in negative kinds: FFFFFFFF becomes -1 and is
            // expected as the text "-1".
            const LONG kind = LONG(input.u32());
            const bool nullData = input.byte() % 8 == 0;
            const QString text = textFrom(input);
            BSTR dataBstr = nullData ? nullptr : zemtest::allocBstr(text);
            zem->relayB(kind, dataBstr);
            const std::vector<CollectorCall> calls = zemfuzz::host().takeCalls();
            FUZZ_CHECK(calls.size() == 1 && calls[0].method == "RelayB", "one RelayB per relay");
            // Null data is matched against a null QString with ==, which an empty string would
            // satisfy too; unlike for RelayA, the null marks are not compared.
            FUZZ_CHECK(calls[0].args.size() == 2 && calls[0].args[0] == QString::number(kind) &&
                           calls[0].args[1] == (nullData ? QString() : text),
                       "the kind and data arrive unchanged");
            SysFreeString(dataBstr);
            break;
        }
        }
    }
    return 0;
}
