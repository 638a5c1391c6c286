// What an organisation holds back from the records: payload keys dropped or hashed before a
// record is stored, and resource attributes left out of every request.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QStringView>

#include <vector>

#include "peers/forwarder/record.h"

namespace ZEM::Forwarder {

struct KeyLists {
    QStringList dropKeys; // payload keys removed
    QStringList hashKeys; // payload keys whose values become a keyed SHA-256 of the value
    bool empty() const { return dropKeys.isEmpty() && hashKeys.isEmpty(); }
};

// One member of a payload's top-level object: its key as read, the text of its value, and the
// text from its key to its value's end, as they stand in the payload.
struct PayloadMember {
    QString key;
    QStringView value;
    QStringView whole;
};

// The members of a payload that is one JSON object, in the text's order (repeats kept); false
// when the payload is anything else (plain text has no keys).
bool payloadMembers(QStringView payload, std::vector<PayloadMember>* members);

// The value of a member as text: a string's characters, any other value as written.
QString memberText(QStringView value);

// A new random salt for HashKeys, one per store (kept in its meta table as "hash_salt").
QString newHashSalt();

// The replacement of a hashed value: HMAC-SHA-256 of its text keyed by the salt, in hex.
QString hashedValue(const QString& salt, const QString& text);

// The payload with the listed keys dropped or hashed; the same text when none is present or
// it is not a JSON object. Each repeat of a key is treated alike.
QString applyKeyLists(const QString& payload, const KeyLists& lists, const QString& salt);

// Applies the lists to the records that carry a payload (Log and Register), in place. With no
// salt the hashed keys are dropped.
void applyKeyLists(std::vector<Record>& records, const KeyLists& lists, const QString& salt);

} // namespace ZEM::Forwarder
