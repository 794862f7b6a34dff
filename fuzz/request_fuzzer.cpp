// libFuzzer target for the request cycle of a connection thread: the input arrives on a socket
// as the client's bytes; the thread reads the request line, the header lines and the body,
// dispatches through the real handler table and writes its reply. Nothing may crash, hang or
// touch memory it does not own, whatever the bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Sockets.h"
#include "platform/Threads.h"
#include "settings/U_DomainList.h"
#include "web/U_WebServer.h"

namespace {

class TFuzzHost : public IWebHost {
public:
    TFuzzHost() { FList.SetDelimitedText("trusted.example;localhost:8080"); }
    std::string ServerName() override { return "fuzz/0.0.0.0"; }
    std::string StatusText() override { return "fuzz"; }
    bool ProcessCommand(const std::string& Request, std::string& Reply) override
    {
        if (Request.empty())
            return false;
        Reply.assign(Request.rbegin(), Request.rend());
        return true;
    }
    TDomainListPlus* DomainList() override { return &FList; }

private:
    TDomainListPlus FList;  // no confirmation handler: unknown domains are refused at once
};

// A connection thread that is never started: the fuzzer runs its request cycle directly.
class TFuzzConnection : public ThttpThread {
public:
    explicit TFuzzConnection(int Handle) : ThttpThread(std::make_unique<TTcpSocket>(Handle))
    {
        Socket().Timeout = 100;
    }
    void Run() { ServeRequest(); }
};

void SetUpOnce()
{
    static bool Done = false;
    if (Done)
        return;
    Done = true;
    SetMainThread();
    static TFuzzHost Host;
    SetWebHost(&Host);
    RegisterDefaultProcessors();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    // The whole input must fit into the socket buffer, as it is written before reading starts.
    if (Size > 64 * 1024)
        return 0;
    SetUpOnce();
    int Pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair) != 0)
        return 0;
    int BufferSize = 256 * 1024;
    setsockopt(Pair[0], SOL_SOCKET, SO_SNDBUF, &BufferSize, sizeof(BufferSize));
    setsockopt(Pair[1], SOL_SOCKET, SO_RCVBUF, &BufferSize, sizeof(BufferSize));
    size_t Done = 0;
    while (Done < Size) {
        const ssize_t N = write(Pair[0], Data + Done, Size - Done);
        if (N <= 0)
            break;
        Done += static_cast<size_t>(N);
    }
    shutdown(Pair[0], SHUT_WR);  // the client has said everything
    {
        TFuzzConnection Connection(Pair[1]);
        Connection.Run();
    }  // frees the socket: the server side closes
    char Reply[4096];
    while (read(Pair[0], Reply, sizeof(Reply)) > 0) {
    }
    close(Pair[0]);
    return 0;
}
