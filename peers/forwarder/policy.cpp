/*
 * Looks for a Consent policy at the machine level, then at the user level, and brings a store and
 * the caller's copy of its consent into line with the one found.
 */
#include "peers/forwarder/policy.h"

#include <utility>

#include "peers/forwarder/store.h"

namespace ZEM::Forwarder {

ConsentPolicy readConsentPolicy(const ConfigSource& source)
{
    for (const auto& [level, read] :
         {std::pair("machine policy", &source.machinePolicy), std::pair("user policy", &source.userPolicy)}) {
        ConsentPolicy policy;
        if (*read && parseConsent((*read)(QStringLiteral("Consent")), &policy.state)) {
            policy.origin = QStringLiteral("%1 Consent").arg(QLatin1String(level));
            return policy;
        }
    }
    return {};
}

ConsentPolicy systemConsentPolicy()
{
    return readConsentPolicy(systemConfigSource());
}

bool keepConsentPolicy(Store& store, const ConsentPolicy& policy, Consent* consent)
{
    if (!policy.fixes() || *consent == policy.state)
        return false;
    // The store is written first, so a failed write leaves `*consent` as it was and returns false.
    if (!store.setConsent(policy.state))
        return false;
    *consent = policy.state;
    return true;
}

} // namespace ZEM::Forwarder
