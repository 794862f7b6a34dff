#pragma once
// The plug-in trace logger: configured from the settings INI file, it turns calls, property
// accesses, object lifetimes, messages and errors into trace records of the tracer.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log/ICTracer.h"
#include "log/KvThreads.h"
#include "platform/SysBase.h"
#include "util/KvSysTools.h"

QUILL_DECLARE_EXCEPTION(EKvPluginLoger, Exception);

enum TKvLogerTraceType : int {
    ttStartExecFunction = 0,
    ttEndExecFunction = 1,
    ttMessage = 2,
    ttError = 3,
    ttSetProperty = 4,
    ttGetProperty = 5,
    ttCreate = 6,
    ttDestroy = 7
};

// The type's name without "tt"; raises EKvPluginLoger for a value outside the enumeration.
std::string TraceTypeToString(TKvLogerTraceType TraceType);
// "0x" + the address in upper-case hexadecimal, at least 4 digits.
std::string PointerToStr(const void* P);
// One line per parameter (FormatValue with a one-blank indent + CR LF); a missing name is
// "Param" + its 1-based number, a missing value is empty.
std::string FormatParams(const std::vector<std::string>& Names, const std::vector<TVarRec>& Values);
// An object gives its object info (empty for null); a pointer "Pointer(" + the address in
// upper-case hexadecimal at the pointer's full width + ")"; other kinds their value text.
std::string ValueToText(const TVarRec& Value);

// The configuration file: the application plugs the settings store's INI path in at start-up.
// Without a provider the executable's path with the extension ".ini" is used.
void SetLogConfigFileProvider(std::function<std::string()> Provider);

// The tracer of the plug-in trace logger: its version block adds the host name and the
// operating system.
class TPluginICTracer : public TICTracer {
public:
    using TICTracer::TICTracer;
    ~TPluginICTracer() override;
    std::string GetHeaderText() override;
};

class TKvPluginLogerBase : public TKvThreadSafetyClass {
public:
    // Makes the tracer (synchronous, ErrorMode 1, off after a write error); the configuration
    // is loaded by the first IsActive.
    TKvPluginLogerBase();
    ~TKvPluginLogerBase() override;

    // Loads the configuration at the first call; true when the tracer writes.
    virtual bool IsActive();
    // "Object=\"" + GetTraceID(Obj) + "\"", empty for null.
    virtual std::string GetObjectInfo(const TObject* Obj);
    // Class name + "(" + PointerToStr(Obj) + ")", empty for null.
    virtual std::string GetTraceID(const TObject* Obj);
    // A TPluginICTracer "QuillPluginTracer" whose ID is the executable's load address in decimal.
    // The constructor calls this class's own version.
    virtual std::unique_ptr<TICTracer> CreateTracer();
    // Once: reads the configured file name and, when there is one, switches the tracer on.
    virtual void LoadConfig();

    static std::string GetConfigFileName();
    static std::string GetConfigSection();  // "Log"
    static std::string GetConfigKey();      // "FileName"
    // The configured log file name template, empty when the file or the key is missing.
    static std::string ReadConfigFileName();

    // Builds one record on the calling thread and hands it to the tracer.
    virtual void Trace(const TObject* Sender, TKvLogerTraceType TraceType, const std::string& Msg,
                       const std::vector<std::string>& Names, const std::vector<TVarRec>& Values);

    // The tracer's file name (after expansion; the tracer's default when none was configured).
    std::string GetFileName();
    void TraceMessage(const TObject* Sender, const std::string& Msg);
    void TraceMessage(const TObject* Sender, const std::string& Msg,
                      const std::vector<std::string>& Names, const std::vector<TVarRec>& Values);
    void TraceError(const TObject* Sender, const std::string& Msg);
    void TraceError(const TObject* Sender, const std::string& Msg,
                    const std::vector<std::string>& Names, const std::vector<TVarRec>& Values);

    TICTracer* Tracer() const { return FTracer.get(); }
    bool ConfigLoaded() const { return FConfigLoaded.load(); }

protected:
    // Expands the path variables of Name and gives it to the tracer, unless the tracer is on.
    void ApplyFileName(const std::string& Name);

private:
    std::unique_ptr<TICTracer> FTracer;
    std::atomic<bool> FConfigLoaded{false};
};
