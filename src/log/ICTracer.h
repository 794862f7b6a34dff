#pragma once
// The interaction tracer: a byte logger whose files start with a version block and whose
// records are a header line plus an optional length-counted data block. Write failures the
// logger gives up on are noted in a fallback error file under the temporary folder.
#include <functional>
#include <string>

#include "log/KvLoger.h"
#include "platform/DateTime.h"
#include "platform/SysBase.h"

// Fixed texts of the record format.
extern const char* const sVersionInfo;  // "VersionInfo"
extern const char* const sTraceID;      // "TraceID"
extern const char* const sDataID;       // "DataID"
extern const char* const sSeparator;    // ": "
extern const char* const sLineBreak;    // "\r\n"

using TICTracerTextEvent = std::function<void(TObject* Sender, std::string& Text)>;

class TICTracer : public TKvLoger {
public:
    // LogType names the kind of log in the version block; ID identifies the writing program.
    TICTracer(const std::string& ALogType, const std::string& AID);
    ~TICTracer() override;

    const std::string LogType;
    const std::string ID;
    // The program module, its file version ("0.0.0.0" when it has none) and its last-modified
    // time as "yyyy.mm.dd hh:nn:ss".
    const std::string FullName;
    const std::string Version;
    const std::string BuildTime;

    // When set, replaces GetHeaderText. Set before the tracer is switched on.
    TICTracerTextEvent OnGetHeaderText;
    // Gives the trace block of FormatRecordHeader when no TraceID is passed.
    TICTracerTextEvent OnGetTraceID;

    // Writes the version line and the header text to a new log file (the OnNewFile handler).
    virtual void WriteHeader(TObject* Sender, TKvLogStream& Stream);
    // The header text of the version block, each line ending in CR LF.
    virtual std::string GetHeaderText();
    // Header line of a record: time stamp, optional trace block, data identifier and length.
    virtual std::string FormatRecordHeader(const std::string& TraceID, const std::string& DataID,
                                           int DataLen);

    // "[yyyy.mm.dd hh:nn:ss:zzz]".
    static std::string FormatTimestamp(TDateTime Value);
    // One named value: "Name: Value" for a single line; a multi-line value becomes the
    // length-counted block "Name:#<indent length>\<block length>" CR LF + the indented lines.
    static std::string FormatValue(const std::string& Name, const std::string& Value,
                                   const std::string& Indent);

    // Appends one record under the lock (Header, then DataLen bytes of Data and CR LF when
    // DataLen > 0); in synchronous mode it is in the file when the call returns. Does nothing
    // while the tracer is off.
    void WriteRecord(const std::string& Header, const void* Data, int DataLen);

    // The OnError handler: appends one line about the failure to the fallback error file
    // <temporary folder>/Quill/<class name>/Error.log. Never raises.
    void WriteErrorLog(TObject* Sender, const std::exception& E);
    // The fallback error file of this tracer, expanded.
    std::string ErrorLogFileName() const;
};
