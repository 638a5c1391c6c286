/*
 * Builds the consent dialog and the facts it shows. readFacts takes one snapshot from the
 * forwarder's configuration, this user's store and the policy registry keys; questionOpen and
 * Prompt then work from that snapshot alone, so later changes do not reach an open dialog. A
 * policy turns the question into a notice with only a Close button. Otherwise the two answer
 * buttons lead to answer, which relays the choice through the host's IZEM and closes the dialog.
 * Texts are fetched while the Prompt is constructed, so loadTranslation has to run before that.
 */
#include "ZEMConsentPrompt.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTranslator>
#include <QtCore/QUrl>
#include <QtCore/QVariant>
#include <QtGui/QFontDatabase>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <IZEM.h>

#include "peers/forwarder/config.h"
#include "peers/forwarder/settings.h"
#include "peers/forwarder/store.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "records/recordview.h"

namespace ZEMConsent {

namespace {

// Where an organisation fixes consent by policy, the machine's over the user's.
const char* const policyKeys[] = {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Policies\\Varnel\\ZEM\\Forwarder",
                                  "HKEY_CURRENT_USER\\Software\\Policies\\Varnel\\ZEM\\Forwarder"};

// The first key holding a recognised value wins, so the machine's decision hides the user's. Case
// and surrounding blanks do not matter: " Granted " counts as "granted". A missing or unknown
// value moves on to the next key, and an empty result means that no policy fixes consent.
QString policyConsent()
{
    for (const char* key : policyKeys) {
        const QString value = ZEM::readRegistryValue(QLatin1String(key), QStringLiteral("Consent"))
                                  .toString()
                                  .trimmed()
                                  .toLower();
        if (value == QLatin1String("granted") || value == QLatin1String("revoked"))
            return value;
    }
    return QString();
}

// Returned by reference so that loadTranslation can replace the pointer itself. Null means that no
// translator is installed and the English source texts show.
QTranslator*& installed()
{
    static QTranslator* translator = nullptr;
    return translator;
}

} // namespace

Facts readFacts()
{
    using namespace ZEM::Forwarder;
    const Config config = readConfig(systemConfigSource());
    Facts facts;
    // Only the host is kept. An empty URL, or one without a host part, gives an empty string,
    // which the prompt reports as no destination.
    facts.endpointHost = QUrl(config.logsUrl).host();
    facts.dropKeys = config.dropKeys;
    facts.hashKeys = config.hashKeys;
    facts.dropResource = config.dropResource;
    facts.pendingKept = !config.dropPending;
    // The configured initial consent stands in when the store does not open.
    Consent consent = config.initialConsent;
    QString error;
    if (const std::unique_ptr<Store> store = Store::open(storeFolder(), config.initialConsent, false, &error))
        store->consent(&consent);
    facts.consent = consentText(consent);
    // Kept apart from the user's own consent, which may still be "pending" under a policy;
    // questionOpen therefore tests both.
    facts.policy = policyConsent();
    return facts;
}

bool questionOpen(const Facts& facts)
{
    return facts.policy.isEmpty() && facts.consent == QLatin1String("pending");
}

void loadTranslation(const QLocale& locale)
{
    QTranslator*& translator = installed();
    // The old translator goes first, so that at most one from here is installed and a change to
    // English leaves none.
    if (translator) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
        translator = nullptr;
    }
    auto* loaded = new QTranslator;
    // The source texts are English already, so no file is looked up for it. For other languages a
    // failed load ends in the else branch, and English shows as well.
    if (locale.language() != QLocale::English &&
        loaded->load(locale, QStringLiteral("zemconsent"), QStringLiteral("_"),
                     QStringLiteral(":/zemconsent"))) {
        QCoreApplication::installTranslator(loaded);
        translator = loaded;
    } else {
        delete loaded;
    }
}

// The prompt neither adds a reference to zem nor releases it, so a non-null pointer must stay
// valid until the user has answered. The details widget belongs to its Qt parent.
struct Prompt::Parts {
    IZEM* zem = nullptr;
    QWidget* details = nullptr;
};

Prompt::Prompt(IZEM* zem, const QString& application, const Facts& facts, QWidget* parent)
    : QDialog(parent), parts(std::make_unique<Parts>())
{
    parts->zem = zem;
    setObjectName(QStringLiteral("zemConsentPrompt"));
    setWindowTitle(tr("Usage records"));
    auto* layout = new QVBoxLayout(this);
    // Plain text keeps markup characters in a host or key name from being interpreted. Adding a
    // label to detailsLayout moves it from the dialog to the details widget, so it hides and shows
    // with that widget.
    const auto label = [&](const char* name, const QString& text, QLayout* into) {
        auto* made = new QLabel(text, this);
        made->setObjectName(QLatin1String(name));
        made->setWordWrap(true);
        made->setTextFormat(Qt::PlainText);
        into->addWidget(made);
        return made;
    };
    label("heading", tr("May %1 send records of how you use it?").arg(application), layout)
        ->setStyleSheet(QStringLiteral("font-weight: bold"));
    label("summary",
          tr("While you work, %1 records which of its functions you use: one short record for each "
             "action, with the action's name, the module, the time and the values that Details shows.")
              .arg(application),
          layout);
    label("destination",
          facts.endpointHost.isEmpty() ? tr("The records go nowhere yet: no destination is configured.")
                                       : tr("The records go to %1.").arg(facts.endpointHost),
          layout);
    // One phrase for each list that is not empty. With drop keys a and b and hash key c, the label
    // lists "removed before they are stored: a, b" and, after a semicolon, "sent only as a code
    // that cannot be read back: c".
    QStringList held;
    if (!facts.dropKeys.isEmpty())
        held << tr("removed before they are stored: %1").arg(facts.dropKeys.join(QStringLiteral(", ")));
    if (!facts.hashKeys.isEmpty())
        held << tr("sent only as a code that cannot be read back: %1")
                    .arg(facts.hashKeys.join(QStringLiteral(", ")));
    if (!facts.dropResource.isEmpty())
        held << tr("system details never sent: %1").arg(facts.dropResource.join(QStringLiteral(", ")));
    label("heldBack",
          held.isEmpty()
              ? tr("Your organisation holds nothing back.")
              : tr("Your organisation holds back these values: %1.").arg(held.join(QStringLiteral("; "))),
          layout);

    if (facts.policy.isEmpty())
        label("pending",
              facts.pendingKept
                  ? tr("What is recorded before you answer is kept: if you allow, it is sent too.")
                  : tr("Nothing is kept before you answer: if you allow, only what follows is sent."),
              layout);
    else
        label(
            "policy",
            facts.policy == QLatin1String("granted")
                ? tr("Your organisation has decided that these records are sent. You cannot change it here.")
                : tr("Your organisation has decided that no records are sent. You cannot change it here."),
            layout);

    // Details: the example record as zemctl forwarder show prints it, and how to look later.
    parts->details = new QWidget(this);
    parts->details->setObjectName(QStringLiteral("details"));
    auto* detailsLayout = new QVBoxLayout(parts->details);
    detailsLayout->setContentsMargins(0, 0, 0, 0);
    label("exampleTitle", tr("An example record:"), detailsLayout);
    // The example is made with this user's drop and hash lists, not with empty ones.
    const QStringList lines = ZEM::recordLines(ZEM::exampleRecord(1010, facts.dropKeys, facts.hashKeys));
    QLabel* example = label("example", lines.join(QLatin1Char('\n')), detailsLayout);
    // Undoes the wrapping that the label helper sets, so each line of the record stays on one
    // line.
    example->setWordWrap(false);
    example->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // QFontInfo tells about the font actually matched, which may differ from the one requested.
    if (!QFontInfo(fixed).fixedPitch()) {
        fixed.setFamily(QStringLiteral("monospace"));
        fixed.setStyleHint(QFont::Monospace);
    }
    example->setFont(fixed);
    example->setFrameShape(QFrame::StyledPanel);
    example->setMargin(6);
    label("howToSee",
          tr("\"zemctl forwarder show\" lists the records that wait, and \"zemctl forwarder show --sent\" "
             "those that were sent. \"zemctl forwarder consent grant\" or \"revoke\" changes your choice "
             "at any time."),
          detailsLayout);
    // Has to agree with the Details button, which starts unchecked: toggled fires only on a
    // change.
    parts->details->setVisible(false);
    layout->addWidget(parts->details);

    auto* buttons = new QHBoxLayout;
    const auto button = [&](const char* name, const QString& text) {
        auto* made = new QPushButton(text, this);
        made->setObjectName(QLatin1String(name));
        // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then
        // give an answer by accident.
        made->setAutoDefault(false);
        return made;
    };
    QPushButton* details = button("detailsButton", tr("Details"));
    details->setCheckable(true);
    connect(details, &QPushButton::toggled, parts->details, &QWidget::setVisible);
    buttons->addWidget(details);
    buttons->addStretch();
    // Close accepts without relaying anything, even when the policy is "revoked", so under a
    // policy an Accepted result does not mean consent.
    if (!facts.policy.isEmpty()) {
        // Decided by the organisation: shown, not asked.
        QPushButton* close = button("close", tr("Close"));
        connect(close, &QPushButton::clicked, this, &QDialog::accept);
        buttons->addWidget(close);
    } else {
        // Escape or the window's close button bypasses answer: the result is Rejected, as for
        // Don't allow, but nothing is relayed.
        QPushButton* deny = button("deny", tr("Don't allow"));
        QPushButton* allow = button("allow", tr("Allow"));
        connect(deny, &QPushButton::clicked, this, [this] { answer(false); });
        connect(allow, &QPushButton::clicked, this, [this] { answer(true); });
        buttons->addWidget(deny);
        buttons->addWidget(allow);
    }
    layout->addLayout(buttons);
    setMinimumWidth(520);
}

// Defined here because unique_ptr needs the complete Parts to delete it.
Prompt::~Prompt() = default;

void Prompt::answer(bool allow)
{
    // Without an IZEM the dialog still closes with the same result. The two strings are named
    // variables so that they outlive the relayA call, which comes before done reports the dialog
    // finished.
    if (parts->zem) {
        const ZEM::Bstr name(QStringLiteral("zem.consent"));
        const ZEM::Bstr value(allow ? QStringLiteral("granted") : QStringLiteral("revoked"));
        parts->zem->relayA(name.get(), value.get());
    }
    done(allow ? QDialog::Accepted : QDialog::Rejected);
}

} // namespace ZEMConsent
