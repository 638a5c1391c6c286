#include "tests/support/harness.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>

#include "contract/VRNCommon.h"

namespace zemtest {
namespace {

// Sandbox saves and restores exactly these, so a variable that a test or isolate() changes must be
// listed here or it leaks into the next test.
const char* const sandboxVariables[] = {"ZEM_REGISTRY_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "ZEM_TRACE",
                                        "ZEM_COLLECTOR_OUTPUT"};

} // namespace

QLibrary& collectorLibrary()
{
    static QLibrary library(libraryPath("testcollector"));
    if (!library.isLoaded() && !library.load())
        throw std::runtime_error(library.errorString().toStdString());
    return library;
}

namespace {

// The cast checks nothing: Fn must match the exported function's real signature.
template <class Fn>
Fn resolve(QLibrary& library, const char* symbol)
{
    auto fn = reinterpret_cast<Fn>(library.resolve(symbol));
    if (!fn)
        throw std::runtime_error(std::string("missing ") + symbol + " in " +
                                 library.fileName().toStdString());
    return fn;
}

void copyFile(const QString& from, const QString& to)
{
    // QFile::copy refuses to overwrite, so an earlier copy has to go first. A missing target is no
    // error.
    QFile::remove(to);
    if (!QFile::copy(from, to))
        throw std::runtime_error("cannot copy " + from.toStdString());
}

} // namespace

QString libraryPath(const char* name)
{
    static const QHash<QString, QString> paths = {
        {QStringLiteral("ZEM"), QStringLiteral(ZEM_TEST_LIBRARY)},
        {QStringLiteral("testcollector"), QStringLiteral(ZEM_TEST_COLLECTOR)},
        {QStringLiteral("testservice"), QStringLiteral(ZEM_TEST_SERVICE)},
        {QStringLiteral("testservice_nofactory"), QStringLiteral(ZEM_TEST_SERVICE_NOFACTORY)},
        {QStringLiteral("testhost"), QStringLiteral(ZEM_TEST_HOST)},
        {QStringLiteral("KPWUserActionLog"), QStringLiteral(ZEM_TEST_ACTIONLOG)},
    };
    // An unknown name gives an empty string, which shows only later as a failed load or copy.
    return paths.value(QString::fromLatin1(name));
}

QString readAll(const QString& file)
{
    // A file that cannot be opened reads as empty, so callers cannot tell a missing file from an
    // empty one.
    QFile f(file);
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
}

Sandbox::Sandbox()
{
    // A null value records that the variable was unset. Saving comes before isolate(), which may
    // overwrite some of these variables.
    for (const char* name : sandboxVariables)
        saved.append({name, qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray()});
    qunsetenv("ZEM_TRACE");
    qunsetenv("ZEM_COLLECTOR_OUTPUT");
    isolate();
    // The collector's state outlives each sandbox, so what an earlier test left there is cleared
    // here.
    collector().reset();
}

Sandbox::~Sandbox()
{
    restore();
    for (const auto& variable : saved) {
        // isNull rather than isEmpty, so that a variable once set to an empty value comes back
        // empty instead of being removed.
        if (variable.second.isNull())
            qunsetenv(variable.first.constData());
        else
            qputenv(variable.first.constData(), variable.second);
    }
}

QString Sandbox::userFolder() const
{
    // The parts are joined without a separator, so the data path has to end with its own.
    return getUserAppDataPath() + QLatin1String(ZEMActionLog::userRuleFolder);
}

void Sandbox::writeFile(const QString& file, const QByteArray& content) const
{
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    // Replaces earlier content, and a short write counts as a failure too.
    if (!f.open(QIODevice::WriteOnly) || f.write(content) != content.size())
        throw std::runtime_error("cannot write " + file.toStdString());
}

TestCollectorState& Sandbox::collector() const
{
    return *resolve<TestCollectorStateFn>(collectorLibrary(), "testCollectorState")();
}

std::vector<CollectorCall> Sandbox::collectorCalls(const std::string& method) const
{
    std::vector<CollectorCall> matching;
    // Calls can arrive on other threads, so the list is copied under its lock and the result stays
    // valid as more come in. An empty method name matches every call.
    std::lock_guard<std::mutex> guard(collector().lock);
    for (const CollectorCall& call : collector().calls) {
        if (method.empty() || call.method == method)
            matching.push_back(call);
    }
    return matching;
}

QString placeZemCopy(const QString& folder, const QString& service)
{
    QDir().mkpath(folder);
    const QString copy = folder + QLatin1Char('/') + zemFileName();
    copyFile(libraryPath("ZEM"), copy);
    if (!service.isEmpty())
        copyFile(service, folder + QLatin1Char('/') + serviceFileName());
    return copy;
}

HostRun runTestHost(const QStringList& arguments, const QList<QPair<QString, QString>>& variables)
{
    return runTestHost(arguments, variables, [](QIODevice&) {});
}

HostRun runTestHost(const QStringList& arguments, const QList<QPair<QString, QString>>& variables,
                    const std::function<void(QIODevice& input)>& whileRunning)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& variable : variables) {
        // An empty value means removal, so a variable cannot be passed to the host as set but
        // empty.
        if (variable.second.isEmpty())
            environment.remove(variable.first);
        else
            environment.insert(variable.first, variable.second);
    }
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(libraryPath("testhost"), arguments);
    if (process.waitForStarted(60000))
        whileRunning(process);
    HostRun run;
    // A host that never started also ends up here, because waitForFinished returns false when no
    // process is running. The run then keeps exitedNormally false and exitCode -1.
    if (!process.waitForFinished(60000)) {
        process.kill();
        process.waitForFinished();
        run.standardError = "testhost did not finish: " + process.readAllStandardError();
        return run;
    }
    run.exitedNormally = process.exitStatus() == QProcess::NormalExit;
    run.exitCode = process.exitCode();
    run.standardError = process.readAllStandardError();
    return run;
}

ZemCopy::ZemCopy(const QString& folder, const QString& service) : copyFolder(folder)
{
    const QString copy = placeZemCopy(folder, service);
    library.setFileName(copy);
    if (!library.load())
        throw std::runtime_error(library.errorString().toStdString());
    // Valid only while the copy is loaded: after unload(), client() must not be called.
    entry = resolve<ZemEntryPoint>(library, "zem");
}

ZemCopy::~ZemCopy()
{
    // The pointer alone is not enough: when loading fails, serviceLibrary() throws but leaves an
    // unloaded QLibrary behind. The ZEM copy itself stays loaded, since destroying a QLibrary does
    // not unload it.
    if (serviceLib && serviceLib->isLoaded())
        serviceStop();
}

void ZemCopy::unload()
{
    // The service is stopped while the ZEM copy is still mapped. Its library stays loaded, so the
    // destructor calls serviceStop() once more.
    if (serviceLib && serviceLib->isLoaded())
        serviceStop();
    if (library.isLoaded())
        library.unload();
}

QLibrary& ZemCopy::serviceLibrary()
{
    if (!serviceLib) {
        // Loading a path that the process already has open yields the same module, so these
        // controls act on the very state the ZEM copy's service uses.
        serviceLib = std::make_unique<QLibrary>(copyFolder + QLatin1Char('/') + serviceFileName());
        if (!serviceLib->load())
            throw std::runtime_error(serviceLib->errorString().toStdString());
    }
    return *serviceLib;
}

TestServiceState& ZemCopy::service()
{
    return *resolve<TestServiceStateFn>(serviceLibrary(), "testServiceState")();
}

void ZemCopy::serviceEmit(const QString& topic, const QString& json)
{
    resolve<TestServiceEmitFn>(serviceLibrary(), "testServiceEmit")(topic, json);
}

void ZemCopy::serviceStart(const QString& topic, const QString& json)
{
    resolve<TestServiceStartFn>(serviceLibrary(), "testServiceStart")(topic, json);
}

void ZemCopy::serviceStop()
{
    resolve<TestServiceStopFn>(serviceLibrary(), "testServiceStop")();
}

CommandResult runCommand(const QString& program, const QStringList& args, const QByteArray& input,
                         const QString& folder, int timeoutMs)
{
    QProcess process;
    if (!folder.isEmpty())
        process.setWorkingDirectory(folder);
    process.start(program, args);
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished(timeoutMs);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

} // namespace zemtest
