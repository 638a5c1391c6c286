// The action-log service's rule files: what is refused and why, what matches, and how a
// record template is filled.
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QJsonArray>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QTemporaryDir>

#include <functional>
#include <vector>

#ifndef _WIN32
#  include <sys/stat.h>
#endif

#include "peers/actionlog/rules.h"

// Table-driven tests push rule files, in-memory rules, patterns and records through the functions
// of rules.h and compare the outcome with literals or with a second computation. Refusals are
// pinned to their exact message. The wildcard matcher is checked by hand-picked cases, then
// against a brute-force reference, then for speed. Expansion of a record is checked against
// literal JSON first, and that expansion then serves as the yardstick for both forms of
// writeRecord. PrintTo sits in the global namespace beside QString, so that GoogleTest finds it
// and prints failing strings as readable text.
void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

using namespace ZEM::ActionLog;

TEST(ActionRules, BadFilesAreRefusedWithTheLineOrField)
{
    struct Case {
        const char* file;
        QString message;
    } cases[] = {
        {"rules-missing-comma.json", QStringLiteral("line 3, column 37: unterminated object")},
        {"rules-unknown-field.json", QStringLiteral("rules[0]: unknown field \"fncod\"")},
        {"rules-empty-pattern.json", QStringLiteral("rules[1].text: invalid pattern: empty")},
        {"rules-empty-path-segment.json",
         QStringLiteral("rules[0].path: invalid pattern \"MainWindow//actionOpen\": an empty path segment")},
        {"rules-bad-shortcut.json", QStringLiteral("rules[0].shortcut: invalid shortcut \"Ctrl+Hyper+S\"")},
        {"rules-names-no-object.json",
         QStringLiteral("rules[0]: names no object: give path, class, text or shortcut")},
        {"rules-bad-placeholder.json",
         QStringLiteral("rules[0].record.label: bad placeholder in \"${text\" (write ${name})")},
        {"rules-unknown-event.json",
         QStringLiteral(
             "rules[0].event: \"pressed\" is not one of triggered, clicked, currentChanged, opened, "
             "accepted, rejected, chosen, editingFinished, itemActivated, activated, pageChanged, toggled, stateChanged")},
        {"rules-without-record.json", QStringLiteral("rules[0].record: must be a non-empty object")},
        {"rules-misspelt-top-field.json", QStringLiteral("rule file: unknown field \"rule\"")},
        {"rules-not-an-object.json", QStringLiteral("line 1: the rule file must hold one JSON object")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        QString error;
        EXPECT_FALSE(readRuleFile(QStringLiteral(ZEM_TEST_DATA "/") + QLatin1String(c.file), &error));
        EXPECT_EQ(error, c.message);
    }
    QString error;
    EXPECT_FALSE(readRuleFile(QStringLiteral(ZEM_TEST_DATA "/no-such-file.json"), &error));
    EXPECT_TRUE(error.startsWith(QStringLiteral("cannot read: ")))
        << error.toStdString(); // then the system's words
}

// Only a regular file of bounded size is read: a FIFO would block the host for good.
TEST(ActionRules, OnlyABoundedRegularFileIsRead)
{
    // Removes the folder, the large file and the FIFO when the test ends, also when an ASSERT
    // leaves it early.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(QStringLiteral("folder.json"));
    ASSERT_TRUE(QDir().mkdir(folder));
    const QString large = dir.filePath(QStringLiteral("large.json"));
    {
        // The inner scope destroys the QFile, which flushes and closes it. Without that the reader
        // could see a file shorter than the limit.
        QFile file(large);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The padding alone is maxRuleFileBytes long and the JSON around it adds 26 bytes, so the
        // file is over the limit by just that much. It is well-formed JSON, so a syntax error
        // cannot be the reason for refusal.
        file.write("{\"rules\": [], \"topic\": \"" + QByteArray(maxRuleFileBytes, 'x') + "\"}");
    }
    struct Case {
        QString file;
        QString message;
    } cases[] = {
        {folder, QStringLiteral("cannot read: not a regular file")},
        {large, QStringLiteral("cannot read: larger than 1048576 bytes")},
#ifndef _WIN32
        {dir.filePath(QStringLiteral("fifo.json")), QStringLiteral("cannot read: not a regular file")},
#endif
    };
#ifndef _WIN32
    // Index 2 is the FIFO's row in the table above; a row inserted before it would make the wrong
    // path here. Nothing ever opens the other end, so a reader that did a plain blocking open
    // would hang in this case rather than fail.
    ASSERT_EQ(mkfifo(QFile::encodeName(cases[2].file).constData(), 0600), 0);
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        QString error;
        EXPECT_FALSE(readRuleFile(c.file, &error));
        EXPECT_EQ(error, c.message);
    }
}

TEST(ActionRules, WildcardsStandForAnyRunOfCharacters)
{
    struct Case {
        const char *pattern, *text;
        bool match;
    } cases[] = {
        {"MainWindow/actionOpen", "MainWindow/actionOpen", true},
        {"MainWindow/actionOpen", "MainWindow/actionOpen2", false},
        {"*/actionOpen", "MainWindow/menubar/menuFile/actionOpen", true},
        {"Main*/*Open", "MainWindow/actionOpen", true},
        {"*", "", true},
        {"a*b*c", "abbbc", true},
        {"a*b*c", "acb", false},
        {"*Save", "Save As", false},
        {"Save*", "Save As", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        EXPECT_EQ(wildcardMatch(QString::fromUtf8(c.pattern), QString::fromUtf8(c.text)), c.match);
    }
}

// Against the plain definition, on every pattern and text of a small alphabet up to a size.
TEST(ActionRules, WildcardsAgreeWithTheDefinition)
{
    // Does pattern[p..] match text[t..]? Memoised over (p, t).
    const auto reference = [](const QString& pattern, const QString& text) {
        // One row and column more than there are characters, because p and t may stand at the very
        // end. -1 means not computed yet; 0 and 1 are results.
        std::vector<std::vector<int>> memo(size_t(pattern.size()) + 1,
                                           std::vector<int>(size_t(text.size()) + 1, -1));
        // A std::function, since the lambda has to call itself by name. Every call moves p or t
        // forward, so the recursion ends.
        std::function<bool(int, int)> at = [&](int p, int t) -> bool {
            // This reference stays valid through the recursive calls below because the vectors are
            // never resized.
            int& known = memo[size_t(p)][size_t(t)];
            if (known >= 0)
                return known;
            bool result;
            if (p == pattern.size())
                result = t == text.size();
            else if (pattern[p] == QLatin1Char('*'))
                result = at(p + 1, t) || (t < text.size() && at(p, t + 1));
            else
                result = t < text.size() && pattern[p] == text[t] && at(p + 1, t + 1);
            known = result;
            return result;
        };
        return at(0, 0);
    };
    // Every word over the alphabet from length 0 up to size, each once. Round n lengthens the
    // words of length n by one letter.
    const auto all = [](const QString& alphabet, int size) {
        QStringList words{QString()};
        for (int n = 0; n < size; ++n) {
            // The loop appends to words, so it walks a copy; appending to the list being iterated
            // could invalidate the iterators.
            const QStringList before = words;
            for (const QString& word : before) {
                // Shorter words were lengthened in earlier rounds; taking them again would produce
                // duplicates.
                if (word.size() == n) {
                    for (QChar c : alphabet)
                        words << word + c;
                }
            }
        }
        return words;
    };
    // 364 patterns (1 + 3 + 9 + 27 + 81 + 243) against 127 texts, about 46,000 pairs. Raising
    // either size multiplies that by roughly the size of its alphabet.
    const QStringList patterns = all(QStringLiteral("ab*"), 5);
    const QStringList texts = all(QStringLiteral("ab"), 6);
    for (const QString& pattern : patterns) {
        for (const QString& text : texts) {
            // ASSERT stops at the first disagreement; a broken matcher would otherwise report
            // thousands of pairs.
            ASSERT_EQ(wildcardMatch(pattern, text), reference(pattern, text))
                << pattern.toStdString() << " ~ " << text.toStdString();
        }
    }
}

// A long pattern against a long name, shaped so that trying each place of a star anew costs
// pattern × text: hundreds of these end well within the test's time limit only when matching
// is linear.
TEST(ActionRules, LongPatternsMatchInLinearTime)
{
    // With the first pattern below, a matcher that restarts at each place compares 10,000 a's
    // before missing the b, at some 54,000 places: about 540 million comparisons for a single
    // match.
    const QString name = QString(64000, QLatin1Char('a'));
    struct Case {
        QString pattern;
        bool match;
    } cases[] = {
        {QLatin1Char('*') + QString(10000, QLatin1Char('a')) + QLatin1Char('b'), false},
        {QLatin1Char('*') + QString(10000, QLatin1Char('a')), true},
        {QString(5000, QLatin1Char('a')) + QStringLiteral("*b*") + QString(5000, QLatin1Char('a')), false},
        {QStringLiteral("a*a*a*") + QString(9000, QLatin1Char('a')) + QStringLiteral("*a"), true},
    };
    for (const Case& c : cases) {
        // Nothing here measures time. The repetition turns a slow matcher into a test that
        // overruns its limit.
        for (int round = 0; round < 400; ++round)
            ASSERT_EQ(wildcardMatch(c.pattern, name), c.match) << c.pattern.left(20).toStdString();
    }
}

TEST(ActionRules, FirstMatchingRuleWins)
{
    QString error;
    // The rules overlap on purpose, and their order matters to the cases below. The last has no
    // name, so it is reported by its position counted from one, "#5", unlike the zero-based
    // indices in error messages.
    const auto set = parseRules(R"({"rules": [
      {"name": "open", "event": "triggered", "path": "*/actionOpen", "record": {"fncode": 1}},
      {"name": "button", "class": "QAbstractButton", "trigger": ["mouse", "keyboard"], "record": {"fncode": 2}},
      {"name": "save", "shortcut": "CTRL+S, Ctrl+Shift+S", "record": {"fncode": 3}},
      {"name": "plus", "shortcut": "Ctrl++", "record": {"fncode": 4}},
      {"text": "计算*", "record": {"fncode": 5}}]})",
                                &error);
    ASSERT_TRUE(set) << error.toStdString();
    // The object's own class first, then its bases, so a rule for QAbstractButton also takes a
    // QPushButton.
    const QStringList button = {QStringLiteral("QPushButton"), QStringLiteral("QAbstractButton"),
                                QStringLiteral("QWidget"), QStringLiteral("QObject")};
    const QStringList action = {QStringLiteral("QAction"), QStringLiteral("QObject")};
    struct Case {
        const char* what;
        // Filled by position: event, path, classes, text, shortcut, trigger. Text and shortcut are
        // neighbours of the same kind, so a swap would still compile.
        ActionFacts facts;
        QString rule; // empty: none
    } cases[] = {
        {"path and event",
         {Event::triggered, QStringLiteral("W/menu/actionOpen"), action, {}, {}, Trigger::menu},
         QStringLiteral("open")},
        {"path, other event",
         {Event::clicked, QStringLiteral("W/actionOpen"), button, {}, {}, Trigger::program},
         QString()},
        {"inherited class",
         {Event::clicked, QStringLiteral("W/ok"), button, {}, {}, Trigger::mouse},
         QStringLiteral("button")},
        {"class, other trigger",
         {Event::clicked, QStringLiteral("W/ok"), button, {}, {}, Trigger::program},
         QString()},
        {"shortcut written otherwise",
         {Event::triggered,
          QStringLiteral("W/s"),
          action,
          {},
          QStringLiteral("Ctrl+S, Ctrl+Shift+S"),
          Trigger::menu},
         QStringLiteral("save")},
        {"plus key",
         {Event::triggered, QStringLiteral("W/p"), action, {}, QStringLiteral("Ctrl++"), Trigger::menu},
         QStringLiteral("plus")},
        {"text",
         {Event::triggered, QStringLiteral("W/c"), action, QStringLiteral("计算全部"), {}, Trigger::menu},
         QStringLiteral("#5")},
        {"two rules match: the first",
         {Event::triggered,
          QStringLiteral("W/actionOpen"),
          action,
          QStringLiteral("计算"),
          {},
          Trigger::menu},
         QStringLiteral("open")},
        {"nothing",
         {Event::triggered, QStringLiteral("W/x"), action, QStringLiteral("x"), {}, Trigger::menu},
         QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A null result means no rule matched and is turned into the empty string the table uses
        // for none.
        const Rule* rule = set->match(c.facts);
        EXPECT_EQ(rule ? rule->name : QString(), c.rule);
    }
    EXPECT_TRUE(set->concerns(Event::currentChanged)); // the unnamed text rule takes every event
}

// A follow-on is taken only by a rule that asks for follow-ons, and such a rule takes nothing
// else.
TEST(ActionRules, FollowOnsAreTakenOnlyByRulesThatAskForThem)
{
    QString error;
    const std::optional<RuleSet> set = parseRules(R"({"rules": [
      {"name": "after new", "path": "*/tabs", "follows": "*/actionNew", "record": {"fncode": 1}},
      {"name": "tabs", "path": "*/tabs", "record": {"fncode": 2}}]})",
                                                  &error);
    ASSERT_TRUE(set) << error.toStdString();
    const QStringList classes{QStringLiteral("QTabWidget")};
    struct Case {
        const char* what;
        QString follows;
        QString rule;
    } cases[] = {
        {"the user's own", QString(), QStringLiteral("tabs")},
        {"following the action asked for", QStringLiteral("W/actionNew"), QStringLiteral("after new")},
        {"following another", QStringLiteral("W/actionQuit"), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ActionFacts facts;
        facts.event = Event::currentChanged;
        facts.path = QStringLiteral("W/tabs");
        facts.classes = classes;
        facts.trigger = Trigger::menu;
        facts.follows = c.follows;
        const Rule* rule = set->match(facts);
        EXPECT_EQ(rule ? rule->name : QString(), c.rule);
    }
}

TEST(ActionRules, TemplatesTakeValuesAndKeepTheirTypes)
{
    const QJsonObject record = QJsonDocument::fromJson(R"({"fncode": 1009, "index": "${index}",
        "label": "page ${index} of ${window}", "nested": {"who": ["${user}"]}, "missing": "${nothing}"})")
                                   .object();
    // Receives the bare name without ${ }. The return type is spelled out because the branches
    // return different types.
    const Lookup lookup = [](const QString& name) -> QJsonValue {
        if (name == QLatin1String("index"))
            return 2;
        if (name == QLatin1String("window"))
            return QStringLiteral("MainWindow");
        if (name == QLatin1String("user"))
            return QStringLiteral("张三");
        return QString();
    };
    // A placeholder that is the whole string keeps the value's type, so index becomes the number
    // 2, while inside longer text it becomes characters. QJsonObject orders its keys, hence
    // "missing" before "nested" here.
    EXPECT_EQ(QJsonDocument(expandRecord(record, lookup)).toJson(QJsonDocument::Compact),
              QByteArray(R"({"fncode":1009,"index":2,"label":"page 2 of MainWindow","missing":"",)"
                         R"("nested":{"who":["张三"]}})"));
}

// The record text written directly is what Qt writes of the expanded object, for values of
// every JSON type and strings that need escaping (a surrogate that is not half of a pair
// among them, which Qt writes as "\udc00").
TEST(ActionRules, RecordTextIsWhatQtWritesOfTheRecord)
{
    const QJsonObject record =
        QJsonDocument::fromJson(R"({"z": "${z}", "a": "${a}", "n": [1, 2.5, -0.1, 1e300, true,
        null, {"in": "${s} and ${a}"}], "s": "${s}", "plain": "x", "t": "${t}", "big": 12345678901234567890})")
            .object();
    ASSERT_FALSE(record.isEmpty());
    const QString awkward = QStringLiteral("\"quoted\" \\ back/slash \b\f\n\r\t \x01\x1f \x7f é 计算 😀") +
                            QChar(0) + QStringLiteral("end");
    const QJsonValue values[] = {QString(),
                                 awkward,
                                 0,
                                 -0.0,
                                 -3,
                                 10,
                                 -120,
                                 4.5,
                                 999999999999999.0,
                                 1e15 + 1,
                                 0.1,
                                 1e-7,
                                 123456789012.0,
                                 true,
                                 false,
                                 QJsonValue(QJsonValue::Null),
                                 QJsonArray{1, awkward},
                                 QString(QChar(0xdc00)) + QStringLiteral("lone") + QChar(0xd800),
                                 QJsonObject{{awkward, awkward}, {QStringLiteral("k"), 2}}};
    for (const QJsonValue& value : values) {
        SCOPED_TRACE(QJsonDocument(QJsonArray{value}).toJson().toStdString());
        const Lookup lookup = [&](const QString& name) -> QJsonValue {
            if (name == QLatin1String("s"))
                return awkward;
            if (name == QLatin1String("t"))
                return QString();
            return value;
        };
        QString text, fromPieces;
        writeRecord(record, lookup, text);
        EXPECT_EQ(text.toUtf8(), QJsonDocument(expandRecord(record, lookup)).toJson(QJsonDocument::Compact));
        writeRecord(recordPieces(record), lookup, fromPieces);
        EXPECT_EQ(fromPieces, text);
    }
}
