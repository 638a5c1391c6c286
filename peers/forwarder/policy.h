// What a policy fixes beyond a value in force: the consent of every store in its scope,
// existing ones too. It is read again at each upload cycle, so that a running host follows a
// policy that arrives while it runs.
#pragma once

#include <QtCore/QString>

#include "peers/forwarder/config.h"

namespace ZEM::Forwarder {

class Store;

struct ConsentPolicy {
    Consent state = Consent::Pending;
    QString origin; // "machine policy Consent" or "user policy Consent"; empty when none fixes it

    bool fixes() const { return !origin.isEmpty(); }
};

// The Consent policy of the machine, else of the user; a value that is not a consent fixes
// nothing (readConfig names it).
ConsentPolicy readConsentPolicy(const ConfigSource& source);
ConsentPolicy systemConsentPolicy();

// Puts the store in the state the policy fixes when it is in another (a revoke purges it);
// `*consent` is the store's state after. True when the store was changed.
bool keepConsentPolicy(Store& store, const ConsentPolicy& policy, Consent* consent);

} // namespace ZEM::Forwarder
