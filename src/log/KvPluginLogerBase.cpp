/*
 * Builds trace records for the plug-in logger and hands them to a TICTracer it owns. The first
 * IsActive call runs LoadConfig. Under the object's lock, LoadConfig reads a log file name from
 * the INI file found through the process-wide provider. When a name is there, it sets that name on
 * the tracer and activates it. Trace builds a bracketed header (timestamp, trace ID, thread, data
 * ID, object info) and an optional body from FormatParams and ValueToText, then writes both as one
 * record. The provider is global state behind its own mutex, shared by every logger in the
 * process.
 */
#include "log/KvPluginLogerBase.h"

#include <algorithm>
#include <climits>
#include <mutex>

#include "platform/FileSys.h"
#include "platform/SysInfo.h"
#include "util/OsUtils.h"

namespace {

// Guards ConfigProvider; GetConfigFileName copies the function under it and calls the copy after
// unlocking.
std::mutex ConfigProviderMutex;
std::function<std::string()> ConfigProvider;

// Indexed by the TKvLogerTraceType ordinal, so the order must match the enumeration values 0 to 7.
const char* const TraceTypeNames[] = {"StartExecFunction", "EndExecFunction", "Message",
                                      "Error",             "SetProperty",     "GetProperty",
                                      "Create",            "Destroy"};

// Class name followed by the address in parentheses; null gives an empty string, which makes Trace
// leave out its TraceID field.
std::string ObjectTraceID(const TObject* Obj) {
    if (!Obj) return std::string();
    return Obj->ClassName() + "(" + PointerToStr(Obj) + ")";
}

std::string ObjectInfo(const TObject* Obj) {
    if (!Obj) return std::string();
    return "Object=\"" + ObjectTraceID(Obj) + "\"";
}

}  // namespace

// ---- Free functions -------------------------------------------------------------------------

void SetLogConfigFileProvider(std::function<std::string()> Provider) {
    std::lock_guard<std::mutex> Guard(ConfigProviderMutex);
    ConfigProvider = std::move(Provider);
}

// The range check stops an out-of-range cast from indexing TraceTypeNames: 8 raises EKvPluginLoger
// instead of reading past the eight names.
std::string TraceTypeToString(TKvLogerTraceType TraceType) {
    const int Ordinal = static_cast<int>(TraceType);
    if (Ordinal < ttStartExecFunction || Ordinal > ttDestroy)
        throw EKvPluginLoger(Format("Wrong TraceType %d on TraceTypeToString", Ordinal));
    return TraceTypeNames[Ordinal];
}

// The 4 is a minimum digit count, so a null pointer prints as 0x0000 and longer addresses keep all
// their digits.
std::string PointerToStr(const void* P) {
    return "0x" + IntToHex(reinterpret_cast<uintptr_t>(P), 4);
}

std::string ValueToText(const TVarRec& Value) {
    switch (Value.Kind) {
        case TVarKind::vtObject:
            return ObjectInfo(Value.Obj);
        case TVarKind::vtPointer:
            // The full width of the address: a shortened 64-bit address would name another one.
            return "Pointer(" +
                   IntToHex(reinterpret_cast<uintptr_t>(Value.Ptr), static_cast<int>(sizeof(void*) * 2)) +
                   ")";
        // All remaining kinds are formatted by VarRecToText.
        default:
            return VarRecToText(Value);
    }
}

// Pairs names and values by position and runs to the longer list: two names and three values give
// two named lines and a Param3 line, three names and no values give three lines with empty values.
// Both lists empty give an empty string, which Trace treats as no Params block.
std::string FormatParams(const std::vector<std::string>& Names, const std::vector<TVarRec>& Values) {
    std::string Result;
    const size_t Count = std::max(Names.size(), Values.size());
    for (size_t I = 0; I < Count; ++I) {
        const std::string Name = I < Names.size() ? Names[I] : "Param" + std::to_string(I + 1);
        const std::string Value = I < Values.size() ? ValueToText(Values[I]) : std::string();
        // Each entry ends in sLineBreak, so the result is a multi-line block that Trace nests
        // under "Params".
        Result += TICTracer::FormatValue(Name, Value, " ") + sLineBreak;
    }
    return Result;
}

// ---- TPluginICTracer ------------------------------------------------------------------------

TPluginICTracer::~TPluginICTracer() {
    // A draining writer thread must still find this class's GetHeaderText.
    Shutdown();
}

// Appends the host name line and the OS line after the base tracer's header text, each ended by
// sLineBreak.
std::string TPluginICTracer::GetHeaderText() {
    std::string OSText;
    try {
        OSText = GetOSDescription();
    } catch (...) {
        // An unknown system leaves the line empty rather than losing the log file.
    }
    return TICTracer::GetHeaderText() + "  Host Name:    " + GetMachineName() + sLineBreak +
           "  OS Version:   " + OSText + sLineBreak;
}

// ---- TKvPluginLogerBase ---------------------------------------------------------------------

TKvPluginLogerBase::TKvPluginLogerBase() {
    // A qualified call: during construction a derived override could not run anyway, so the tracer
    // made here is always this class's.
    FTracer = TKvPluginLogerBase::CreateTracer();
    FTracer->ErrorMode = 1;
    FTracer->SetSynchronous(true);
    // After a write error the tracer switches itself off, so IsActive then returns false and Trace
    // stops building records.
    FTracer->DeactivateOnError = true;
}

TKvPluginLogerBase::~TKvPluginLogerBase() { FTracer.reset(); }

// The executable's load address, as a decimal string, becomes the tracer's ID.
std::unique_ptr<TICTracer> TKvPluginLogerBase::CreateTracer() {
    return std::make_unique<TPluginICTracer>(
        "QuillPluginTracer", std::to_string(static_cast<uint64_t>(GetExecutableLoadAddress())));
}

// A null tracer is never active. FConfigLoaded is read without the lock as a fast path; LoadConfig
// checks it again under the lock, so concurrent first calls load the configuration only once.
bool TKvPluginLogerBase::IsActive() {
    if (!FTracer) return false;
    if (!FConfigLoaded) LoadConfig();
    return FConfigLoaded && FTracer->Active();
}

void TKvPluginLogerBase::LoadConfig() {
    TKvLockGuard Guard(*this);
    // Another thread may have finished loading while this one waited for the lock.
    if (FConfigLoaded) return;
    try {
        // An already active tracer keeps its file; the configuration is applied only to an
        // inactive one.
        if (!FTracer->Active()) {
            const std::string Name = ReadConfigFileName();
            // An empty name (no INI file, no key, or a read failure) leaves the tracer inactive
            // for the run.
            if (!Name.empty()) {
                ApplyFileName(Name);
                FTracer->SetActive(true);
            }
        }
    } catch (...) {
        // A configuration that cannot be applied leaves the log off.
    }
    // Set even after a failure, so a broken configuration is not retried on every IsActive call;
    // nothing here clears the flag.
    FConfigLoaded = true;
}

// The template's path variables are expanded before the tracer sees it; an active tracer's file
// name is never changed.
void TKvPluginLogerBase::ApplyFileName(const std::string& Name) {
    if (Name.empty() || FTracer->Active()) return;
    FTracer->SetFileName(ExpandPathVars(Name));
}

// Calling the copy outside the mutex means a provider that itself calls SetLogConfigFileProvider
// does not block on the mutex.
std::string TKvPluginLogerBase::GetConfigFileName() {
    std::function<std::string()> Provider;
    {
        std::lock_guard<std::mutex> Guard(ConfigProviderMutex);
        Provider = ConfigProvider;
    }
    if (Provider) return Provider();
    // Fallback: the executable's full name with its extension replaced or appended, so
    // /opt/app/host becomes /opt/app/host.ini.
    return ChangeFileExt(GetExeFullName(), ".ini");
}

std::string TKvPluginLogerBase::GetConfigSection() { return "Log"; }

std::string TKvPluginLogerBase::GetConfigKey() { return "FileName"; }

// Every failure, including an exception from the provider or the INI reader, yields an empty
// string, which LoadConfig treats as no log file.
std::string TKvPluginLogerBase::ReadConfigFileName() {
    try {
        const std::string File = GetConfigFileName();
        if (File.empty() || !FileExists(File)) return std::string();
        return ReadIniString(File, GetConfigSection(), GetConfigKey(), std::string());
    } catch (...) {
        return std::string();
    }
}

std::string TKvPluginLogerBase::GetObjectInfo(const TObject* Obj) { return ObjectInfo(Obj); }

std::string TKvPluginLogerBase::GetTraceID(const TObject* Obj) { return ObjectTraceID(Obj); }

std::string TKvPluginLogerBase::GetFileName() { return FTracer ? FTracer->FileName() : std::string(); }

void TKvPluginLogerBase::Trace(const TObject* Sender, TKvLogerTraceType TraceType,
                               const std::string& Msg, const std::vector<std::string>& Names,
                               const std::vector<TVarRec>& Values) {
    // Checked first so an inactive logger does no formatting work.
    if (!IsActive()) return;
    const std::string TraceID = GetTraceID(Sender);
    // An invalid type raises EKvPluginLoger out of Trace to its caller.
    const std::string TypeText = TraceTypeToString(TraceType);

    std::string DataID;
    // The data ID names the event: calls and property accesses append Msg, create and destroy
    // append the sender's class name, and messages and errors use the type name alone.
    switch (TraceType) {
        case ttStartExecFunction:
        case ttEndExecFunction:
        case ttSetProperty:
        case ttGetProperty:
            DataID = TypeText + " " + Msg;
            break;
        case ttCreate:
        case ttDestroy:
            DataID = TypeText + " " + (Sender ? Sender->ClassName() : std::string());
            break;
        default:
            DataID = TypeText;
            break;
    }

    // Built only for the types that show parameters; an empty parameter list gives no block at
    // all.
    auto ParamsBlock = [&]() -> std::string {
        const std::string P = FormatParams(Names, Values);
        return P.empty() ? std::string() : TICTracer::FormatValue("Params", P, " ");
    };
    std::string Body;
    switch (TraceType) {
        case ttStartExecFunction:
        case ttCreate:
            Body = ParamsBlock();
            break;
        case ttEndExecFunction:
        case ttGetProperty:
            // Only the first value is written as the result; any further values are ignored.
            if (!Values.empty()) Body = TICTracer::FormatValue("Result", ValueToText(Values[0]), "") + sLineBreak;
            break;
        case ttSetProperty:
            if (!Values.empty()) Body = TICTracer::FormatValue("Value", ValueToText(Values[0]), "") + sLineBreak;
            break;
        case ttMessage:
        case ttError:
            // Messages and errors put their text in the body rather than in the data ID, followed
            // by any parameters.
            if (!Msg.empty()) Body = TICTracer::FormatValue("Value", Msg, "") + sLineBreak;
            Body += ParamsBlock();
            break;
        case ttDestroy:
            break;
    }

    // Each field is a bracketed name, separator and value; only the TraceID field is left out, for
    // a null sender.
    std::string Header = TICTracer::FormatTimestamp(Now());
    if (!TraceID.empty()) Header += std::string("[") + sTraceID + sSeparator + TraceID + "]";
    Header += "[ThreadID" + std::string(sSeparator) + "0x" + IntToHex(GetCurrentThreadId(), 4) + "]";
    Header += std::string("[") + sDataID + sSeparator + DataID + "]";
    Header += "[ObjectInfo" + std::string(sSeparator) + GetObjectInfo(Sender) + "]";

    // Without a body the header alone ends the record; with one the header ends in the body's byte
    // count, so a 37-byte body gives a header ending in "37" before the line break, and the body
    // bytes are passed separately.
    if (Body.empty()) {
        FTracer->WriteRecord(Header + sLineBreak, nullptr, 0);
    } else {
        // WriteRecord takes an int length, so a body longer than INT_MAX is dropped rather than
        // cut short.
        if (Body.size() > static_cast<size_t>(INT_MAX)) return;
        FTracer->WriteRecord(Header + std::to_string(Body.size()) + sLineBreak, Body.data(),
                             static_cast<int>(Body.size()));
    }
}

// Short form with no parameters.
void TKvPluginLogerBase::TraceMessage(const TObject* Sender, const std::string& Msg) {
    TraceMessage(Sender, Msg, {}, {});
}

void TKvPluginLogerBase::TraceMessage(const TObject* Sender, const std::string& Msg,
                                      const std::vector<std::string>& Names,
                                      const std::vector<TVarRec>& Values) {
    // This check only spares the call; Trace checks IsActive again.
    if (IsActive()) Trace(Sender, ttMessage, Msg, Names, Values);
}

void TKvPluginLogerBase::TraceError(const TObject* Sender, const std::string& Msg) {
    TraceError(Sender, Msg, {}, {});
}

void TKvPluginLogerBase::TraceError(const TObject* Sender, const std::string& Msg,
                                    const std::vector<std::string>& Names,
                                    const std::vector<TVarRec>& Values) {
    if (IsActive()) Trace(Sender, ttError, Msg, Names, Values);
}
