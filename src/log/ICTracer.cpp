/*
 * Formats an interaction log on top of TKvLoger. The constructor reads the module path, its
 * version and its file time once, and routes OnNewFile and OnError to WriteHeader and
 * WriteErrorLog. As a result, each new file opens with a version line and the header text, and
 * each final write failure is appended to a fallback error file. Callers build a header line with
 * FormatRecordHeader and hand it, with the data bytes, to WriteRecord. WriteRecord appends both to
 * the pending buffer under the lock, and in synchronous mode it also flushes them.
 */
#include "log/ICTracer.h"

#include "platform/FileSys.h"
#include "util/KvSysTools.h"
#include "util/OsUtils.h"

const char* const sVersionInfo = "VersionInfo";
const char* const sTraceID = "TraceID";
const char* const sDataID = "DataID";
const char* const sSeparator = ": ";
const char* const sLineBreak = "\r\n";

namespace {

std::string ProgramVersion(const std::string& FullName) {
    try {
        return GetFileVersion(FullName);
    } catch (...) {
        return "0.0.0.0";
    }
}

// Any failure to read the file date leaves BuildTime empty instead of raising.
std::string ProgramBuildTime(const std::string& FullName) {
    try {
        return FormatDateTime("yyyy.mm.dd hh:nn:ss", GetFileDate(FullName));
    } catch (...) {
        return std::string();
    }
}

}  // namespace

// Version and BuildTime read FullName in their initialisers; this works because FullName is
// declared before them in the class.
TICTracer::TICTracer(const std::string& ALogType, const std::string& AID)
    : LogType(ALogType),
      ID(AID),
      FullName(GetExeFullName()),
      Version(ProgramVersion(FullName)),
      BuildTime(ProgramBuildTime(FullName)) {
    // Dispatched at call time, so a descendant's WriteHeader is the one called.
    OnNewFile = [this](TKvLoger* Sender, TKvLogStream& Stream) { WriteHeader(Sender, Stream); };
    // Like OnNewFile, this is dispatched at call time and may run on the writer thread, which is
    // why the destructor shuts the logger down while the tracer is still whole.
    OnError = [this](TKvLoger* Sender, const std::exception& E) { WriteErrorLog(Sender, E); };
}

TICTracer::~TICTracer() {
    // The writer thread may still call WriteHeader or WriteErrorLog while it drains.
    Shutdown();
}

std::string TICTracer::FormatTimestamp(TDateTime Value) {
    return FormatDateTime("[yyyy.mm.dd hh:nn:ss:zzz]", Value);
}

std::string TICTracer::FormatValue(const std::string& Name, const std::string& Value,
                                   const std::string& Indent) {
    // Only a CR LF pair makes a value multi-line; a value that contains a bare LF stays in the
    // "Name: Value" form.
    if (Value.find(sLineBreak) == std::string::npos) return Name + sSeparator + Value;
    const std::string Block = Indent.empty() ? Value : PrefixLines(Value, Indent, sLineBreak);
    // The counts are byte counts. With Name "Body", Value "a\r\nb" and an empty Indent, Block is
    // the value itself (4 bytes), giving "Body:#0\4" CR LF "a\r\nb". No line break follows the
    // block.
    return Name + ":#" + std::to_string(Indent.size()) + "\\" + std::to_string(Block.size()) +
           sLineBreak + Block;
}

void TICTracer::WriteHeader(TObject* /*Sender*/, TKvLogStream& Stream) {
    std::string Text;
    if (OnGetHeaderText)
        OnGetHeaderText(this, Text);
    else
        Text = GetHeaderText();
    // Text is UTF-8 already; it is written as it is with or without Utf8.
    Stream.WriteText(FormatTimestamp(Now()) + sVersionInfo + "\\" + std::to_string(Text.size()) +
                     sLineBreak);
    Stream.WriteText(Text);
}

std::string TICTracer::GetHeaderText() {
    std::string S;
    S += LogType + ":" + sLineBreak;
    S += "  LogType:      " + LogType + sLineBreak;
    S += "  Full name:    " + FullName + sLineBreak;
    S += "  Version:      " + Version + sLineBreak;
    S += "  Build time:   " + BuildTime + sLineBreak;
    S += "  ID:           " + ID + sLineBreak;
    return S;
}

std::string TICTracer::FormatRecordHeader(const std::string& TraceID, const std::string& DataID,
                                          int DataLen) {
    std::string S = FormatTimestamp(Now());
    // A passed TraceID takes precedence; otherwise OnGetTraceID is asked, and its answer is
    // written even when empty; with neither, no trace block appears.
    if (!TraceID.empty()) {
        S += std::string("[") + sTraceID + sSeparator + TraceID + "]";
    } else if (OnGetTraceID) {
        std::string ID;
        OnGetTraceID(this, ID);
        S += std::string("[") + sTraceID + sSeparator + ID + "]";
    }
    // With TraceID "T1", DataID "Req" and DataLen 12 the line is "[time][TraceID: T1][DataID:
    // Req]12" CR LF. With DataLen 0, only "Req" follows the trace block.
    if (!DataID.empty()) {
        if (DataLen > 0)
            S += std::string("[") + sDataID + sSeparator + DataID + "]" + std::to_string(DataLen) +
                 sLineBreak;
        else
            S += DataID + sLineBreak;
    } else {
        if (DataLen > 0) S += std::to_string(DataLen);
        S += sLineBreak;
    }
    return S;
}

void TICTracer::WriteRecord(const std::string& Header, const void* Data, int DataLen) {
    // This unlocked check is a cheap early exit for a tracer that is off.
    if (!Active()) return;
    TKvLockGuard Guard(*this);
    try {
        // Checked again under the lock: a final write error of another caller may have
        // switched the tracer off meanwhile.
        if (!Active()) return;
        if (!Header.empty()) WriteBuffer(Header);
        // The CR LF after the data makes the next record's header start on a line of its own.
        if (DataLen > 0) {
            WriteBuffer(Data, DataLen);
            WriteBuffer(sLineBreak, 2);
        }
        if (Synchronous()) Writer().Flush();
    } catch (...) {
        // The record is lost; the caller never sees a log failure.
    }
}

std::string TICTracer::ErrorLogFileName() const {
    // ClassName gives each descendant class its own folder and error file under the expanded
    // temporary folder.
    return NormalizePath(ExpandPathVars("%Temp%\\Quill\\" + ClassName() + "\\Error.log"));
}

void TICTracer::WriteErrorLog(TObject* /*Sender*/, const std::exception& E) {
    try {
        const std::string Path = ErrorLogFileName();
        // If the folder cannot be made, the failure is dropped without a note.
        if (!ForceDirectories(ExtractFileDir(Path))) return;
        AppendLine(Path, FormatTimestamp(Now()) + "->Error write to file \"" + CurrentFileName() +
                             "\" : " + E.what());
    } catch (...) {
        // Nowhere left to report to.
    }
}
