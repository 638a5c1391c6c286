// The rule file of the action-log service: parsing, matching and record templates. Pure
// logic on Qt Core, shared by the service and by `zemctl rules`.
#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include <functional>
#include <optional>

namespace ZEM::ActionLog {

// The kinds of event the service reports; their names are those of rule files and log lines.
enum class Event : quint8 {
    triggered,
    clicked,
    currentChanged,
    opened,
    accepted,
    rejected,
    chosen,          // a combo box's item, by the user
    editingFinished, // a line edit's or spin box's
    itemActivated,   // a view's item
    activated,       // a QShortcut
    pageChanged,     // a wizard's page
    toggled,         // a check box or radio button
    stateChanged,    // a tri-state check box
};
constexpr int eventCount = int(Event::stateChanged) + 1;

// What caused an event: where the input went, or the program.
enum class Trigger : quint8 { menu, toolbar, shortcut, mouse, keyboard, program };
constexpr int triggerCount = int(Trigger::program) + 1;

QString eventName(Event event);
QString triggerName(Trigger trigger);
std::optional<Event> eventNamed(QStringView name);
std::optional<Trigger> triggerNamed(QStringView name);

// What is known of one action when it happens; a discovery line holds the same.
struct ActionFacts {
    Event event = Event::triggered;
    QString path;        // object names from the window down, joined by "/"
    QStringList classes; // the object's class first, then each base class
    QString text;        // mnemonic ampersands removed
    QString shortcut;
    Trigger trigger = Trigger::program;
    QString follows = {}; // a follow-on's: the path of the user's action it follows; else empty
    // The path with each unnamed widget by its class and number alone, where the path names one
    // by its label ("[QLineEdit=Name:]"); else empty. A rule's path may match either.
    QString indexedPath = {};
};

// `*` stands for any run of characters, "/" included; everything else is literal. Linear in
// the lengths of pattern and text together.
bool wildcardMatch(QStringView pattern, QStringView text);

// "Ctrl + o" and "ctrl+O" both give "ctrl+o"; several sequences stay separated by ", ".
QString normalizedShortcut(const QString& shortcut);

// A record template made ready to write: JSON text between the places a value goes.
struct RecordPiece {
    enum Kind : quint8 { Literal, Value, Text } kind = Literal;
    QString text; // Literal: JSON text; Value: the placeholder's name; Text: a string template
};

struct Rule {
    QString name;                            // given, or "#N" with N its position from 1
    quint32 events = 0;                      // bits 1 << Event; none: every event
    quint32 triggers = 0;                    // bits 1 << Trigger; none: every trigger
    QString path, className, text, shortcut; // empty: not matched on
    QString follows; // empty: no follow-on matches; else a pattern for the path followed
    QString topic;   // empty: the file's topic
    QJsonObject record;
    QVector<RecordPiece> pieces; // `record`, ready to write

    bool matches(const ActionFacts& facts) const;
    QStringList eventNames() const;
    QStringList triggerNames() const;
};

struct RuleSet {
    QVector<Rule> rules;
    QString topic = QStringLiteral("ui");
    bool discovery = false;

    // The first rule that matches, or null.
    const Rule* match(const ActionFacts& facts) const;
    // False when no rule names `event`: such events are turned away before facts are made.
    bool concerns(Event event) const;
};

// Parses a whole rule file. On any fault gives no rules and `error` names the line (for
// bad JSON) or the field.
std::optional<RuleSet> parseRules(const QByteArray& json, QString* error);
// The largest rule file read, in bytes.
constexpr qint64 maxRuleFileBytes = 1 << 20;
// Reads and parses the regular file `path`, of at most maxRuleFileBytes.
std::optional<RuleSet> readRuleFile(const QString& path, QString* error);

// The template with each "${name}" in its strings replaced by `lookup(name)`. A string that
// is one placeholder alone takes the looked-up value's own JSON type.
using Lookup = std::function<QJsonValue(const QString& name)>;
QJsonObject expandRecord(const QJsonObject& record, const Lookup& lookup);
// The same record as compact JSON text, byte for byte what QJsonDocument writes of
// expandRecord's object, written straight into `out` without building that object.
void writeRecord(const QJsonObject& record, const Lookup& lookup, QString& out);
// The same from a rule's pieces, made when the rule was read.
void writeRecord(const QVector<RecordPiece>& pieces, const Lookup& lookup, QString& out);
QVector<RecordPiece> recordPieces(const QJsonObject& record);
// JSON text of one value, as QJsonDocument writes it compact.
void writeJson(const QJsonValue& value, QString& out);
void writeJsonString(QStringView text, QString& out);
QString expandText(const QString& text, const Lookup& lookup);

} // namespace ZEM::ActionLog
