/*
 * Runs the quill-reg tool as a child process and reads its standard output and error through two
 * pipes with poll, so that neither pipe can fill up and stall the child. It also serves the
 * main-thread queue through CheckSynchronize while a test waits on a condition, and reads files
 * and folder trees back for assertions. RunQuillReg finds the program through QuillRegPath.
 * PumpFor is PumpUntil with a condition that never holds, so it always runs to its deadline.
 */
#include "proxy/ProxyTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/Threads.h"

extern char** environ;

namespace fs = std::filesystem;

std::string QuillRegPath() {
    if (const char* Bin = std::getenv("QUILL_TEST_BIN"); Bin && *Bin)
        return std::string(Bin) + "/quill-reg";
    // Without QUILL_TEST_BIN the path comes from the running test binary: for /x/tests/run it
    // gives /x/bin/quill-reg.
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin" / "quill-reg")
        .string();
}

TToolResult RunQuillReg(const std::vector<std::string>& Args) {
    int OutPipe[2], ErrPipe[2];
    // O_CLOEXEC keeps these pipe ends out of the child; the dup2 actions still give it descriptors
    // 1 and 2, which do not carry the flag.
    if (::pipe2(OutPipe, O_CLOEXEC) != 0 || ::pipe2(ErrPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_adddup2(&Actions, OutPipe[1], 1);
    posix_spawn_file_actions_adddup2(&Actions, ErrPipe[1], 2);
    const std::string Program = QuillRegPath();
    std::vector<std::string> Storage{Program};
    Storage.insert(Storage.end(), Args.begin(), Args.end());
    std::vector<char*> Argv;
    for (std::string& S : Storage) Argv.push_back(S.data());
    Argv.push_back(nullptr);
    pid_t Pid = 0;
    const int Rc = ::posix_spawn(&Pid, Program.c_str(), &Actions, nullptr, Argv.data(), environ);
    // The parent closes its write ends right after the spawn, so that a read returns end of file
    // once the child has closed its own copies.
    posix_spawn_file_actions_destroy(&Actions);
    ::close(OutPipe[1]);
    ::close(ErrPipe[1]);
    if (Rc != 0) {
        ::close(OutPipe[0]);
        ::close(ErrPipe[0]);
        throw std::runtime_error("cannot run " + Program);
    }

    TToolResult Result;
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pollfd P[2] = {{OutPipe[0], POLLIN, 0}, {ErrPipe[0], POLLIN, 0}};
    std::string* Sinks[2] = {&Result.Out, &Result.Err};
    int Open = 2;
    // Loops until both pipes reach end of file or 20 s have passed. The 100 ms poll timeout lets
    // the deadline be checked while the child is silent.
    while (Open > 0 && std::chrono::steady_clock::now() < Deadline) {
        if (::poll(P, 2, 100) <= 0) continue;
        for (int I = 0; I < 2; ++I) {
            if (P[I].fd < 0 || P[I].revents == 0) continue;
            char Buf[4096];
            // A read of 0 or an error closes that pipe and sets its slot to -1, which poll then
            // ignores.
            const ssize_t N = ::read(P[I].fd, Buf, sizeof Buf);
            if (N > 0) {
                Sinks[I]->append(Buf, static_cast<size_t>(N));
            } else {
                ::close(P[I].fd);
                P[I].fd = -1;
                --Open;
            }
        }
    }
    for (pollfd& F : P)
        if (F.fd >= 0) ::close(F.fd);
    // A pipe still open at the deadline means the child may still run; it is killed so that
    // waitpid cannot block forever.
    if (Open > 0) ::kill(Pid, SIGKILL);
    int Status = 0;
    ::waitpid(Pid, &Status, 0);
    // ExitCode stays -1 when the child ended by a signal, this kill included.
    if (WIFEXITED(Status)) Result.ExitCode = WEXITSTATUS(Status);
    return Result;
}

bool PumpUntil(const std::function<bool()>& Done, int TimeoutMs) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        // The queue is served before Done is checked, so a report queued by another thread is
        // handled in the same pass that can see its effect. The 5 ms sleep keeps the loop from
        // spinning.
        CheckSynchronize();
        if (Done()) return true;
        if (std::chrono::steady_clock::now() >= Deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void PumpFor(int Ms) {
    PumpUntil([] { return false; }, Ms);
}

bool FileContains(const std::string& FileName, const std::string& Text) {
    std::ifstream In(FileName, std::ios::binary);
    if (!In) return false;
    std::ostringstream S;
    S << In.rdbuf();
    return S.str().find(Text) != std::string::npos;
}

std::vector<std::string> ListTree(const std::string& Dir) {
    std::vector<std::string> Result;
    // recursive_directory_iterator throws when Dir does not exist.
    for (const auto& E : fs::recursive_directory_iterator(Dir))
        Result.push_back(fs::relative(E.path(), Dir).string());
    return Result;
}
