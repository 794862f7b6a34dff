/*
 * Implements the process-wide library registry declared in the header. One manager with its own
 * list and the lock it is used under live in a function-local static, built on first use. A load
 * attempt records the loader's reason for a failure in per-thread state, which LastErrorText
 * reads. TKvDynLibrary tries a sequence of paths, binds entry-point names into caller variables
 * and remembers each bound array so that freeing the module can null its variables first.
 * TKvLibManager finds or creates libraries under LibLock, counts holds, deletes a library on its
 * last release and sends reports to its own callbacks or the process-wide manager's.
 */
#include "lib/KvLibUtils.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/FileSys.h"
#include "util/KvSysTools.h"

namespace {

// Why the calling thread's last load attempt failed, as the loader put it. Valid from a failed
// attempt until the thread's next attempt, load or unload.
struct TLoadError {
    bool Valid = false;
    int Code = 0;
    std::string Message;
};
// Per thread, so a load failing on one thread cannot replace the reason another thread is about to
// report.
thread_local TLoadError GLoadError;

// Code is left as it is; with Valid false LastErrorText ignores it.
void ClearLoadError() {
    GLoadError.Valid = false;
    GLoadError.Message.clear();
}

constexpr size_t MaxErrorMessage = 255;

// Cuts Text to at most MaxLen bytes without splitting a UTF-8 sequence.
std::string CutUtf8(const std::string& Text, size_t MaxLen) {
    // The byte at MaxLen is the first one dropped. If it is a continuation byte (10xxxxxx), its
    // sequence started earlier, so Len backs up to that sequence's lead byte. Example: "aé" is 61
    // C3 A9; with MaxLen 2, Text[2] is A9, Len drops to 1 and the result is "a".
    if (Text.size() <= MaxLen) return Text;
    size_t Len = MaxLen;
    while (Len > 0 && (static_cast<unsigned char>(Text[Len]) & 0xC0) == 0x80) --Len;
    return Text.substr(0, Len);
}

std::string SystemMessage(int Code) {
    char Buffer[256];
    // GNU strerror_r: returns the message, which may or may not live in Buffer.
    const char* Text = strerror_r(Code, Buffer, sizeof(Buffer));
    // A null result gives an empty message.
    return Text ? std::string(Text) : std::string();
}

// The loader call of one attempt. A path with a zero byte inside is refused: the loader would
// stop reading at that byte and open some other file than the one named.
HMODULE OsLoadLibrary(const std::string& Path) {
    ClearLoadError();
    // The error state was just cleared, so LastErrorText(0) in ReportLoadException falls back to
    // errno and shows EINVAL's text.
    if (Path.find('\0') != std::string::npos) {
        errno = EINVAL;
        throw ELibNameError("Library name contains a zero byte");
    }
    HMODULE Handle = LoadLibrary(NormalizePath(Path));
    if (Handle == 0) {
        // errno is captured first, before any other call can change it.
        const int Code = errno;
        GLoadError.Code = Code;
        GLoadError.Message = LastLoaderError();
        GLoadError.Valid = true;
    }
    return Handle;
}

// A load attempt that raised: reported on the info channel; the next way of loading is tried.
void ReportLoadException(const std::exception& E) {
    // Code 0: the loader's reason if this attempt recorded one, otherwise errno.
    const std::string Error = LastErrorText(0);
    LibManager()->ReportInfo("TKvDynLibrary.DoLoadLibrary: Exception!",
                             "ClassName=" + ExceptionClassName(E) + "\r\n" + "Message=" + E.what() +
                                 "\r\n" + "Error=" + Error);
}

struct TRegistryState {
    // Declared first so that it outlives the manager at exit.
    TCriticalSection Lock;
    // Members are destroyed in reverse order, so Lock is still alive while Manager's destructor
    // runs.
    std::unique_ptr<TKvLibManager> Manager = TKvLibManager::CreateWithList();
};

TRegistryState& Registry() {
    // Built on the first call; C++ makes this first construction thread-safe.
    static TRegistryState State;
    return State;
}

bool IsEmpty(const TProcPoints& Points) { return !Points || Points->empty(); }

}  // namespace

// ---- Free functions -------------------------------------------------------------------------

TProcPoints MakeProcPoints(std::initializer_list<void**> Variables) {
    // Each call makes a new array, and arrays are found by identity. Two calls with the same
    // variables therefore give two arrays that never match each other.
    return std::make_shared<std::vector<void**>>(Variables);
}

TKvLibManager* LibManager() { return Registry().Manager.get(); }

TCriticalSection& LibLock() { return Registry().Lock; }

bool LoadDynLibrary(const std::string& Name, const TProcPoints& Points, const TProcNames& Names,
                    TPathList* Paths) {
    return LibManager()->LoadAndBind(Name, Points, Names, Paths);
}

bool UnloadDynLibrary(const std::string& Name) { return LibManager()->UnloadByName(Name); }

std::string LastErrorText(int32_t Code) {
    // Saved before any other call can change errno.
    const int Errno = errno;
    int32_t Shown = Code;
    std::string Message;
    if (Code == 0) {
        // A failed attempt on this thread takes precedence over errno.
        if (GLoadError.Valid) {
            Shown = GLoadError.Code;
            Message = GLoadError.Message;
        } else {
            Shown = Errno;
        }
    }
    // A recorded loader message that is empty, or any nonzero Code, falls back to the system text
    // for the code.
    if (Message.empty()) Message = SystemMessage(Shown);
    while (!Message.empty() && (Message.back() == '\n' || Message.back() == '\r')) Message.pop_back();
    return "(" + std::to_string(Shown) + ") " + CutUtf8(Message, MaxErrorMessage);
}

// ---- TKvDynLibrary --------------------------------------------------------------------------

int TKvDynLibrary::TPointsList::IndexOf(const TProcPoints& Points) const {
    for (size_t I = 0; I < FItems.size(); ++I)
        if (FItems[I] == Points) return static_cast<int>(I);
    return -1;
}

void TKvDynLibrary::TPointsList::Delete(int Index) {
    FItems.erase(FItems.begin() + Index);
}

TKvDynLibrary::TKvDynLibrary(const std::string& AName, TPathList* Paths)
    : Points(std::make_unique<TPointsList>()) {
    Handle = 0;
    Name = ExpandEnvVars(AName);
    // A failed load does not raise; the manager checks Loaded and discards the object.
    Loaded = DoLoadLibrary(Paths);
}

TKvDynLibrary::~TKvDynLibrary() {
    FreeHandle();
}

std::string TKvDynLibrary::ShortName() const { return ExtractFileName(Name); }

bool TKvDynLibrary::DoLoadLibrary(TPathList* Paths) {
    Handle = 0;
    FileName.clear();
    const std::string Short = ShortName();
    // A name ending in a delimiter, such as "dir/", has an empty file-name part and nothing can be
    // tried.
    if (Short.empty()) {
        LibManager()->ReportError("Empty library name!");
        return false;
    }
    // A name with a directory part is tried as it is first.
    if (!ExtractFilePath(Name).empty()) Handle = TryLoad(Name);
    if (Handle == 0 && Paths != nullptr) {
        for (int I = 0; I < Paths->Count() && Handle == 0; ++I) {
            std::string Path = (*Paths)[I];
            // "/opt/x" becomes "/opt/x/" + the short name. An empty entry becomes the delimiter
            // alone.
            if (Path.empty() || !IsPathDelimiter(Path.back())) Path += PathDelim;
            Handle = TryLoad(Path + Short);
        }
    }
    // Last, the system's own search order for the bare file name (the program's folder first).
    if (Handle == 0) {
        try {
            Handle = OsLoadLibrary(Short);
            // The bare name does not say which file the loader picked, so the full path is asked
            // of the loaded module.
            if (Handle != 0) FileName = GetModuleFullName(Handle);
        } catch (const std::exception& E) {
            ReportLoadException(E);
            Handle = 0;
        }
    }
    return Handle != 0;
}

HMODULE TKvDynLibrary::TryLoad(const std::string& Path) {
    try {
        const HMODULE Result = OsLoadLibrary(Path);
        if (Result != 0) FileName = NormalizePath(Path);
        return Result;
    } catch (const std::exception& E) {
        ReportLoadException(E);
        return 0;
    }
}

bool TKvDynLibrary::GetProcedures(const TProcPoints& APoints, const TProcNames& Names) {
    if (Handle == 0) {
        LibManager()->ReportError("Library " + ShortName() + " not loaded!");
        return false;
    }
    // A null array counts as zero. With no names it returns true without binding or remembering
    // anything.
    const size_t Count = APoints ? APoints->size() : 0;
    if (Count != Names.size()) {
        LibManager()->ReportError(ShortName() + ": Names and procedures count do not match!");
        return false;
    }
    if (Count == 0) return true;
    return BindNames(APoints, Names);
}

bool TKvDynLibrary::BindNames(const TProcPoints& APoints, const TProcNames& Names) {
    std::vector<void**>& Vars = *APoints;
    // If a lookup raises part way, the variables not yet reached hold null, not an older address.
    for (void** Var : Vars) *Var = nullptr;
    for (size_t I = 0; I < Vars.size(); ++I) *Vars[I] = GetProcAddress(Handle, Names[I]);
    bool Result = true;
    for (void** Var : Vars)
        if (*Var == nullptr) Result = false;
    // Remembered even when something is missing: the unload must clear what was bound.
    Points->Add(APoints);
    return Result;
}

void TKvDynLibrary::ClearPoints() {
    for (int I = 0; I < Points->Count(); ++I)
        for (void** Var : *(*Points)[I]) *Var = nullptr;
}

void TKvDynLibrary::RemovePoints(const TProcPoints& APoints) {
    const int Index = Points->IndexOf(APoints);
    if (Index >= 0) Points->Delete(Index);
}

bool TKvDynLibrary::FreeHandle() {
    if (Handle == 0) return true;
    // Variables are nulled before the module goes, so none is left pointing into freed code.
    ClearPoints();
    bool Result;
    try {
        Result = FreeLibrary(Handle);
    } catch (const std::exception&) {
        Result = false;
    }
    // Reset even when freeing failed, so a second call (the destructor) returns true and does
    // nothing.
    Handle = 0;
    return Result;
}

// ---- TKvLibManager::TKvLibList --------------------------------------------------------------

TKvLibManager::TKvLibList::~TKvLibList() {
    // Newest first: a library loaded later may rely on one loaded before it.
    while (!FItems.empty()) Delete(Count() - 1);
}

TKvDynLibrary* TKvLibManager::TKvLibList::Find(const std::string& Name) const {
    // Only the file-name part is compared: "/a/libx.so" and "/b/libx.so" resolve to the same
    // entry.
    const std::string Short = ExtractFileName(Name);
    for (const auto& Lib : FItems)
        if (Lib->ShortName() == Short) return Lib.get();
    return nullptr;
}

int TKvLibManager::TKvLibList::IndexOf(const TKvDynLibrary* Lib) const {
    for (size_t I = 0; I < FItems.size(); ++I)
        if (FItems[I].get() == Lib) return static_cast<int>(I);
    return -1;
}

void TKvLibManager::TKvLibList::Add(TKvDynLibrary* Lib) { FItems.emplace_back(Lib); }

void TKvLibManager::TKvLibList::Delete(int Index) {
    // Out of the list first, so that nobody finds the object while it is being freed.
    std::unique_ptr<TKvDynLibrary> Lib = std::move(FItems.at(static_cast<size_t>(Index)));
    FItems.erase(FItems.begin() + Index);
    Lib.reset();
}

// ---- TKvLibManager --------------------------------------------------------------------------

std::unique_ptr<TKvLibManager> TKvLibManager::Create() {
    return std::unique_ptr<TKvLibManager>(new TKvLibManager());
}

std::unique_ptr<TKvLibManager> TKvLibManager::CreateWithList() {
    std::unique_ptr<TKvLibManager> Manager = Create();
    Manager->Libraries = std::make_unique<TKvLibList>();
    return Manager;
}

TKvLibManager::~TKvLibManager() {
    // Set first so that reports made during teardown never raise.
    Destroying = true;
    // BoundPoints is only set for a list-less manager (BindProcedures), so this detaches that
    // manager's last array from the shared list.
    if (!IsEmpty(BoundPoints)) DetachPoints(BoundPoints);
    Libraries.reset();
    Paths.reset();
}

TKvLibManager::TKvLibList* TKvLibManager::GetLibraries() {
    // A list-less manager works on the process-wide manager's list.
    return Libraries ? Libraries.get() : LibManager()->GetLibraries();
}

TPathList* TKvLibManager::GetPaths() {
    if (!Paths) Paths = std::make_unique<TPathList>();
    return Paths.get();
}

bool TKvLibManager::LoadAndBind(const std::string& Name, const TProcPoints& Points,
                                const TProcNames& Names, TPathList* APaths) {
    std::lock_guard<TCriticalSection> Lock(LibLock());
    // Also clears a reason left by an earlier call on this thread when the library is already
    // registered and no attempt is made.
    ClearLoadError();
    TKvDynLibrary* Lib = AcquireLibrary(Name, APaths);
    return BindProcedures(Lib, Points, Names);
}

bool TKvLibManager::UnloadByName(const std::string& Name) {
    std::lock_guard<TCriticalSection> Lock(LibLock());
    ClearLoadError();
    return ReleaseLibrary(GetLibraries()->Find(Name));
}

TKvDynLibrary* TKvLibManager::FindByName(const std::string& Name) {
    std::lock_guard<TCriticalSection> Lock(LibLock());
    return GetLibraries()->Find(Name);
}

TKvDynLibrary* TKvLibManager::AcquireLibrary(const std::string& Name, TPathList* APaths) {
    TKvDynLibrary* Lib = GetLibraries()->Find(Name);
    if (Lib == nullptr) Lib = CreateLibrary(Name, APaths);
    // The hold is taken before binding. A caller whose binding then fails still holds the library
    // and must release it.
    if (Lib != nullptr) ++Lib->RefCount;
    return Lib;
}

TKvDynLibrary* TKvLibManager::CreateLibrary(const std::string& Name, TPathList* APaths) {
    // The caller's directories replace the manager's own list; they are not added to it.
    TPathList* SearchList = APaths ? APaths : GetPaths();
    std::unique_ptr<TKvDynLibrary> Lib;
    try {
        Lib = std::make_unique<TKvDynLibrary>(Name, SearchList);
    } catch (const std::exception&) {
        Lib.reset();
    }
    if (Lib && Lib->Loaded) {
        TKvDynLibrary* Result = Lib.release();
        GetLibraries()->Add(Result);
        ReportInfo("Library loaded: " + Result->ShortName(), Result->FileName);
        return Result;
    }
    Lib.reset();
    // LastErrorText(0) gives the loader's reason for the last attempt made on this thread.
    ReportError("Failed to load library " + Name, LastErrorText(0));
    return nullptr;
}

bool TKvLibManager::BindProcedures(TKvDynLibrary* Lib, const TProcPoints& Points,
                                   const TProcNames& Names) {
    if (Lib == nullptr) return false;
    const bool Result = Lib->GetProcedures(Points, Names);
    // Remembered so that destroying this list-less manager detaches the array.
    if (Result && !OwnsList()) BoundPoints = Points;
    if (!Result) ReportError("Failed to load procedures from " + Lib->ShortName());
    return Result;
}

bool TKvLibManager::ReleaseLibrary(TKvDynLibrary* Lib) {
    if (Lib == nullptr) return false;
    --Lib->RefCount;
    // With two holders, the first release leaves 1 and returns true with nothing freed; the second
    // reaches 0 and removes the library.
    if (Lib->RefCount > 0) return true;
    return RemoveLibrary(Lib);
}

bool TKvLibManager::RemoveLibrary(TKvDynLibrary* Lib) {
    if (Lib == nullptr) return false;
    // Taken before Delete, which frees Lib.
    const std::string Short = Lib->ShortName();
    TKvLibList* List = GetLibraries();
    const int Index = List->IndexOf(Lib);
    if (Index >= 0) {
        List->Delete(Index);
        ReportInfo("Unloaded library " + Short);
        return true;
    }
    ReportError("Failed to unload " + Short, LastErrorText(0));
    return false;
}

void TKvLibManager::DetachPoints(const TProcPoints& Points) {
    std::lock_guard<TCriticalSection> Lock(LibLock());
    TKvLibList* List = GetLibraries();
    // Forgets the array in every library without writing its variables; the lock is re-entrant, so
    // callers already holding it are fine.
    for (int I = 0; I < List->Count(); ++I) (*List)[I]->RemovePoints(Points);
}

void TKvLibManager::ReportError(const std::string& Text, const std::string& Detail,
                                TObject* Sender) {
    // A list-less manager without OnError uses the process-wide manager's callback directly, so
    // the report is not sent twice.
    TObject* From = Sender ? Sender : this;
    if (OnError) {
        OnError(From, Text, Detail);
    } else if (!OwnsList()) {
        TKvLibManager* Global = LibManager();
        if (Global->OnError) Global->OnError(From, Text, Detail);
    }
    // Raising comes after the callback, so the report is delivered either way.
    if (RaiseErrors && !Destroying)
        throw ELibException(From->ClassName() + ": " + Text + " (" + Detail + ")");
}

void TKvLibManager::ReportInfo(const std::string& Text, const std::string& Detail,
                               TObject* Sender) {
    TObject* From = Sender ? Sender : this;
    if (OnInfo) {
        OnInfo(From, Text, Detail);
    } else if (!OwnsList()) {
        // Forwarded with From kept; the process-wide manager owns its list, so it forwards no
        // further.
        LibManager()->ReportInfo(Text, Detail, From);
    }
}
