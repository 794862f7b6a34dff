// Records per second of the synchronous host log, against the cost of one plain write() of the
// same bytes to a file that stays open, both measured in this run.
// Usage: bench_hostlog [records]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "log/U_LogFile.h"

namespace {

double SecondsSince(std::chrono::steady_clock::time_point Start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int Records = argc > 1 ? std::max(1, atoi(argv[1])) : 20000;

    std::string Dir = (std::filesystem::temp_directory_path() / "quill_bench_XXXXXX").string();
    if (!mkdtemp(Dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string Ini = Dir + "/quill.ini";
    const std::string Log = Dir + "/host.log";
    const std::string Raw = Dir + "/raw.log";
    std::ofstream(Ini) << "[Log]\r\nFileName=" << Log << "\r\n";
    SetLogConfigFileProvider([Ini] { return Ini; });

    CreateHostLoger();
    if (!HostLogIsActive()) {
        std::fprintf(stderr, "host log did not switch on\n");
        return 1;
    }
    const std::string Text = "Request processed";
    const std::string Detail = "Headers:\r\nContent-Type: application/json\r\nContent-Length: 42";
    HostLog(nullptr, "warm-up", 2, Detail);  // creates the file and its version block
    const auto Before = std::filesystem::file_size(Log);

    auto Start = std::chrono::steady_clock::now();
    for (int I = 0; I < Records; ++I) HostLog(nullptr, Text, 2, Detail);
    const double LogSeconds = SecondsSince(Start);
    FreeHostLoger();
    SetLogConfigFileProvider(nullptr);

    // The same bytes per record, written with one write() each to a file that stays open.
    const size_t RecordBytes = (std::filesystem::file_size(Log) - Before) / static_cast<size_t>(Records);
    const std::string Bytes(RecordBytes, 'r');
    const int Fd = ::open(Raw.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (Fd < 0) {
        std::perror("open");
        return 1;
    }
    Start = std::chrono::steady_clock::now();
    for (int I = 0; I < Records; ++I)
        if (::write(Fd, Bytes.data(), Bytes.size()) != static_cast<ssize_t>(Bytes.size())) {
            std::perror("write");
            return 1;
        }
    const double RawSeconds = SecondsSince(Start);
    ::close(Fd);
    std::filesystem::remove_all(Dir);

    const double LogRate = Records / LogSeconds;
    const double RawRate = Records / RawSeconds;
    std::printf("records: %d of %zu bytes\n", Records, RecordBytes);
    std::printf("host log (synchronous): %.0f records/s\n", LogRate);
    std::printf("plain write() per record: %.0f writes/s\n", RawRate);
    std::printf("ratio (host log time / plain write time): %.2f\n", RawRate / LogRate);
    return 0;
}
