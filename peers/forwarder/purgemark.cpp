#include "peers/forwarder/purgemark.h"

#include <QtCore/QDir>

#include <functional>
#include <utility>

#include "peers/forwarder/store.h"
#include "peers/forwarder/engine.h"

namespace ZEM::Forwarder {

namespace {

// The store's meta key that keeps the mark last seen from each place that sets one.
constexpr MetaKey seenFrom[] = {MetaKey::PurgeMarkMachinePolicy, MetaKey::PurgeMarkUserPolicy,
                                MetaKey::PurgeMarkMachine};

} // namespace

QMap<QString, QString> purgeMarks(const ConfigSource& source)
{
    // Each place counts on its own, so the levels are read one by one rather than picked.
    const std::pair<MetaKey, const std::function<QString(const QString&)>*> places[] = {
        {MetaKey::PurgeMarkMachinePolicy, &source.machinePolicy},
        {MetaKey::PurgeMarkUserPolicy, &source.userPolicy},
        {MetaKey::PurgeMarkMachine, &source.machine}};
    QMap<QString, QString> marks;
    for (const auto& [place, read] : places) {
        // A REG_DWORD serves as well as a text.
        const QString mark = *read ? (*read)(purgeMarkName()).trimmed() : QString();
        if (!mark.isEmpty())
            marks.insert(metaKeyName(place), mark);
    }
    return marks;
}

QMap<QString, QString> purgeMarks()
{
    return purgeMarks(systemConfigSource());
}

bool purgeOnNewMark(Store& store, const QMap<QString, QString>& marks, Consent consent)
{
    if (marks.isEmpty())
        return false;
    QMap<MetaKey, QString> seen;
    for (const MetaKey place : seenFrom) {
        const auto mark = marks.find(metaKeyName(place));
        if (mark != marks.end())
            seen.insert(place, mark.value());
    }
    bool purged = false;
    if (!store.purgeUnlessSeen(seen, consent, &purged))
        qCWarning(forwarderLog).noquote()
            << QStringLiteral("cannot purge the store %1 for a new purge mark: %2")
                   .arg(QDir::toNativeSeparators(store.path()), store.lastError());
    else if (purged)
        qCInfo(forwarderLog).noquote()
            << QStringLiteral("purged the store %1: the machine's purge mark is new to it")
                   .arg(QDir::toNativeSeparators(store.path()));
    return purged;
}

} // namespace ZEM::Forwarder
