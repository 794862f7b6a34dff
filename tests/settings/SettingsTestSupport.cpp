/*
 * Implements the file helpers and the host-log reader used by the settings tests. ReadLogRecords
 * walks a log file record by record: a header line whose text after its last ']' is the body
 * length, then the body, then a CRLF. ParseRecord takes the data id and object info from the
 * header, and the message and detail from the body's length-prefixed blocks. TLogCapture points
 * the host log at its own config INI and creates the logger; Records frees it before reading, so
 * capturing ends at the first call.
 */
#include "SettingsTestSupport.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "log/KvPluginLogerBase.h"
#include "log/U_LogFile.h"

namespace fs = std::filesystem;

void WriteTextFile(const std::string& FileName, const std::string& Content)
{
    // Parent folders are created first, so a path into a new folder works; binary mode writes CRLF
    // content byte for byte.
    fs::create_directories(fs::path(FileName).parent_path());
    std::ofstream Out(FileName, std::ios::binary | std::ios::trunc);
    Out << Content;
    // A failed open or write leaves the stream bad and becomes an exception, so no test runs
    // against a file that could not be created.
    if (!Out)
        throw std::runtime_error("cannot write " + FileName);
}

std::string ReadTextFile(const std::string& FileName)
{
    // Binary mode keeps CRLF line ends unchanged, which the log parser relies on.
    std::ifstream In(FileName, std::ios::binary);
    if (!In)
        throw std::runtime_error("cannot read " + FileName);
    std::ostringstream S;
    S << In.rdbuf();
    return S.str();
}

namespace {

// Returns the text after the first Open up to the next Close, or to the end when no Close follows,
// and returns empty when Open is missing; for example ("[DataID: Message]", "[DataID: ", ']')
// gives Message.
std::string Between(const std::string& S, const std::string& Open, char Close)
{
    const auto Start = S.find(Open);
    if (Start == std::string::npos)
        return {};
    const auto From = Start + Open.size();
    const auto End = S.find(Close, From);
    return S.substr(From, End == std::string::npos ? std::string::npos : End - From);
}

// Reads "Name:#<indent>\<length>\r\n<block>" at Pos; returns the block without indentation.
bool ReadBlock(const std::string& Body, size_t& Pos, const std::string& Name, std::string& Out)
{
    const std::string Head = Name + ":#";
    // Pos is left untouched when the block is absent, so the caller can try another form.
    if (Body.compare(Pos, Head.size(), Head) != 0)
        return false;
    size_t P = Pos + Head.size();
    const size_t Slash = Body.find('\\', P);
    const size_t Eol = Body.find("\r\n", P);
    // The backslash must come before the line end; otherwise the line is not a block header.
    if (Slash == std::string::npos || Eol == std::string::npos || Slash > Eol)
        return false;
    // Example: "Params:#2\12" followed by CRLF gives indent 2 and a block made of the next 12
    // bytes.
    const size_t Indent = std::stoul(Body.substr(P, Slash - P));
    const size_t Len = std::stoul(Body.substr(Slash + 1, Eol - Slash - 1));
    const std::string Block = Body.substr(Eol + 2, Len);
    // Pos moves past the block, ready for what follows it.
    Pos = Eol + 2 + Len;
    // Each line carries Indent leading characters.
    Out.clear();
    size_t L = 0;
    while (L < Block.size()) {
        size_t E = Block.find("\r\n", L);
        const size_t Next = E == std::string::npos ? Block.size() : E + 2;
        // The min keeps the cut inside the line: a line no longer than the indent is dropped
        // entirely, its CRLF included.
        Out += Block.substr(L + std::min(Indent, Next - L), Next - L - std::min(Indent, Next - L));
        L = Next;
    }
    return true;
}

TLogRecord ParseRecord(const std::string& Header, const std::string& Body)
{
    TLogRecord R;
    R.DataID = Between(Header, "[DataID: ", ']');
    const auto OI = Header.find("[ObjectInfo: ");
    if (OI != std::string::npos) {
        // ObjectInfo runs to the last ']' of the header, so brackets inside it are kept; 13 is the
        // length of "[ObjectInfo: ".
        const auto Close = Header.rfind(']');
        R.ObjectInfo = Header.substr(OI + 13, Close - OI - 13);
    }
    size_t Pos = 0;
    // A one-line message is written as "Value: text" up to the first CRLF; otherwise it is a Value
    // block, which may be followed by a CRLF.
    if (Body.compare(0, 7, "Value: ") == 0) {
        const size_t Eol = Body.find("\r\n");
        R.Text = Body.substr(7, Eol - 7);
        Pos = Eol + 2;
    } else {
        std::string Text;
        if (ReadBlock(Body, Pos, "Value", Text))
            R.Text = Text;
        if (Body.compare(Pos, 2, "\r\n") == 0)
            Pos += 2;
    }
    std::string Params;
    if (ReadBlock(Body, Pos, "Params", Params)) {
        // One parameter named by the detail with an empty value: Detail + ": " + "\r\n".
        const std::string Tail = ": \r\n";
        // The trailing ": " and CRLF are dropped only when present, so a detail without them
        // passes through whole.
        if (Params.size() >= Tail.size() &&
            Params.compare(Params.size() - Tail.size(), Tail.size(), Tail) == 0)
            Params.resize(Params.size() - Tail.size());
        R.Detail = Params;
    }
    return R;
}

}  // namespace

std::vector<TLogRecord> ReadLogRecords(const std::string& LogFile)
{
    // The whole file is read at once; Pos always points at the start of a header line.
    const std::string Log = ReadTextFile(LogFile);
    std::vector<TLogRecord> Result;
    size_t Pos = 0;
    while (Pos < Log.size()) {
        const size_t Eol = Log.find("\r\n", Pos);
        if (Eol == std::string::npos)
            break;
        const std::string Header = Log.substr(Pos, Eol - Pos);
        Pos = Eol + 2;
        // The version block's header gives its length after "VersionInfo\" (12 characters), and
        // that many bytes are skipped without producing a record.
        const size_t Version = Header.find("VersionInfo\\");
        if (Version != std::string::npos) {
            Pos += std::stoul(Header.substr(Version + 12));
            continue;
        }
        // The body length follows the last "]" of the header line.
        const std::string Digits = Header.substr(Header.rfind(']') + 1);
        std::string Body;
        // A header with nothing after its last ']' has no body; the record is still returned, with
        // empty message and detail.
        if (!Digits.empty()) {
            const size_t Len = std::stoul(Digits);
            Body = Log.substr(Pos, Len);
            Pos += Len + 2;  // the body and its closing line end
        }
        Result.push_back(ParseRecord(Header, Body));
    }
    return Result;
}

TLogCapture::TLogCapture(const TTempDir& Dir)
    : FConfigFile(Dir / "logcfg.ini"), FLogFile(Dir / "host.log")
{
    // The config INI's [Log] FileName names the log file in the same folder.
    WriteTextFile(FConfigFile, "[Log]\r\nFileName=" + FLogFile + "\r\n");
    const std::string Config = FConfigFile;
    // The lambda holds its own copy of the path. The provider is set before CreateHostLoger so
    // that the new logger is configured from this INI.
    SetLogConfigFileProvider([Config] { return Config; });
    CreateHostLoger();
    FRunning = true;
}

TLogCapture::~TLogCapture()
{
    Stop();
}

// FRunning lets Records and the destructor both call Stop, with only the first call freeing the
// logger and clearing the provider.
void TLogCapture::Stop()
{
    if (!FRunning)
        return;
    FreeHostLoger();
    SetLogConfigFileProvider(nullptr);
    FRunning = false;
}

std::vector<TLogRecord> TLogCapture::Records()
{
    // Freeing the logger first gets every record into the file; a missing file means nothing was
    // logged.
    Stop();
    if (!fs::exists(FLogFile))
        return {};
    return ReadLogRecords(FLogFile);
}

std::vector<TLogRecord> TLogCapture::Records(const std::string& Prefix)
{
    // Matching compares only Prefix.size() characters, so an empty Prefix keeps every record.
    std::vector<TLogRecord> Result;
    for (const TLogRecord& R : Records())
        if (R.Text.compare(0, Prefix.size(), Prefix) == 0)
            Result.push_back(R);
    return Result;
}
