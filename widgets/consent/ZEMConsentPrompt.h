// The consent prompt a host can show: what ZEM records, with one example record, where the
// records go and what the organisation's key lists hold back. It offers Allow, Don't allow
// and Details, and passes the answer to the forwarder through the host's IZEM
// (relayA("zem.consent", "granted" or "revoked")). When a policy fixes consent it shows the
// decision, read-only. A library of its own, on Qt Widgets; ZEM itself stays on Qt Core.
#pragma once

#include <QtCore/QLocale>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtWidgets/QDialog>

#include <memory>

#ifdef ZEM_CONSENT_BUILDING
#  define ZEM_CONSENT_EXPORT Q_DECL_EXPORT
#else
#  define ZEM_CONSENT_EXPORT Q_DECL_IMPORT
#endif

class IZEM;

namespace ZEMConsent {

// What the prompt tells, as the forwarder's settings and this user's store give it.
struct Facts {
    QString endpointHost;     // empty when no endpoint is configured
    QStringList dropKeys;     // DropKeys
    QStringList hashKeys;     // HashKeys
    QStringList dropResource; // DropResource
    QString consent;          // this user's: "pending", "granted" or "revoked"
    QString policy;           // "granted" or "revoked" when a policy fixes consent, else empty
    bool pendingKept = true;  // PendingRecords: what is recorded before an answer is kept (and
                              // sent on Allow), or dropped
};

ZEM_CONSENT_EXPORT Facts readFacts();

// True while nobody has decided: consent pending and no policy fixing it. A host shows the
// prompt on its first start while this holds.
ZEM_CONSENT_EXPORT bool questionOpen(const Facts& facts);

// Installs the prompt's texts for `locale` (English or Chinese; English for any other) in the
// application; again for another locale replaces them.
ZEM_CONSENT_EXPORT void loadTranslation(const QLocale& locale = QLocale());

class ZEM_CONSENT_EXPORT Prompt : public QDialog {
    Q_OBJECT
public:
    // `application` is the host's name as its user knows it.
    Prompt(IZEM* zem, const QString& application, const Facts& facts, QWidget* parent = nullptr);
    ~Prompt() override;

private:
    void answer(bool allow);
    struct Parts;
    std::unique_ptr<Parts> parts;
};

} // namespace ZEMConsent
