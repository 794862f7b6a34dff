#pragma once
// Process-wide registry of dynamic libraries. A caller asks for a library by name together with
// the addresses of its own procedure variables and the names of the entry points that are to fill
// them. The registry loads each library once, counts its holders, binds the entry points into the
// caller's variables and, when the last holder lets go, writes null into every variable it ever
// filled for that library before the module is freed. Successes and failures are reported as text
// through the OnInfo and OnError callbacks of the manager.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "platform/StringList.h"
#include "platform/SysBase.h"
#include "platform/SysInfo.h"
#include "platform/Threads.h"

// Addresses of the caller's procedure variables (each variable holds an entry-point address).
// The array is shared, never copied: the registry keeps a reference for as long as the library
// may still write into the variables, and finds arrays by identity, not by contents.
using TProcPoints = std::shared_ptr<std::vector<void**>>;
// Entry-point names; element i fills the variable at element i of the TProcPoints array.
using TProcNames = std::vector<std::string>;

// Builds a shared points array from variable addresses.
TProcPoints MakeProcPoints(std::initializer_list<void**> Variables = {});

// Search directories, one per entry.
class TPathList : public TStringList {};

// Report callback: the object the report is about (the manager), the text and a detail text.
using TKvLibEvent =
    std::function<void(TObject* Sender, const std::string& Text, const std::string& Detail)>;

// Raised only when a manager's RaiseErrors is set.
QUILL_DECLARE_EXCEPTION(ELibException, Exception);
// Raised inside a load attempt for a library path that the loader cannot be given as it is
// (a zero byte inside the name would make the loader open a different, shorter path).
QUILL_DECLARE_EXCEPTION(ELibNameError, Exception);

// One loaded module and every set of caller variables bound to it.
class TKvDynLibrary : public TObject {
public:
    // The points arrays bound to one library, in binding order, held by reference.
    class TPointsList {
    public:
        void Add(const TProcPoints& Points) { FItems.push_back(Points); }
        // Index of this very array (identity), -1 when absent.
        int IndexOf(const TProcPoints& Points) const;
        void Delete(int Index);
        int Count() const { return static_cast<int>(FItems.size()); }
        const TProcPoints& operator[](int Index) const { return FItems.at(static_cast<size_t>(Index)); }

    private:
        std::vector<TProcPoints> FItems;
    };

    // Expands environment variables in Name and loads the module (see DoLoadLibrary).
    TKvDynLibrary(const std::string& Name, TPathList* Paths);
    // Frees the module (clearing every bound variable first), without reports.
    ~TKvDynLibrary() override;
    TKvDynLibrary(const TKvDynLibrary&) = delete;
    TKvDynLibrary& operator=(const TKvDynLibrary&) = delete;

    // Tries, in order: the name as a path when it has a directory part, each search directory
    // followed by the file-name part, and the system's library search with the file-name part
    // alone. True when one of them gave a handle.
    bool DoLoadLibrary(TPathList* Paths);
    // One load attempt; sets FileName on success. 0 on failure; an exception inside the attempt
    // is reported and gives 0.
    HMODULE TryLoad(const std::string& Path);
    // Checks the arrays and binds them (see BindNames). Two empty arrays bind nothing.
    bool GetProcedures(const TProcPoints& Points, const TProcNames& Names);
    // Writes the entry points into the variables; true when none stays null. The array is
    // remembered whatever the result, so that the unload clears its variables too.
    bool BindNames(const TProcPoints& Points, const TProcNames& Names);
    // Writes null into every variable of every bound array.
    void ClearPoints();
    // Forgets an array (found by identity) without writing its variables.
    void RemovePoints(const TProcPoints& Points);
    // Clears the variables and frees the module; false when freeing raised. Handle is 0 after.
    bool FreeHandle();
    // The file-name part of Name: the text after the last "\", "/" or ":".
    std::string ShortName() const;

    HMODULE Handle = 0;
    bool Loaded = false;
    // The path with which the module was loaded (as the loader reports it for the system search).
    std::string FileName;
    // The requested name with environment variables expanded.
    std::string Name;
    int32_t RefCount = 0;
    std::unique_ptr<TPointsList> Points;
};

class TKvLibManager : public TObject {
public:
    // Owning list of library objects; look-up by file-name part or by identity.
    class TKvLibList {
    public:
        ~TKvLibList();
        // First library whose ShortName equals the file-name part of Name, byte for byte.
        TKvDynLibrary* Find(const std::string& Name) const;
        int IndexOf(const TKvDynLibrary* Lib) const;
        void Add(TKvDynLibrary* Lib);
        // Deletes the entry and frees the library object.
        void Delete(int Index);
        int Count() const { return static_cast<int>(FItems.size()); }
        TKvDynLibrary* operator[](int Index) const { return FItems.at(static_cast<size_t>(Index)).get(); }

    private:
        std::vector<std::unique_ptr<TKvDynLibrary>> FItems;
    };

    // A manager without a list of its own: it works on the process-wide manager's list and hands
    // its reports to the process-wide manager when it has no callback of its own.
    static std::unique_ptr<TKvLibManager> Create();
    // A manager with its own list of libraries.
    static std::unique_ptr<TKvLibManager> CreateWithList();
    // Forgets the last array bound through a list-less manager; frees an owned list (its libraries
    // are freed and their variables cleared, without reports).
    ~TKvLibManager() override;
    TKvLibManager(const TKvLibManager&) = delete;
    TKvLibManager& operator=(const TKvLibManager&) = delete;

    // Acquire the library (loading it if needed) and bind the entry points; under LibLock.
    bool LoadAndBind(const std::string& Name, const TProcPoints& Points, const TProcNames& Names,
                     TPathList* Paths);
    // Releases one hold; the last one unloads. Under LibLock. False for a name not registered.
    bool UnloadByName(const std::string& Name);
    // The registered library or null; under LibLock. Valid only until it is unloaded.
    TKvDynLibrary* FindByName(const std::string& Name);

    TKvLibList* GetLibraries();
    TPathList* GetPaths();
    bool OwnsList() const { return Libraries != nullptr; }

    // The caller holds LibLock for these.
    TKvDynLibrary* AcquireLibrary(const std::string& Name, TPathList* Paths);
    TKvDynLibrary* CreateLibrary(const std::string& Name, TPathList* Paths);
    bool BindProcedures(TKvDynLibrary* Lib, const TProcPoints& Points, const TProcNames& Names);
    bool ReleaseLibrary(TKvDynLibrary* Lib);
    bool RemoveLibrary(TKvDynLibrary* Lib);
    void DetachPoints(const TProcPoints& Points);

    // A null Sender stands for the manager itself.
    void ReportError(const std::string& Text, const std::string& Detail = std::string(),
                     TObject* Sender = nullptr);
    void ReportInfo(const std::string& Text, const std::string& Detail = std::string(),
                    TObject* Sender = nullptr);

    std::unique_ptr<TPathList> Paths;
    std::unique_ptr<TKvLibList> Libraries;
    TProcPoints BoundPoints;
    TKvLibEvent OnError;
    TKvLibEvent OnInfo;
    bool RaiseErrors = false;
    bool Destroying = false;

protected:
    TKvLibManager() = default;
};

// The process-wide manager (with its own list), created on the first call, freed at exit.
TKvLibManager* LibManager();
// The registry lock: re-entrant for the thread that holds it.
TCriticalSection& LibLock();

bool LoadDynLibrary(const std::string& Name, const TProcPoints& Points, const TProcNames& Names,
                    TPathList* Paths = nullptr);
bool UnloadDynLibrary(const std::string& Name);

// "(" + code + ") " + the system's message for it (at most 255 characters). Code 0 stands for the
// calling thread's last error: after a failed load attempt on this thread, until the thread's next
// load or unload, that is the loader's own message (why the library did not load); otherwise the
// text of errno.
std::string LastErrorText(int32_t Code = 0);
