// zemctl register and unregister: a collector library under the ProgID, as an installer
// writes it.
#include <QtCore/QFileInfo>

#include "peers/collector/ZEMReferenceCollector.h"
#include "peers/comserver/comserver.h"
#include "contract/IZEMCollector.h"
#include "peers/forwarder/ZEMForwarder.h"
#include "tools/zemctl/command.h"
#include "tools/zemctl/host.h"

namespace ZEM::Zemctl {
namespace {

// Initialized before the registrations at the end of this file, as order within one file is that
// of definition. The make functions read it only when commands() calls them.
const QString progId = QString::fromLatin1(ZEMCollectorProgId);

// The user's scope is the default, so --user changes nothing except that it conflicts with
// --machine.
ZEM::ComServer::Scope scopeOf(QCommandLineParser& parser)
{
    if (parser.isSet(QStringLiteral("user")) && parser.isSet(QStringLiteral("machine")))
        throw Failure(QStringLiteral("--user and --machine exclude each other"), true);
    return parser.isSet(QStringLiteral("machine")) ? ZEM::ComServer::Scope::Machine
                                                   : ZEM::ComServer::Scope::User;
}

QString scopeName(ZEM::ComServer::Scope scope)
{
    return scope == ZEM::ComServer::Scope::User ? QStringLiteral("the user") : QStringLiteral("the machine");
}

// Settles a path and a class id from one of three sources (the forwarding collector, the installed
// reference collector, or a named library), has the pair tried out, and only then writes the
// registration.
int registerCollector(QCommandLineParser& parser, const QStringList& args)
{
    if (args.size() > 1)
        throw Failure(QStringLiteral("register takes at most one LIBRARY"), true);
    const ZEM::ComServer::Scope scope = scopeOf(parser);
    QString path;
    // The reference collector's id is the starting value; --forwarder or --clsid replaces it
    // below.
    QString clsid = ZEM::ComServer::guidText(CLSID_ZEMReferenceCollector);
    const bool forwarder = parser.isSet(QStringLiteral("forwarder"));
    // --forwarder fixes both path and class id, so anything that names either one again is
    // refused.
    if (forwarder && (!args.isEmpty() || parser.isSet(QStringLiteral("clsid"))))
        throw Failure(QStringLiteral("--forwarder takes neither LIBRARY nor --clsid"), true);
    if (forwarder) {
        // The temporary Library lasts until the end of this statement; the path is kept in a
        // string of its own.
        path = Library(parser.value(QStringLiteral("library"))).forwarderPath();
        clsid = ZEM::ComServer::guidText(CLSID_ZEMForwarder);
    } else if (args.isEmpty()) {
        path = Library(parser.value(QStringLiteral("library"))).collectorPath();
    } else {
        // Made absolute because a registration is read later by processes with other working
        // directories.
        path = QFileInfo(args.first()).absoluteFilePath();
        // Without this test a named library would be registered under the reference collector's
        // class id, which is still in clsid here.
        if (!parser.isSet(QStringLiteral("clsid")))
            throw Failure(QStringLiteral("give the class id of %1 with --clsid").arg(args.first()), true);
    }
    if (parser.isSet(QStringLiteral("clsid"))) {
        const QString text = parser.value(QStringLiteral("clsid"));
        // Also reached without LIBRARY, in which case the given id replaces the default for the
        // installed reference collector. The parsed id goes straight into clsid.
        if (!ZEM::ComServer::readClassId(text, clsid))
            throw Failure(
                QStringLiteral("\"%1\" is not a class id like {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}")
                    .arg(text),
                true);
    }
    // The server must load and make its class, so that a broken registration is never written.
    const QString problem = ZEM::ComServer::serverProblem(path, clsid, false);
    if (!problem.isEmpty())
        throw Failure(problem);
    if (!ZEM::ComServer::registerServer(clsid, progId, path, scope))
        throw Failure(
            QStringLiteral("cannot write the registration for %1 (permission?)").arg(scopeName(scope)));
    out(QStringLiteral("registered %1 as %2 %3 for %4\n").arg(path, progId, clsid, scopeName(scope)));
    return 0;
}

// Takes the class id from the registration in the chosen scope, so the user does not have to give
// it, and removes that entry. The collector's path is not asked for.
int unregisterCollector(QCommandLineParser& parser, const QStringList& args)
{
    if (!args.isEmpty())
        throw Failure(QStringLiteral("unregister takes no arguments"), true);
    const ZEM::ComServer::Scope scope = scopeOf(parser);
    const QString registered = ZEM::ComServer::registeredClass(progId, scope);
    QString clsid;
    // An entry whose class id cannot be read is reported like an absent one, since removal needs a
    // valid id. The closing message prints the text as it was registered, not the parsed form.
    if (registered.isEmpty() || !ZEM::ComServer::readClassId(registered, clsid))
        throw Failure(
            QStringLiteral("no collector is registered under %1 for %2").arg(progId, scopeName(scope)));
    if (!ZEM::ComServer::unregisterServer(clsid, progId, scope))
        throw Failure(
            QStringLiteral("cannot remove the registration for %1 (permission?)").arg(scopeName(scope)));
    out(QStringLiteral("removed %1 %2 for %3\n").arg(progId, registered, scopeName(scope)));
    return 0;
}

Command makeRegister()
{
    // The description names the ProgID through %1, so the help follows the constant.
    return {
        QStringLiteral("register"),
        QStringLiteral("[--user | --machine] [--forwarder | LIBRARY --clsid GUID]"),
        QStringLiteral("Registers a collector library under %1, as an installer would:\n"
                       "the reference collector installed with zemctl, the forwarding collector\n"
                       "beside it (--forwarder), or LIBRARY serving GUID.")
            .arg(progId),
        {options::user(),
         options::machine(),
         {QStringLiteral("forwarder"), QStringLiteral("The forwarding collector installed with zemctl.")},
         {QStringLiteral("clsid"), QStringLiteral("Class id that LIBRARY serves."), QStringLiteral("GUID")}},
        registerCollector};
}

Command makeUnregister()
{
    return {QStringLiteral("unregister"),
            QStringLiteral("[--user | --machine]"),
            QStringLiteral("Removes the registration of %1 for the user or the machine.").arg(progId),
            {options::user(), options::machine()},
            unregisterCollector};
}

// One source file may add several commands: each needs its own object, and commands() sorts them
// by name whatever the order here.
const Registration registerRegistration(&makeRegister);
const Registration unregisterRegistration(&makeUnregister);

} // namespace
} // namespace ZEM::Zemctl
