// zemctl run: a host run over a stream of actions, one a line.
#include <QtCore/QFile>
#include <QtCore/QTextCodec>

#include <memory>

#include "peers/comserver/comserver.h"
#include "contract/IZEMCollector.h"
#include "records/catalogue.h"
#include "tools/zemctl/command.h"
#include "tools/zemctl/host.h"
#include "tools/zemctl/runline.h"

namespace ZEM::Zemctl {
namespace {

// The longest input line taken, in bytes; a longer one is reported and skipped.
constexpr qint64 maxLineBytes = 1 << 20;

// Lines of UTF-8 text, each read with bounded memory.
class LineReader {
public:
    // Only a reference is kept, so the device must outlive the reader and already be open.
    explicit LineReader(QIODevice& device) : input(device) {}

    enum Status { Line, TooLong, NotUtf8, End };

    // Gives one line per call. `line` is set for Line and for NotUtf8, and keeps its former
    // content for TooLong and End, so a caller should use it only after Line.
    Status next(QString& line)
    {
        // A read blocks until a line, or gives nothing at the end of the input. It takes at
        // most one byte past the longest line (Qt reads one less than the size given).
        QByteArray bytes = input.readLine(maxLineBytes + 2);
        if (bytes.isEmpty())
            return End;
        ++number;
        // A line of 1048576 bytes plus a newline is read as 1048577 bytes ending in '\n' and
        // passes; one byte more leaves no newline in the piece and is too long. A carriage return
        // before the newline counts as part of the line.
        if (!bytes.endsWith('\n') && bytes.size() > maxLineBytes) {
            // Drop the rest of the line, a bounded piece at a time.
            while (!bytes.isEmpty() && !bytes.endsWith('\n'))
                bytes = input.readLine(maxLineBytes + 2);
            return TooLong;
        }
        // "ab\r\n" and "ab\n" both become "ab". A last line with no newline is kept whole.
        if (bytes.endsWith('\n'))
            bytes.chop(bytes.endsWith("\r\n") ? 2 : 1);
        // A byte-order mark is taken off the first line only.
        QTextCodec::ConverterState state(number == 1
                                             ? QTextCodec::ConvertInvalidToNull
                                             : QTextCodec::ConvertInvalidToNull | QTextCodec::IgnoreHeader);
        line = utf8->toUnicode(bytes.constData(), bytes.size(), &state);
        // Both counts are needed: a character cut short by the end of the line, such as the bytes
        // E2 82 without their third, is left as remaining and not counted as invalid.
        return state.invalidChars > 0 || state.remainingChars > 0 ? NotUtf8 : Line;
    }
    // The number of the line last read, from 1. It also counts rejected lines, so run() can name
    // the right one, and it decides which line may begin with a byte-order mark.
    int number = 0;

private:
    QIODevice& input;
    // Qt owns the codec, so it is not deleted here.
    QTextCodec* const utf8 = QTextCodec::codecForName("UTF-8");
};

// Maps each parsed line to one call on the client at most. The client is borrowed and must outlive
// the runner; the code index is built once and serves every lookup.
class Runner {
public:
    Runner(IZEM* client, const QString& recordTopic)
        : zem(client), topic(recordTopic),
          index(ZEM::indexCodes(ZEM::ActionCatalogue, ZEM::ActionCatalogueSize))
    {
    }

    // Acts on one parsed line; false with `problem` set for a bad one.
    bool act(const RunLine& line, QString& problem)
    {
        QJsonObject record = line.record;
        switch (line.kind) {
        // A line with nothing to do counts as a success, so it does not affect the exit status.
        case RunLine::Skip:
            return true;
        case RunLine::Bad:
            problem = line.problem;
            return false;
        case RunLine::Raw:
            zem->sendRaw(line.topic, line.payload);
            return true;
        case RunLine::Record:
            // The -1 fills the place where a catalogue code goes in the CodeRecord case, for a
            // record that came without one.
            zem->logAction(topic, record, -1);
            return true;
        case RunLine::Code:
        case RunLine::CodeRecord:
            // Both forms that carry a code are checked before any call, so a code outside the
            // catalogue never reaches the client.
            if (!ZEM::findAction(index, ZEM::ActionCatalogue, line.code)) {
                problem = QStringLiteral("code %1 is not in the catalogue").arg(line.code);
                return false;
            }
            if (line.kind == RunLine::Code)
                zem->logActionByCode(line.code, topic);
            else
                zem->logAction(topic, record, line.code);
            return true;
        }
        // Reached only by a kind that has no case above.
        return true;
    }

private:
    IZEM* zem;
    QString topic;
    ZEM::CodeIndex index;
};

// Checks options, context, input and output before it loads the library, so trouble with those
// ends the command before the host run starts. Once lines are being read, a bad one is reported
// and counted, and the run goes on.
int run(QCommandLineParser& parser, const QStringList& args)
{
    if (!args.isEmpty())
        throw Failure(QStringLiteral("run takes no arguments; actions come from --input or standard input"),
                      true);
    const bool registered = parser.isSet(QStringLiteral("registered"));
    if (registered && parser.isSet(QStringLiteral("collector")))
        throw Failure(QStringLiteral("--registered and --collector exclude each other"), true);
    // Declared ahead of the library because the client is given its address below; locals are
    // destroyed in reverse order, so it outlives them.
    ContextProvider provider;
    provider.apply(parser);
    QFile input;
    if (parser.isSet(QStringLiteral("input"))) {
        input.setFileName(parser.value(QStringLiteral("input")));
        if (!input.open(QIODevice::ReadOnly))
            throw Failure(QStringLiteral("cannot read %1: %2").arg(input.fileName(), input.errorString()));
    } else if (!input.open(stdin, QIODevice::ReadOnly)) {
        throw Failure(QStringLiteral("cannot read standard input"));
    }
    // "-" means standard output, the default for the private collector.
    const QString output = parser.isSet(QStringLiteral("collector"))
                               ? parser.value(QStringLiteral("collector"))
                               : QStringLiteral("-");
    // With --registered this path is not used, so there is nothing to check.
    if (!registered)
        checkWritable(output);

    // Comes before the collector and the watch so that both are destroyed while the library object
    // still exists.
    Library library(parser.value(QStringLiteral("library")));
    std::unique_ptr<PrivateCollector> collector;
    std::unique_ptr<CollectorWatch> watch; // the registered collector, when it is the reference one
    if (registered) {
        const QString progId = QString::fromLatin1(ZEMCollectorProgId);
        if (ZEM::ComServer::classOfProgId(progId).isEmpty())
            throw Failure(
                QStringLiteral("no collector is registered under %1 (see zemctl register)").arg(progId));
        // An empty answer leaves `watch` null as well: a registered collector other than the
        // reference one cannot be asked about lost writes.
        const QString reference = registeredReferenceCollector();
        if (!reference.isEmpty())
            watch = std::make_unique<CollectorWatch>(reference);
    } else {
        collector = std::make_unique<PrivateCollector>(library, output, false);
    }
    IZEM* zem = library.client();
    // The provider is set before initialize(), so values are available from set-up on. The module
    // follows set-up, as its option's help promises.
    zem->setValueProvider(&provider);
    zem->initialize(QStringLiteral("zemctl"), QStringLiteral("run"));
    if (parser.isSet(QStringLiteral("module")))
        zem->registerModule(parser.value(QStringLiteral("module")));
    Runner runner(zem, parser.value(QStringLiteral("topic")));
    LineReader lines(input);
    int bad = 0;
    QString line;
    // act() returns true for a handled or skipped line, and the loop goes on. Reaching the report
    // below therefore means `problem` has been filled by one of the three branches.
    for (LineReader::Status status; (status = lines.next(line)) != LineReader::End;) {
        QString problem;
        if (status == LineReader::TooLong)
            problem = QStringLiteral("longer than %1 bytes").arg(maxLineBytes);
        else if (status == LineReader::NotUtf8)
            problem = QStringLiteral("not valid UTF-8");
        else if (runner.act(parseRunLine(line), problem))
            continue;
        err(QStringLiteral("line %1: %2; skipped").arg(lines.number).arg(problem));
        ++bad;
    }
    // Shutdown comes first, while the provider is still attached; then the client lets go of its
    // pointer. Lost writes are asked for only after that, so the whole run lies behind the answer.
    zem->shutdown();
    zem->setValueProvider(nullptr);
    // The registered collector is not given --collector, so its output is taken from the
    // environment. An unset and an empty variable both count as "-".
    const QByteArray registeredOutput = qgetenv("ZEM_COLLECTOR_OUTPUT");
    // Exactly one of the two pointers can be set. With neither, the text stays empty and no loss
    // is reported.
    const QString lost =
        collector ? collector->lostWrites()
        : watch   ? watch->lostWrites(registeredOutput.isEmpty() ? QStringLiteral("-")
                                                                 : QFile::decodeName(registeredOutput))
                  : QString();
    if (!lost.isEmpty()) {
        err(lost);
        return 1;
    }
    // The count is reduced to 0 or 1: five bad lines still exit with 1.
    return bad ? 1 : 0;
}

Command make()
{
    // An option given a third string takes a value; "registered" has none and is a plain switch.
    return {
        QStringLiteral("run"),
        QStringLiteral("[--collector OUTPUT | --registered] [--context FILE] [--module NAME] [--input FILE]"),
        QStringLiteral("A host run: set-up, an optional module registration, one action per input line,\n"
                       "take-down. A line is a catalogue code (1010), a code and a JSON record\n"
                       "(1010 {\"prjname\":\"x\"}), a JSON record ({...}), or \"raw TOPIC PAYLOAD\".\n"
                       "Blank lines and lines starting with # are skipped. Bad lines (a code outside the\n"
                       "catalogue, bad JSON, text that is not UTF-8, more than 1 MiB) are reported with\n"
                       "their number and skipped; the exit status is then 1. The reference collector\n"
                       "writes each call as a JSON line to OUTPUT (default: standard output); the run\n"
                       "fails when it could not write one."),
        {{QStringLiteral("collector"),
          QStringLiteral("File the reference collector appends to (- for stdout)."),
          QStringLiteral("OUTPUT")},
         {QStringLiteral("registered"),
          QStringLiteral("Use the collector registered on this machine instead.")},
         {QStringLiteral("module"), QStringLiteral("Register the module NAME after set-up."),
          QStringLiteral("NAME")},
         {QStringLiteral("input"), QStringLiteral("Read actions from FILE instead of standard input."),
          QStringLiteral("FILE")},
         options::context(),
         options::set(),
         options::topic()},
        run};
}

const Registration registration(&make);

} // namespace
} // namespace ZEM::Zemctl
