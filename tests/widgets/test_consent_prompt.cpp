// The consent prompt under the offscreen platform: its texts and buttons in English and in
// Chinese, the answer it relays, and a consent a policy fixes.
#include <QtCore/QLocale>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>

#include <ZEMConsentPrompt.h>

#include "platform/com.h"
#include "tests/support/harness.h"

#ifdef _WIN32
#  include <QtCore/QSettings>
#else
#  include "emulation/registry.h"
#endif

namespace {

// A host's IZEM that notes the relays it is given.
class RelayRecorder final : public IZEM {
public:
    // The calls with empty bodies are accepted and dropped; only relayA leaves a trace that a test
    // can see.
    void registerModule(const QString&) override {}
    void setValueProvider(IZEMValueProvider*) override {}
    void initialize(const QString&, const QString&) override {}
    void shutdown() override {}
    // Joins the pair into one name=value string, so that a test compares content, number and order
    // of the relays in one step. The text is converted during the call, and no BSTR is kept
    // afterwards.
    void relayA(BSTR name, BSTR value) override
    {
        relays << ZEM::fromBstr(name) + '=' + ZEM::fromBstr(value);
    }
    void relayB(LONG, BSTR) override {}
    void logActionByCode(int, const QString&) override {}
    void logAction(const QString&, QJsonObject&, int) override {}
    void sendRaw(const QString&, const QString&) override {}

    // Grows until a test clears it; tests that loop over cases clear it before each one.
    QStringList relays;
};

// On Windows this writes the real registry, so a key under HKEY_LOCAL_MACHINE needs an account
// that may write there. Elsewhere the value goes to the emulated registry.
void setRegistryValue(const char* key, const QString& name, const QString& value)
{
#ifdef _WIN32
    QSettings(QLatin1String(key), QSettings::NativeFormat).setValue(name, value);
#else
    ZEM::Emulation::writeRegistryValue(QLatin1String(key), name, value);
#endif
}

// Finds a child at any depth by its object name, trying the three kinds of widget that carry text.
// A missing widget gives a marker such as "(no pending)", so a comparison fails with a readable
// message instead of following a null pointer.
QString text(const QWidget& prompt, const char* name)
{
    if (const auto* label = prompt.findChild<QLabel*>(QLatin1String(name)))
        return label->text();
    if (const auto* button = prompt.findChild<QPushButton*>(QLatin1String(name)))
        return button->text();
    if (const auto* edit = prompt.findChild<QPlainTextEdit*>(QLatin1String(name)))
        return edit->toPlainText();
    return QStringLiteral("(no %1)").arg(QLatin1String(name));
}

// The common starting point: a question still open, with at least one entry in each list of held
// back values. It returns a fresh value each time, so a test can change its own copy.
ZEMConsent::Facts facts()
{
    ZEMConsent::Facts made;
    made.endpointHost = QStringLiteral("otel.example.org");
    made.dropKeys = QStringList{QStringLiteral("prjname"), QStringLiteral("projectid")};
    made.hashKeys = QStringList{QStringLiteral("dognum")};
    made.dropResource = QStringList{QStringLiteral("host.name")};
    made.consent = QStringLiteral("pending");
    return made;
}

} // namespace

// Holds one application for the whole suite and a new recorder for each test. Prompts are locals
// of the test bodies, so they are gone before the recorder they point to.
class ConsentPrompt : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Must come before the QApplication is constructed, since Qt chooses its platform plugin
        // there; offscreen needs no display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps references to argc and argv for as long as it lives, so these must be
        // static and not locals that end with this function.
        static int argc = 1;
        static char name[] = "test_consent_prompt";
        static char* argv[] = {name, nullptr};
        application = new QApplication(argc, argv);
    }
    // An installed translation holds for the whole process. Two tests end in Chinese, and the test
    // of the answers expects English without loading anything, so each test puts English back.
    void TearDown() override { ZEMConsent::loadTranslation(QLocale(QLocale::English)); }

    static QApplication* application;
    RelayRecorder zem;
};
QApplication* ConsentPrompt::application = nullptr;

TEST_F(ConsentPrompt, SaysWhatIsRecordedWhereItGoesAndWhatIsHeldBackInEachLanguage)
{
    struct Language {
        QLocale locale;
        QString heading, destination, heldBack, pending, allow, deny, details;
    };
    // Both rows are built from the same facts(): the sentences change with the language, while the
    // host and the key names must come through untouched.
    const Language languages[] = {
        {QLocale(QLocale::English, QLocale::UnitedStates),
         QStringLiteral("May Estimator send records of how you use it?"),
         QStringLiteral("The records go to otel.example.org."),
         QStringLiteral(
             "Your organisation holds back these values: removed before they are stored: prjname, "
             "projectid; sent only as a code that cannot be read back: dognum; system details never "
             "sent: host.name."),
         QStringLiteral("What is recorded before you answer is kept: if you allow, it is sent too."),
         QStringLiteral("Allow"), QStringLiteral("Don't allow"), QStringLiteral("Details")},
        {QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("是否允许 Estimator 发送您的使用记录？"),
         QStringLiteral("记录发送到 otel.example.org。"),
         QStringLiteral("您的组织保留以下值：保存前删除：prjname, projectid; 仅以无法还原的代码发送：dognum; "
                        "从不发送的系统信息：host.name。"),
         QStringLiteral("回答之前记录的内容会保留：如果您允许，这些内容也会发送。"), QStringLiteral("允许"),
         QStringLiteral("不允许"), QStringLiteral("详细信息")},
    };
    for (const Language& language : languages) {
        SCOPED_TRACE(language.locale.name().toStdString());
        // Loaded before the prompt is constructed, so that it is built with this language in
        // force.
        ZEMConsent::loadTranslation(language.locale);
        ZEMConsent::Prompt prompt(&zem, QStringLiteral("Estimator"), facts());
        // A child widget counts as visible only when its window is shown, so without this the
        // check after the click on Details could not succeed.
        prompt.show();
        EXPECT_EQ(text(prompt, "heading"), language.heading);
        EXPECT_EQ(text(prompt, "destination"), language.destination);
        EXPECT_EQ(text(prompt, "heldBack"), language.heldBack);
        EXPECT_EQ(text(prompt, "allow"), language.allow);
        EXPECT_EQ(text(prompt, "deny"), language.deny);
        EXPECT_EQ(text(prompt, "detailsButton"), language.details);
        // Tests only that the summary exists, by looking for the marker text() returns for a
        // missing widget; its wording is left free.
        EXPECT_FALSE(text(prompt, "summary").contains(QLatin1String("(no ")));
        EXPECT_EQ(text(prompt, "pending"), language.pending);
        // The close button belongs to the read-only form, which an open question must not show.
        EXPECT_EQ(prompt.findChild<QPushButton*>(QStringLiteral("close")), nullptr);

        // Details: the example record as zemctl forwarder show prints it, as the lists leave it.
        auto* details = prompt.findChild<QWidget*>(QStringLiteral("details"));
        // Stops the test here if the widget is missing, before the pointer is used.
        ASSERT_TRUE(details);
        EXPECT_FALSE(details->isVisible());
        // click() runs the connected slots before it returns, so the new state can be checked
        // without an event loop.
        prompt.findChild<QPushButton*>(QStringLiteral("detailsButton"))->click();
        EXPECT_TRUE(details->isVisible());
        const QString example = text(prompt, "example");
        // The record's own words are not translated: the same Chinese line is expected under the
        // English prompt.
        EXPECT_TRUE(example.contains(QStringLiteral("  粘贴 / 剪切板 (1010)\n"))) << example.toStdString();
        EXPECT_TRUE(example.contains(QStringLiteral("  trigger:    ui\n")));
        // A hashed key keeps its name and loses its value, while a dropped key, checked below,
        // must not appear even by name.
        EXPECT_TRUE(example.contains(QStringLiteral("  dognum:     (hashed)\n")));
        EXPECT_FALSE(example.contains(QStringLiteral("prjname")));
        EXPECT_FALSE(example.contains(QStringLiteral("projectid")));
    }
}

TEST_F(ConsentPrompt, AllowAndDontAllowRelayTheAnswer)
{
    const struct {
        const char* button;
        const char* relay;
        int result;
    } cases[] = {{"allow", "zem.consent=granted", QDialog::Accepted},
                 {"deny", "zem.consent=revoked", QDialog::Rejected}};
    // Each answer gets a prompt of its own, because a click ends the dialog and sets its result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        zem.relays.clear();
        ZEMConsent::Prompt prompt(&zem, QStringLiteral("Estimator"), facts());
        prompt.show();
        prompt.findChild<QPushButton*>(QLatin1String(c.button))->click();
        // Comparing the whole list also proves that one click sends exactly one relay.
        EXPECT_EQ(zem.relays, QStringList{QString::fromLatin1(c.relay)});
        EXPECT_EQ(prompt.result(), c.result);
    }
    // With PendingRecords=drop an answer covers only what follows it, and the prompt says so.
    ZEMConsent::Facts dropped = facts();
    dropped.pendingKept = false;
    // Never shown: the label's text can be read from a hidden dialog.
    const ZEMConsent::Prompt prompt(&zem, QStringLiteral("Estimator"), dropped);
    EXPECT_EQ(text(prompt, "pending"),
              QStringLiteral("Nothing is kept before you answer: if you allow, only what follows is sent."));
}

TEST_F(ConsentPrompt, AConsentAPolicyFixesIsShownReadOnly)
{
    struct Case {
        const char* policy;
        QLocale locale;
        QString said, close;
    };
    // One row for each consent a policy can fix, each in another language, so both sentences and
    // both translations of the close button are covered.
    const Case cases[] = {
        {"granted", QLocale(QLocale::English),
         QStringLiteral(
             "Your organisation has decided that these records are sent. You cannot change it here."),
         QStringLiteral("Close")},
        {"revoked", QLocale(QLocale::Chinese, QLocale::China),
         QStringLiteral("您的组织已决定不发送任何记录。此处无法更改。"), QStringLiteral("关闭")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        ZEMConsent::loadTranslation(c.locale);
        // The consent stays pending in these facts; the policy alone has to close the question.
        ZEMConsent::Facts fixed = facts();
        fixed.policy = QString::fromLatin1(c.policy);
        EXPECT_FALSE(ZEMConsent::questionOpen(fixed));
        zem.relays.clear();
        ZEMConsent::Prompt prompt(&zem, QStringLiteral("Estimator"), fixed);
        prompt.show();
        EXPECT_EQ(text(prompt, "policy"), c.said);
        EXPECT_EQ(prompt.findChild<QLabel*>(QStringLiteral("pending")), nullptr);
        EXPECT_EQ(text(prompt, "close"), c.close);
        EXPECT_EQ(prompt.findChild<QPushButton*>(QStringLiteral("allow")), nullptr);
        EXPECT_EQ(prompt.findChild<QPushButton*>(QStringLiteral("deny")), nullptr);
        prompt.findChild<QPushButton*>(QStringLiteral("close"))->click();
        // Closing is no answer, so nothing may be relayed, neither a grant nor a revoke.
        EXPECT_TRUE(zem.relays.isEmpty());
    }
}

TEST_F(ConsentPrompt, LearnsItsFactsFromTheForwardersSettingsAndPolicy)
{
    zemtest::Sandbox sandbox;
    // A folder in the new sandbox, so that the pending consent expected below does not depend on
    // what an earlier run left behind.
    qputenv("ZEM_FORWARDER_DATA", QFile::encodeName(sandbox.path() + QStringLiteral("/forwarder")));
    // The address has a scheme and a port; the facts are expected to keep just the host.
    qputenv("OTEL_EXPORTER_OTLP_ENDPOINT", "https://otel.example.org:4318");
    const char* const machine = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Varnel\\ZEM\\Forwarder";
    // One comma separated string in the registry, which must come back as a list of two keys.
    setRegistryValue(machine, QStringLiteral("DropKeys"), QStringLiteral("prjname,projectid"));
    setRegistryValue(machine, QStringLiteral("HashKeys"), QStringLiteral("dognum"));
    ZEMConsent::Facts read = ZEMConsent::readFacts();
    EXPECT_EQ(read.endpointHost, QStringLiteral("otel.example.org"));
    EXPECT_EQ(read.dropKeys, (QStringList{QStringLiteral("prjname"), QStringLiteral("projectid")}));
    EXPECT_EQ(read.hashKeys, QStringList{QStringLiteral("dognum")});
    EXPECT_EQ(read.consent, QStringLiteral("pending"));
    EXPECT_TRUE(ZEMConsent::questionOpen(read));

    // Written after the first read, so the second readFacts() passes only if it looks at the
    // registry again.
    setRegistryValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Varnel\\ZEM\\Forwarder",
                     QStringLiteral("Consent"), QStringLiteral("revoked"));
    read = ZEMConsent::readFacts();
    EXPECT_EQ(read.policy, QStringLiteral("revoked"));
    EXPECT_FALSE(ZEMConsent::questionOpen(read));
    // Environment variables belong to the process and would otherwise reach the tests that run
    // after this one.
    qunsetenv("ZEM_FORWARDER_DATA");
    qunsetenv("OTEL_EXPORTER_OTLP_ENDPOINT");
#ifdef _WIN32
    // The real registry outlives the process, so the values written under both keys are removed on
    // Windows.
    QSettings(QLatin1String(machine), QSettings::NativeFormat).clear();
    QSettings(QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Varnel\\ZEM\\Forwarder"),
              QSettings::NativeFormat)
        .clear();
#endif
}
