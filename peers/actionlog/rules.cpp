/*
 * Reads a JSON rule file into a RuleSet, matches reported actions against it and writes the record
 * of the chosen rule. readRuleFile bounds what is read and hands it to parseRules, where a fault
 * in one field is thrown and turns the whole file down. Parsing brings shortcuts, event sets and
 * templates into the form that Rule::matches and the writers expect, so those do not check again.
 * RuleSet::match then picks a rule, and its record is written either by walking the JSON object or
 * from the pieces that recordPieces prepared, with a Lookup supplying the placeholder values.
 */
#include "peers/actionlog/rules.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QLocale>

#include <vector>

#include "formats/jsontext.h"

namespace ZEM::ActionLog {

namespace {

// Where `needle` first occurs in `text` from `from` on, or -1: Knuth-Morris-Pratt, so each
// unit of the text is looked at a bounded number of times.
qsizetype findLiteral(QStringView text, qsizetype from, QStringView needle, std::vector<qsizetype>& border)
{
    // The needle must not be empty, since the search reads needle[0] at once; wildcardMatch skips
    // empty runs. `border` is the caller's buffer, refilled here, so that several runs can share
    // one allocation.
    const qsizetype m = needle.size();
    border.assign(size_t(m) + 1, 0);
    border[0] = -1;
    // border[i] is the length of the longest proper prefix of the first i units that also ends
    // them, and -1 at 0 means "move on to the next unit". For "aab" the table becomes -1, 0, 1, 0.
    for (qsizetype i = 1, k = -1; i <= m; ++i) {
        while (k >= 0 && needle[k] != needle[i - 1])
            k = border[size_t(k)];
        border[size_t(i)] = ++k;
    }
    // k is how many units of the needle match just before t. On a mismatch only k falls back and t
    // never does; returning as soon as k reaches m keeps needle[k] in range.
    for (qsizetype t = from, k = 0; t < text.size(); ++t) {
        while (k >= 0 && needle[k] != text[t])
            k = border[size_t(k)];
        if (++k == m)
            return t - m + 1;
    }
    return -1;
}

} // namespace

// The pattern is literal runs between stars. The first run must start the text and the last
// end it; each run between is taken at its leftmost place after the one before, which is
// never worse than any later place. Each run is searched once over a part of the text that
// follows the previous run's: linear in pattern + text.
bool wildcardMatch(QStringView pattern, QStringView text)
{
    // For "ab*cd*e" the head is "ab", the tail is "e" and "cd" is the one run between them. With a
    // single star the loop below has nothing to do, and head and tail decide alone.
    const qsizetype firstStar = pattern.indexOf(QLatin1Char('*'));
    if (firstStar < 0)
        return pattern.size() == text.size() && (pattern.isEmpty() || pattern == text);
    const qsizetype lastStar = pattern.lastIndexOf(QLatin1Char('*'));
    const QStringView head = pattern.left(firstStar);
    const QStringView tail = pattern.mid(lastStar + 1);
    // (A null text starts with no non-null piece, not even an empty one.)
    if (head.size() + tail.size() > text.size() || (!head.isEmpty() && !text.startsWith(head)) ||
        (!tail.isEmpty() && !text.endsWith(tail)))
        return false;
    // The length check above keeps head and tail from sharing units: "ab*ba" does not match "aba",
    // though that text starts with "ab" and ends with "ba". The runs are sought only in what lies
    // between the two.
    const QStringView middle = text.mid(head.size(), text.size() - head.size() - tail.size());
    std::vector<qsizetype> border;
    qsizetype at = 0;
    // While p is before lastStar there is still a star at or after p, so `end` is never -1.
    // Neighbouring stars give an empty run, which adds no condition.
    for (qsizetype p = firstStar + 1; p < lastStar;) {
        qsizetype end = pattern.indexOf(QLatin1Char('*'), p);
        const QStringView run = pattern.mid(p, end - p);
        p = end + 1;
        if (run.isEmpty())
            continue;
        const qsizetype found = findLiteral(middle, at, run, border);
        if (found < 0)
            return false;
        // The next run may start only after this one, so runs cannot overlap: "*aa*aa*" needs four
        // units and does not match "aaa".
        at = found + run.size();
    }
    return true;
}

// Gives one spelling for comparison: " Ctrl + K,Ctrl+S" becomes "ctrl+k, ctrl+s". Empty sequences
// are dropped, so a text of only commas and spaces gives an empty result. The order of modifiers
// stays as written, so "shift+ctrl+k" and "ctrl+shift+k" remain different.
QString normalizedShortcut(const QString& shortcut)
{
    QStringList sequences;
    for (const QString& sequence : shortcut.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        // simplified() first turns tabs and line breaks into plain spaces, so removing the space
        // character afterwards takes out all white space.
        QString compact = sequence.simplified().remove(QLatin1Char(' ')).toLower();
        if (!compact.isEmpty())
            sequences << compact;
    }
    return sequences.join(QStringLiteral(", "));
}

namespace {

// The position of a name is both the numeric value of its enumerator and its bit in Rule::events.
// Reordering this table without the enum would change what rules match and which names are
// reported; the trigger table below follows the same rule.
const char* const eventNames[eventCount] = {
    "triggered",       "clicked",       "currentChanged", "opened",      "accepted", "rejected",    "chosen",
    "editingFinished", "itemActivated", "activated",      "pageChanged", "toggled",  "stateChanged"};
const char* const triggerNames[triggerCount] = {"menu",  "toolbar",  "shortcut",
                                                "mouse", "keyboard", "program"};

// The table's length is deduced from the array reference, so a table and its bound cannot drift
// apart. The comparison is exact, including case.
template <class Enum, int count>
std::optional<Enum> named(QStringView name, const char* const (&names)[count])
{
    for (int i = 0; i < count; ++i) {
        if (name == QLatin1String(names[i]))
            return Enum(i);
    }
    return std::nullopt;
}

// Turns a bit set back into names, in table order. A set of 0 gives an empty list, which in a rule
// stands for no restriction rather than for nothing.
template <int count>
QStringList namesOf(quint32 bits, const char* const (&names)[count])
{
    QStringList out;
    for (int i = 0; i < count; ++i) {
        if (bits & (1u << i))
            out << QLatin1String(names[i]);
    }
    return out;
}

} // namespace

QString eventName(Event event)
{
    // The index is not range-checked: the value must be one that the table has a name for.
    return QLatin1String(eventNames[int(event)]);
}

QString triggerName(Trigger trigger)
{
    return QLatin1String(triggerNames[int(trigger)]);
}

std::optional<Event> eventNamed(QStringView name)
{
    return named<Event>(name, eventNames);
}

std::optional<Trigger> triggerNamed(QStringView name)
{
    return named<Trigger>(name, triggerNames);
}

QStringList Rule::eventNames() const
{
    // The qualified name is needed because inside this method the plain name finds the method
    // itself, not the table.
    return namesOf(events, ZEM::ActionLog::eventNames);
}

QStringList Rule::triggerNames() const
{
    return namesOf(triggers, ZEM::ActionLog::triggerNames);
}

// All the conditions a rule gives must hold, and an empty string or a zero bit set counts as not
// given. The bit tests come first because they are far cheaper than the wildcard searches.
bool Rule::matches(const ActionFacts& facts) const
{
    if (events && !(events & (1u << int(facts.event))))
        return false;
    if (triggers && !(triggers & (1u << int(facts.trigger))))
        return false;
    // A follow-on is matched only by a rule that asks for follow-ons, and such a rule matches
    // only follow-ons.
    if (follows.isEmpty() != facts.follows.isEmpty() ||
        (!follows.isEmpty() && !wildcardMatch(follows, facts.follows)))
        return false;
    // Either form of the path may satisfy the pattern. An empty indexedPath is left out, since a
    // pattern such as "*" would match the empty text.
    if (!path.isEmpty() && !wildcardMatch(path, facts.path) &&
        (facts.indexedPath.isEmpty() || !wildcardMatch(path, facts.indexedPath)))
        return false;
    if (!text.isEmpty() && !wildcardMatch(text, facts.text))
        return false;
    // The rule's own shortcut was normalized by shortcutField, so only the reported one is
    // converted here, and plain equality is enough. Stars have no special meaning in shortcuts.
    if (!shortcut.isEmpty() && shortcut != normalizedShortcut(facts.shortcut))
        return false;
    if (!className.isEmpty()) {
        // One matching entry in the list of classes is enough; with an empty list none_of is true,
        // so a rule that names a class does not match.
        const auto inherited = [&](const QString& c) { return wildcardMatch(className, c); };
        if (std::none_of(facts.classes.begin(), facts.classes.end(), inherited))
            return false;
    }
    return true;
}

// The first matching rule wins, and parseRules keeps the order of the file, so a narrow rule must
// stand before a broader one. The pointer refers into this set and must not be used after the set
// is changed or destroyed.
const Rule* RuleSet::match(const ActionFacts& facts) const
{
    for (const Rule& rule : rules) {
        if (rule.matches(facts))
            return &rule;
    }
    return nullptr;
}

// A quick test by event alone: false means no rule can match such an action, while true still
// leaves the other conditions to match(). A rule without events concerns them all; an empty set
// concerns none.
bool RuleSet::concerns(Event event) const
{
    return std::any_of(rules.begin(), rules.end(),
                       [&](const Rule& r) { return !r.events || (r.events & (1u << int(event))); });
}

namespace {

// Lower case, because shortcutField compares these with sequences that normalizedShortcut has
// already lowered.
const QStringList modifiers = {QStringLiteral("ctrl"), QStringLiteral("shift"), QStringLiteral("alt"),
                               QStringLiteral("meta")};

// A fault in one field: thrown to the top of parseRules, which rejects the whole file.
struct Fault {
    QString message;
};

// Never returns, so callers carry on below it as if the value were valid. It may be called only
// beneath the try block of parseRules, which is where Fault is caught.
[[noreturn]] void fail(const QString& field, const QString& what)
{
    throw Fault{QStringLiteral("%1: %2").arg(field, what)};
}

QString lineOf(const QByteArray& json, int offset)
{
    const QByteArray before = json.left(offset);
    const int line = before.count('\n') + 1;
    const int column = offset - (before.lastIndexOf('\n') + 1) + 1;
    return QStringLiteral("line %1, column %2").arg(line).arg(column);
}

QString stringField(const QJsonObject& object, const QString& key, const QString& field)
{
    const QJsonValue value = object.value(key);
    // A missing key gives an empty string, but an explicit null is refused, as it is not a string.
    if (value.isUndefined())
        return QString();
    if (!value.isString())
        fail(field, QStringLiteral("must be a string"));
    return value.toString();
}

QString patternField(const QJsonObject& object, const QString& key, const QString& field)
{
    if (!object.contains(key))
        return QString();
    // An empty pattern that was written out is refused rather than returned, because Rule::matches
    // would take it for a condition not given and the rule would match more than it says.
    const QString pattern = stringField(object, key, field);
    if (pattern.isEmpty())
        fail(field, QStringLiteral("invalid pattern: empty"));
    if (key == QLatin1String("path") &&
        (pattern.startsWith(QLatin1Char('/')) || pattern.endsWith(QLatin1Char('/')) ||
         pattern.contains(QLatin1String("//"))))
        fail(field, QStringLiteral("invalid pattern \"%1\": an empty path segment").arg(pattern));
    return pattern;
}

QString shortcutField(const QJsonObject& object, const QString& field)
{
    if (!object.contains(QLatin1String("shortcut")))
        return QString();
    const QString given = stringField(object, QStringLiteral("shortcut"), field);
    const QString normal = normalizedShortcut(given);
    // The message quotes the shortcut as the file has it, not its normalized form.
    const auto invalid = [&] { fail(field, QStringLiteral("invalid shortcut \"%1\"").arg(given)); };
    if (normal.isEmpty())
        invalid();
    for (const QString& sequence : normal.split(QStringLiteral(", "))) {
        // The key may itself be "+", as in "Ctrl++".
        QStringList parts = sequence.split(QLatin1Char('+'));
        // "ctrl++" splits into "ctrl", "" and "". Dropping the last part and replacing the one
        // before it leaves "ctrl" and "+", so the checks below see a modifier and a key.
        if (sequence.endsWith(QLatin1String("++"))) {
            parts.removeLast();
            parts.last() = QStringLiteral("+");
        }
        // The last part is the key and must be present: "ctrl+" is refused here. Whatever comes
        // before it must be a known modifier.
        if (parts.last().isEmpty())
            invalid();
        parts.removeLast();
        for (const QString& modifier : parts) {
            if (!modifiers.contains(modifier))
                invalid();
        }
    }
    return normal;
}

// Reads one name or an array of names into a bit set: ["clicked", "opened"] are at 1 and 3 in the
// event table and give 2 | 8 = 10. A missing key gives 0, no restriction; an empty array is
// refused because it would give 0 too.
template <int count>
quint32 choiceField(const QJsonObject& object, const QString& key, const QString& field,
                    const char* const (&names)[count])
{
    QStringList choices;
    for (const char* name : names)
        choices << QLatin1String(name);
    const QJsonValue value = object.value(key);
    if (value.isUndefined())
        return 0;
    QJsonArray items;
    if (value.isString())
        items.append(value);
    else if (value.isArray() && !value.toArray().isEmpty())
        items = value.toArray();
    else
        fail(field, QStringLiteral("must be a string or a non-empty array of strings"));
    quint32 chosen = 0;
    for (const QJsonValue& item : items) {
        // An item that is not a string reads as an empty string here, which is not among the
        // choices, so it is refused as well. A repeated name only sets its bit again.
        const int index = choices.indexOf(item.toString());
        if (index < 0)
            fail(field, QStringLiteral("\"%1\" is not one of %2")
                            .arg(item.toString(), choices.join(QStringLiteral(", "))));
        chosen |= 1u << index;
    }
    return chosen;
}

// Declared ahead for checkTemplate. The definition stands in a later unnamed namespace block,
// which within one source file is the same namespace.
QStringView placeholderAt(QStringView text, qsizetype from, qsizetype* end);

// Each "${" must begin a well-formed placeholder, so a rule file cannot hold that pair as plain
// text. Only the form is checked; whether a name has a value is left to the Lookup.
void checkTemplate(const QString& text, const QString& field)
{
    for (qsizetype i = text.indexOf(QLatin1String("${")); i >= 0; i = text.indexOf(QLatin1String("${"), i)) {
        qsizetype end = 0;
        if (placeholderAt(text, i, &end).isEmpty())
            fail(field, QStringLiteral("bad placeholder in \"%1\" (write ${name})").arg(text));
        i = end;
    }
}

// Walks nested values and extends the field name on the way, so that a fault is reported at a
// place such as "rules[0].record.items[2]". Keys are not checked, as placeholders in keys are not
// expanded.
void checkTemplate(const QJsonValue& value, const QString& field)
{
    if (value.isString()) {
        checkTemplate(value.toString(), field);
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it)
            checkTemplate(it.value(), field + QLatin1Char('.') + it.key());
    } else if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (int i = 0; i < array.size(); ++i)
            checkTemplate(array.at(i), QStringLiteral("%1[%2]").arg(field).arg(i));
    }
}

// A misspelt condition would otherwise be ignored, and its rule would match more actions than its
// author meant.
void checkKeys(const QJsonObject& object, const QStringList& known, const QString& where)
{
    for (const QString& key : object.keys()) {
        if (!known.contains(key))
            fail(where, QStringLiteral("unknown field \"%1\"").arg(key));
    }
}

Rule parseRule(const QJsonValue& value, int index)
{
    const QString where = QStringLiteral("rules[%1]").arg(index);
    if (!value.isObject())
        fail(where, QStringLiteral("must be an object"));
    const QJsonObject object = value.toObject();
    checkKeys(object,
              {QStringLiteral("name"), QStringLiteral("event"), QStringLiteral("trigger"),
               QStringLiteral("path"), QStringLiteral("class"), QStringLiteral("text"),
               QStringLiteral("shortcut"), QStringLiteral("follows"), QStringLiteral("topic"),
               QStringLiteral("record")},
              where);
    const auto field = [&](const char* key) { return where + QLatin1Char('.') + QLatin1String(key); };
    Rule rule;
    rule.name = stringField(object, QStringLiteral("name"), field("name"));
    // Unnamed rules are counted from 1, while fault messages use the array index: the third rule
    // is "#3" but is reported as "rules[2]".
    if (rule.name.isEmpty())
        rule.name = QStringLiteral("#%1").arg(index + 1);
    rule.events = choiceField(object, QStringLiteral("event"), field("event"), eventNames);
    rule.triggers = choiceField(object, QStringLiteral("trigger"), field("trigger"), triggerNames);
    rule.path = patternField(object, QStringLiteral("path"), field("path"));
    rule.className = patternField(object, QStringLiteral("class"), field("class"));
    rule.text = patternField(object, QStringLiteral("text"), field("text"));
    rule.shortcut = shortcutField(object, field("shortcut"));
    rule.follows = patternField(object, QStringLiteral("follows"), field("follows"));
    // An event, trigger or follows condition does not suffice by itself; such a rule would apply
    // to whatever object the action came from.
    if (rule.path.isEmpty() && rule.className.isEmpty() && rule.text.isEmpty() && rule.shortcut.isEmpty())
        fail(where, QStringLiteral("names no object: give path, class, text or shortcut"));
    rule.topic = stringField(object, QStringLiteral("topic"), field("topic"));
    checkTemplate(rule.topic, field("topic"));
    const QJsonValue record = object.value(QLatin1String("record"));
    if (!record.isObject() || record.toObject().isEmpty())
        fail(field("record"), QStringLiteral("must be a non-empty object"));
    rule.record = record.toObject();
    checkTemplate(record, field("record"));
    // The pieces are derived from the record, so code that changes rule.record later must build
    // them again. They are made after checkTemplate, when the placeholders are known to be well
    // formed.
    rule.pieces = recordPieces(rule.record);
    return rule;
}

} // namespace

std::optional<RuleSet> parseRules(const QByteArray& json, QString* error)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    // It is all or nothing: one fault in any rule discards the set built so far. `error` may be
    // null and is written only on failure.
    try {
        if (parseError.error != QJsonParseError::NoError)
            throw Fault{
                QStringLiteral("%1: %2").arg(lineOf(json, parseError.offset), parseError.errorString())};
        if (!document.isObject())
            throw Fault{QStringLiteral("line 1: the rule file must hold one JSON object")};
        const QJsonObject top = document.object();
        checkKeys(top, {QStringLiteral("topic"), QStringLiteral("discovery"), QStringLiteral("rules")},
                  QStringLiteral("rule file"));
        RuleSet set;
        // An absent topic or discovery key leaves the value that RuleSet starts with.
        if (top.contains(QLatin1String("topic"))) {
            set.topic = stringField(top, QStringLiteral("topic"), QStringLiteral("topic"));
            checkTemplate(set.topic, QStringLiteral("topic"));
        }
        if (top.contains(QLatin1String("discovery"))) {
            if (!top.value(QLatin1String("discovery")).isBool())
                fail(QStringLiteral("discovery"), QStringLiteral("must be true or false"));
            set.discovery = top.value(QLatin1String("discovery")).toBool();
        }
        const QJsonValue rules = top.value(QLatin1String("rules"));
        if (!rules.isArray())
            fail(QStringLiteral("rules"), QStringLiteral("must be an array"));
        const QJsonArray array = rules.toArray();
        for (int i = 0; i < array.size(); ++i)
            set.rules.append(parseRule(array.at(i), i));
        return set;
    } catch (const Fault& fault) {
        if (error)
            *error = fault.message;
        return std::nullopt;
    }
}

std::optional<RuleSet> readRuleFile(const QString& path, QString* error)
{
    // Faults in getting at the file carry the prefix "cannot read: ", while those found by
    // parseRules are passed on without it. A missing file gets past the two checks below and is
    // reported by open().
    const auto refuse = [error](const QString& why) -> std::optional<RuleSet> {
        if (error)
            *error = QStringLiteral("cannot read: ") + why;
        return std::nullopt;
    };
    const QString tooLarge = QStringLiteral("larger than %1 bytes").arg(maxRuleFileBytes);
    // Only a regular file of bounded size: a FIFO or a device would hold the host up, or
    // grow without end.
    const QFileInfo info(path);
    if (info.exists() && !info.isFile())
        return refuse(QStringLiteral("not a regular file"));
    if (info.size() > maxRuleFileBytes)
        return refuse(tooLarge);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return refuse(file.errorString());
    // The file may have grown since it was measured.
    const QByteArray json = file.read(maxRuleFileBytes + 1);
    // Asking for one byte more than the limit tells a file of exactly the limit, which is
    // accepted, from a longer one, without reading the rest.
    if (json.size() > maxRuleFileBytes)
        return refuse(tooLarge);
    return parseRules(json, error);
}

namespace {

// The name of the placeholder that starts at `from` ("${name}"), and where it ends; an
// empty name when there is none there.
QStringView placeholderAt(QStringView text, qsizetype from, qsizetype* end)
{
    // The shortest placeholder, "${a}", takes four units, so from + 3 must still be a valid index.
    if (from + 3 >= text.size() || text[from] != QLatin1Char('$') || text[from + 1] != QLatin1Char('{'))
        return {};
    qsizetype i = from + 2;
    const auto nameChar = [](QChar c, bool first) {
        return c == QLatin1Char('_') || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
               (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
               (!first && c >= QLatin1Char('0') && c <= QLatin1Char('9'));
    };
    // Names are ASCII letters, digits and underscores and do not start with a digit. "${a-b}" and
    // "${1a}" therefore yield no name, and *end is then left untouched.
    while (i < text.size() && nameChar(text[i], i == from + 2))
        ++i;
    if (i == from + 2 || i >= text.size() || text[i] != QLatin1Char('}'))
        return {};
    *end = i + 1;
    // The result is a view into `text`, so the string behind it must outlive the name; callers
    // that need to keep it make a QString.
    return text.mid(from + 2, i - from - 2);
}

// The form of a value placed inside longer text. Null, undefined, arrays and objects become an
// empty string; a number takes the fewest digits that read back as the same value.
QString asText(const QJsonValue& value)
{
    if (value.isString())
        return value.toString();
    if (value.isBool())
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.isDouble())
        return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
    return QString();
}

QJsonValue expandValue(const QJsonValue& value, const Lookup& lookup)
{
    if (value.isString()) {
        const QString text = value.toString();
        qsizetype end = 0;
        const QStringView name = placeholderAt(text, 0, &end);
        // A string that is nothing but one placeholder takes the looked-up value with its JSON
        // type: for a count of 3, "${count}" becomes the number 3, while "n=${count}" becomes the
        // string "n=3".
        if (!name.isEmpty() && end == text.size())
            return lookup(name.toString());
        return expandText(text, lookup);
    }
    if (value.isObject())
        return expandRecord(value.toObject(), lookup);
    if (value.isArray()) {
        QJsonArray array;
        for (const QJsonValue& item : value.toArray())
            array.append(expandValue(item, lookup));
        return array;
    }
    return value;
}

} // namespace

QString expandText(const QString& text, const Lookup& lookup)
{
    qsizetype next = text.indexOf(QLatin1String("${"));
    if (next < 0)
        return text;
    QString out = text.left(next);
    while (next < text.size()) {
        qsizetype end = 0;
        const QStringView name = placeholderAt(text, next, &end);
        // A "$" that starts no placeholder is copied as it stands, one unit at a time, until the
        // next placeholder or the end.
        if (name.isEmpty()) {
            out += text.at(int(next++));
            continue;
        }
        out += asText(lookup(name.toString()));
        // The scan goes on in the template, not in the output, so a looked-up value that itself
        // contains "${name}" is not expanded again.
        next = end;
    }
    return out;
}

QJsonObject expandRecord(const QJsonObject& record, const Lookup& lookup)
{
    QJsonObject out;
    for (auto it = record.begin(); it != record.end(); ++it)
        out.insert(it.key(), expandValue(it.value(), lookup));
    return out;
}

void writeJsonString(QStringView text, QString& out)
{
    Formats::appendJsonString(out, text);
}

// Appends to `out` without building a QJsonDocument, so one buffer can gather a whole record.
// Nothing is put between tokens but the commas and colons JSON needs.
void writeJson(const QJsonValue& value, QString& out)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        out += value.toBool() ? QLatin1String("true") : QLatin1String("false");
        return;
    case QJsonValue::Double:
        Formats::appendJsonNumber(out, value.toDouble());
        return;
    case QJsonValue::String:
        writeJsonString(value.toString(), out);
        return;
    case QJsonValue::Array: {
        out += QLatin1Char('[');
        const QJsonArray array = value.toArray();
        for (int i = 0; i < array.size(); ++i) {
            if (i)
                out += QLatin1Char(',');
            writeJson(array.at(i), out);
        }
        out += QLatin1Char(']');
        return;
    }
    case QJsonValue::Object: {
        out += QLatin1Char('{');
        const QJsonObject object = value.toObject();
        bool first = true;
        for (auto it = object.begin(); it != object.end(); ++it) {
            // exchange returns the old value, so the comma is left out only before the first
            // member.
            if (!std::exchange(first, false))
                out += QLatin1Char(',');
            writeJsonString(it.key(), out);
            out += QLatin1Char(':');
            writeJson(it.value(), out);
        }
        out += QLatin1Char('}');
        return;
    }
    // Null and undefined both come out as null, so a key already written always gets a value.
    default:
        out += QLatin1String("null");
        return;
    }
}

namespace {

// Makes the same choice as expandValue between a typed value and text, but writes straight to
// `out` without an expanded copy. It calls writeRecord for nested objects, which calls back here
// for each member.
void writeExpanded(const QJsonValue& value, const Lookup& lookup, QString& out)
{
    if (value.isString()) {
        const QString text = value.toString();
        qsizetype end = 0;
        const QStringView name = placeholderAt(text, 0, &end);
        if (!name.isEmpty() && end == text.size())
            writeJson(lookup(name.toString()), out);
        else
            writeJsonString(text.contains(QLatin1String("${")) ? expandText(text, lookup) : text, out);
    } else if (value.isObject()) {
        writeRecord(value.toObject(), lookup, out);
    } else if (value.isArray()) {
        out += QLatin1Char('[');
        const QJsonArray array = value.toArray();
        for (int i = 0; i < array.size(); ++i) {
            if (i)
                out += QLatin1Char(',');
            writeExpanded(array.at(i), lookup, out);
        }
        out += QLatin1Char(']');
    } else {
        writeJson(value, out);
    }
}

} // namespace

void writeRecord(const QJsonObject& record, const Lookup& lookup, QString& out)
{
    out += QLatin1Char('{');
    bool first = true;
    for (auto it = record.begin(); it != record.end(); ++it) {
        if (!std::exchange(first, false))
            out += QLatin1Char(',');
        writeJsonString(it.key(), out);
        out += QLatin1Char(':');
        writeExpanded(it.value(), lookup, out);
    }
    out += QLatin1Char('}');
}

namespace {

// Flattens a record into pieces so that its fixed parts are encoded once. {"a": true, "b": "${x}"}
// gives the literal {"a":true,"b": then the value x, then the literal }.
void addPieces(const QJsonValue& value, QVector<RecordPiece>& pieces)
{
    // Returns the literal piece at the end, adding one if the last piece is of another kind, so
    // neighbouring fixed text merges. The reference points into the vector and may dangle once a
    // piece is appended, so it is fetched anew after each nested addPieces call.
    const auto literal = [&]() -> QString& {
        if (pieces.isEmpty() || pieces.constLast().kind != RecordPiece::Literal)
            pieces.append({RecordPiece::Literal, QString()});
        return pieces.last().text;
    };
    if (value.isString()) {
        const QString text = value.toString();
        qsizetype end = 0;
        const QStringView name = placeholderAt(text, 0, &end);
        // Three cases: a lone placeholder keeps the type of its value, mixed text is kept
        // unencoded until its placeholders are filled, and plain text is encoded now.
        if (!name.isEmpty() && end == text.size())
            pieces.append({RecordPiece::Value, name.toString()});
        else if (text.contains(QLatin1String("${")))
            pieces.append({RecordPiece::Text, text});
        else
            writeJsonString(text, literal());
    } else if (value.isObject()) {
        literal() += QLatin1Char('{');
        const QJsonObject object = value.toObject();
        bool first = true;
        for (auto it = object.begin(); it != object.end(); ++it) {
            QString& out = literal();
            if (!std::exchange(first, false))
                out += QLatin1Char(',');
            writeJsonString(it.key(), out);
            out += QLatin1Char(':');
            addPieces(it.value(), pieces);
        }
        literal() += QLatin1Char('}');
    } else if (value.isArray()) {
        literal() += QLatin1Char('[');
        const QJsonArray array = value.toArray();
        for (int i = 0; i < array.size(); ++i) {
            if (i)
                literal() += QLatin1Char(',');
            addPieces(array.at(i), pieces);
        }
        literal() += QLatin1Char(']');
    } else {
        writeJson(value, literal());
    }
}

} // namespace

QVector<RecordPiece> recordPieces(const QJsonObject& record)
{
    QVector<RecordPiece> pieces;
    addPieces(record, pieces);
    return pieces;
}

// Writes a record from prepared pieces: the fixed parts are copied, and only the placeholders cost
// a lookup. Their order must be kept, since a literal may hold just part of an object or array.
void writeRecord(const QVector<RecordPiece>& pieces, const Lookup& lookup, QString& out)
{
    for (const RecordPiece& piece : pieces) {
        switch (piece.kind) {
        case RecordPiece::Literal:
            out += piece.text;
            break;
        case RecordPiece::Value:
            writeJson(lookup(piece.text), out);
            break;
        case RecordPiece::Text:
            // Placeholders are filled before encoding, so the result is written as one JSON
            // string.
            writeJsonString(expandText(piece.text, lookup), out);
            break;
        }
    }
}

} // namespace ZEM::ActionLog
