// zemctl rules: checks an action-log rule file, and shows which logged actions its rules
// would match.
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include "peers/actionlog/rules.h"
#include "tools/zemctl/command.h"
#include "tools/zemctl/host.h"

namespace ZEM::Zemctl {
namespace {

// Compact JSON has no line breaks, so the record in describe() stays on its rule's single line.
QString compact(const QJsonObject& object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// One line for one rule: its name, its conditions, then the topic and record it gives. A rule
// named save with path main/save and no topic of its own, in a set whose topic is ui, reads: save:
// path "main/save" -> ui, then the record.
QString describe(const ZEM::ActionLog::Rule& rule, const ZEM::ActionLog::RuleSet& set)
{
    QStringList when;
    // An empty condition is left out, so the line names only what the rule asks for.
    const auto add = [&](const char* key, const QString& value) {
        if (!value.isEmpty())
            when << QStringLiteral("%1 \"%2\"").arg(QLatin1String(key), value);
    };
    // A rule may name several events or triggers; they share one pair of quotes, parted by commas.
    add("event", rule.eventNames().join(QStringLiteral(", ")));
    add("trigger", rule.triggerNames().join(QStringLiteral(", ")));
    add("path", rule.path);
    add("class", rule.className);
    add("text", rule.text);
    add("shortcut", rule.shortcut);
    add("follows", rule.follows);
    // All the values go in with a single arg() call, so a "%2" within a rule's own text is not
    // taken for a placeholder.
    return QStringLiteral("  %1: %2 -> %3 %4\n")
        .arg(rule.name, when.join(QLatin1Char(' ')), rule.topic.isEmpty() ? set.topic : rule.topic,
             compact(rule.record));
}

// Prints the reason itself when the file cannot be used, so a caller that gets nothing has only to
// return a failing status.
std::optional<ZEM::ActionLog::RuleSet> load(const QString& file)
{
    QString error;
    std::optional<ZEM::ActionLog::RuleSet> set = ZEM::ActionLog::readRuleFile(file, &error);
    if (!set)
        err(QStringLiteral("%1: %2").arg(file, error));
    return set;
}

// The line ends with its own newline; explain() relies on that when it joins the lines with
// nothing between them.
QString actionLine(const ZEM::ActionLog::ActionFacts& facts)
{
    return QStringLiteral("    %1 %2 \"%3\" (%4)\n")
        .arg(ZEM::ActionLog::eventName(facts.event), facts.path, facts.text,
             ZEM::ActionLog::triggerName(facts.trigger));
}

// Each logged action under the first rule that takes it, as the service would; the status.
int explain(const ZEM::ActionLog::RuleSet& set, const QString& logFile)
{
    // Only a regular file, whose lines are read a bounded piece at a time: a device or a FIFO
    // named by mistake would be read for ever.
    constexpr qint64 maxLineBytes = 1 << 20;
    // A missing file passes this check on purpose: open() below then fails and supplies the
    // system's reason.
    const QFileInfo info(logFile);
    if (info.exists() && !info.isFile()) {
        err(QStringLiteral("%1: not a regular file").arg(logFile));
        return 1;
    }
    QFile file(logFile);
    if (!file.open(QIODevice::ReadOnly)) {
        err(QStringLiteral("%1: %2").arg(logFile, file.errorString()));
        return 1;
    }
    // Becomes 1 once a line is skipped as unusable, while the remaining lines are still read and
    // reported.
    int status = 0;
    // One list for each rule in file order, and a last one for actions no rule takes: with 3
    // rules, lists 0 to 2 are the rules' and list 3 is the rest.
    QVector<QStringList> byRule(set.rules.size() + 1);
    int number = 0;
    while (!file.atEnd()) {
        // The two bytes beyond the limit leave room for the line end, "\r\n" included, after
        // 1048576 bytes of text.
        QByteArray line = file.readLine(maxLineBytes + 2);
        ++number;
        // A piece over the limit without a newline is the start of a longer line. A last line that
        // merely lacks its newline still passes when it is within the limit.
        if (!line.endsWith('\n') && line.size() > maxLineBytes) {
            // Reads away the rest of the long line, so that the next round starts at a true line
            // start and the line numbers stay right. An empty read means the end of the file or a
            // failure, and ends the loop.
            while (!line.isEmpty() && !line.endsWith('\n'))
                line = file.readLine(maxLineBytes + 2);
            status = 1;
            err(QStringLiteral("%1 line %2: longer than %3 bytes; skipped")
                    .arg(logFile)
                    .arg(number)
                    .arg(maxLineBytes));
            continue;
        }
        // Blank lines are passed over without a message, but they have been counted already.
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        // Text that is not a JSON object gives an empty object here, so its kind is empty and it
        // is reported below as not a logged action.
        const QJsonObject logged = QJsonDocument::fromJson(line).object();
        const QString kind = logged.value(QLatin1String("kind")).toString();
        // A logged rule error is an expected line but no action, so it does not change the status.
        if (kind == QLatin1String("rule-error"))
            continue;
        if (kind != QLatin1String("seen") && kind != QLatin1String("action")) {
            status = 1;
            err(QStringLiteral("%1 line %2: not a logged action; skipped").arg(logFile).arg(number));
            continue;
        }
        const std::optional<ZEM::ActionLog::Event> event =
            ZEM::ActionLog::eventNamed(logged.value(QLatin1String("event")).toString());
        const std::optional<ZEM::ActionLog::Trigger> trigger =
            ZEM::ActionLog::triggerNamed(logged.value(QLatin1String("trigger")).toString());
        // Both names must be known before the facts are filled, since the optionals are
        // dereferenced without a further check.
        if (!event || !trigger) {
            status = 1;
            err(QStringLiteral("%1 line %2: an unknown event or trigger; skipped").arg(logFile).arg(number));
            continue;
        }
        ZEM::ActionLog::ActionFacts facts;
        facts.event = *event;
        facts.trigger = *trigger;
        facts.path = logged.value(QLatin1String("path")).toString();
        // The object's own class comes first, then those it inherits; a line without "inherits"
        // leaves just the first.
        facts.classes << logged.value(QLatin1String("class")).toString();
        for (const QJsonValue& base : logged.value(QLatin1String("inherits")).toArray())
            facts.classes << base.toString();
        facts.text = logged.value(QLatin1String("text")).toString();
        facts.shortcut = logged.value(QLatin1String("shortcut")).toString();
        facts.follows = logged.value(QLatin1String("follows")).toString();
        facts.indexedPath = logged.value(QLatin1String("indexedPath")).toString();
        const ZEM::ActionLog::Rule* rule = set.match(facts);
        // The rule's place is its distance from the start of set.rules, so match() must return a
        // pointer into that very array, or null for no match.
        byRule[rule ? int(rule - set.rules.data()) : set.rules.size()] << actionLine(facts);
    }
    QString text;
    const auto section = [&](const QString& title, const QStringList& lines) {
        text += QStringLiteral("%1: %2 action%3\n")
                    .arg(title)
                    .arg(lines.size())
                    .arg(lines.size() == 1 ? "" : "s");
        text += lines.join(QString());
    };
    // Rules that took nothing are listed too, as "0 actions", which shows a rule that never
    // applies or is hidden by an earlier one.
    for (int i = 0; i < set.rules.size(); ++i)
        section(set.rules[i].name, byRule[i]);
    section(QStringLiteral("no rule"), byRule.constLast());
    out(text);
    return status;
}

int rules(QCommandLineParser&, const QStringList& args)
{
    // value(0) gives an empty string when there are no arguments, so that case ends in the usage
    // failure as well.
    const QString sub = args.value(0);
    if (!((sub == QLatin1String("check") && args.size() == 2) ||
          (sub == QLatin1String("explain") && args.size() == 3)))
        throw Failure(QStringLiteral("expected \"check FILE\" or \"explain FILE LOGFILE\""), true);
    const std::optional<ZEM::ActionLog::RuleSet> set = load(args[1]);
    if (!set)
        return 1;
    // Both subcommands load the rule file first, so explain reports an invalid one just as check
    // does.
    if (sub == QLatin1String("explain"))
        return explain(*set, args[2]);
    QString text = QStringLiteral("%1: %2 rule%3, topic \"%4\", discovery %5\n")
                       .arg(args[1])
                       .arg(set->rules.size())
                       .arg(set->rules.size() == 1 ? "" : "s")
                       .arg(set->topic, set->discovery ? QStringLiteral("on") : QStringLiteral("off"));
    for (const ZEM::ActionLog::Rule& rule : set->rules)
        text += describe(rule, *set);
    out(text);
    return 0;
}

Command makeRules()
{
    return {QStringLiteral("rules"),
            QStringLiteral("check FILE | explain FILE LOGFILE"),
            QStringLiteral("check: validates an action-log rule file and prints its rules.\n"
                           "explain: shows which actions logged in the service's LOGFILE each rule of FILE\n"
                           "would match, the first matching rule taking each, as the service does."),
            {},
            rules};
}

// The only use of makeRules(): without this object the command would not be registered.
const Registration rulesRegistration(&makeRules);

} // namespace
} // namespace ZEM::Zemctl
