// ZEM: the host's interface to the user-action recorder.
//
// A host loads the ZEM library (ZEM.dll on Windows, libZEM.so elsewhere), resolves the
// export `zem` and talks to the one client object through these interfaces. The order of
// the operations in each class is the binary contract with hosts and never changes.
//
// Every operation returns void and reports no failure; none throws an exception of its
// own. Operations run on the caller's thread.
#pragma once

#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <cstdint>

// The two COM types the relays pass through, as the system's COM spells them: BSTR, a
// length-prefixed UTF-16 string, and LONG, a 32-bit integer. Nothing else of COM is
// declared here. An identical typedef may be repeated, so the system's COM headers can
// stand before or after this one.
#if defined(_WIN32)
typedef wchar_t* BSTR;
typedef long LONG;
#else
typedef char16_t* BSTR;
typedef int32_t LONG;
#endif

// The host's source of context values. The client only ever calls `value`, on the thread
// of the record being built, and never owns, copies or deletes the provider.
class IZEMValueProvider {
public:
    virtual ~IZEMValueProvider() {}
    // The host's current value for `key` (for example "ModuleID", "dognum", "sessionid").
    virtual QString value(const QString& key) = 0;
};

class IZEM {
public:
    // The client belongs to the library: hosts never delete it.
    virtual ~IZEM() {}

    // Sends {"module_name","module_version","product_identifier","product_key"} to the
    // collector's Register. Does nothing while no collector is held.
    virtual void registerModule(const QString& moduleName) = 0;

    // Mode 4 puts "SH_" before catalogue names of records built afterwards; any other
    // value leaves them plain.
    virtual void setMode(int mode) { (void)mode; }

    // Not owned; may be null (context values are then empty strings). The host keeps it
    // alive for as long as records may be built.
    virtual void setValueProvider(IZEMValueProvider* provider) = 0;

    // Creates the collector ("ZEM.ZEMClient.2") and hands it `first` and `second` in this
    // order, builds the catalogue's code index and starts the action-log service. Call it
    // and `shutdown` on the same thread.
    virtual void initialize(const QString& first, const QString& second) = 0;

    // Releases the collector and ends the client's own COM use on this thread. Records
    // still write their trace line afterwards. Repeating it does nothing.
    virtual void shutdown() = 0;

    // Forwarded unchanged to the collector's RelayA / RelayB while one is held, else
    // dropped. The strings stay the caller's: the client neither copies nor frees them.
    virtual void relayA(BSTR name, BSTR value) = 0;
    virtual void relayB(LONG kind, BSTR data) = 0;

    // Builds a record from the catalogue row of `code` and logs it as `logAction` does.
    // A code without a row does nothing at all (not even a trace line); so does every
    // code before the first `initialize`.
    virtual void logActionByCode(int code, const QString& topic) = 0;

    // Completes `record` in place (module code, catalogue fields for `code` unless the
    // record holds "fncode", context values for keys it lacks), writes it as indented
    // JSON and dispatches it under `topic`. Pass -1 when there is no code. An exception
    // thrown by the value provider leaves this call and nothing is dispatched.
    virtual void logAction(const QString& topic, QJsonObject& record, int code) = 0;

    // Dispatches `payload` under `topic` exactly as given: one trace line, then the
    // collector's Log while one is held.
    virtual void sendRaw(const QString& topic, const QString& payload) = 0;
};

// Reached from the IZEM pointer by dynamic_cast.
class IKPWUserExperiencePlan {
public:
    virtual ~IKPWUserExperiencePlan() {}
    // Stored, and passed at once to a running action-log service.
    virtual void setJoinPlan(bool join) = 0;
};

// The callback the client offers to the action-log service.
class IZEMClientImplLogAction {
public:
    // One action reported by the service: `jsonText` should hold a JSON object; anything
    // else is logged as an empty record. Safe to call from any thread.
    virtual void logActionJson(const QString& topic, const QString& jsonText) = 0;

protected:
    ~IZEMClientImplLogAction() = default;
};

#if defined(_WIN32)
#  if defined(ZEM_BUILD)
#    define ZEM_ENTRY __declspec(dllexport)
#  else
#    define ZEM_ENTRY __declspec(dllimport)
#  endif
#else
#  define ZEM_ENTRY __attribute__((visibility("default")))
#endif

// The library's only export: the one client of the process. Every call returns the same
// non-null pointer.
extern "C" ZEM_ENTRY IZEM* zem();

// The type to resolve "zem" as, for hosts that load the library at run time.
typedef IZEM* (*ZemEntryPoint)();
