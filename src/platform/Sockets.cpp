/*
 * Implements a non-blocking IPv4 TCP socket with buffered line and block reads, plus helpers for
 * name lookup and picking a free loopback port. Every handle is non-blocking: RawRecv and RawSend
 * report "would block" as -1 with the wanted direction, and the callers then poll through
 * WaitReady, bounded by the object's Timeout, before retrying. Received bytes gather in FInput,
 * with FInputPos marking how much is consumed; ReceiveLine and ReceiveBuf both take from it first,
 * and FillBuffer compacts it before appending. Errors are recorded in FLastError and
 * FLastErrorDesc, not thrown, and the listen, accept, receive and send calls clear them first.
 * Close half-closes, drains the peer briefly, then Abort frees the handle and the buffer.
 */
#include "platform/Sockets.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string ErrnoText(int Code)
{
    char Buffer[256];
    // GNU strerror_r returns the text, which may or may not live in Buffer.
    const char* Text = strerror_r(Code, Buffer, sizeof(Buffer));
    return Text ? std::string(Text) : std::string();
}

// False when either fcntl fails, leaving errno for the caller; the flags already set are kept and
// O_NONBLOCK is added.
bool SetNonBlocking(int Handle)
{
    const int Flags = fcntl(Handle, F_GETFL, 0);
    return Flags >= 0 && fcntl(Handle, F_SETFL, Flags | O_NONBLOCK) == 0;
}

// Resolves Host and Service to one IPv4 socket address; 0 or an EAI_* code.
int ResolveAddress(const std::string& Host, const std::string& Service, bool Passive,
                   sockaddr_in& Address)
{
    addrinfo Hints{};
    Hints.ai_family = AF_INET;
    Hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV makes Service a port number only, with no service-name lookup; AI_PASSIVE
    // with an empty Host gives the wildcard address for bind.
    Hints.ai_flags = AI_NUMERICSERV | (Passive ? AI_PASSIVE : 0);
    addrinfo* Result = nullptr;
    const int Rc = getaddrinfo(Host.empty() ? nullptr : Host.c_str(), Service.c_str(), &Hints,
                               &Result);
    if (Rc != 0)
        return Rc;
    // Only the first result is used; asking for AF_INET makes ai_addr a sockaddr_in, so the
    // fixed-size copy fits.
    std::memcpy(&Address, Result->ai_addr, sizeof(Address));
    freeaddrinfo(Result);
    return 0;
}

int RemainingMs(std::chrono::steady_clock::time_point Deadline)
{
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now());
    // Clamped at 0 so an expired deadline makes poll return at once; a negative value would make
    // poll wait forever.
    return Left.count() > 0 ? static_cast<int>(Left.count()) : 0;
}

}  // namespace

TTcpSocket::TTcpSocket(int Handle) : FHandle(Handle)
{
    // Adopts a handle made elsewhere; the wait loops rely on it being non-blocking, so a failure
    // here is recorded at once.
    if (FHandle >= 0 && !SetNonBlocking(FHandle))
        SetErrnoError(errno);
}

TTcpSocket::~TTcpSocket()
{
    Close();
}

void TTcpSocket::ClearError()
{
    FLastError = 0;
    FLastErrorDesc.clear();
}

void TTcpSocket::SetError(int Code, const std::string& Desc)
{
    FLastError = Code;
    // An empty Desc falls back to the system text for Code.
    FLastErrorDesc = Desc.empty() ? ErrnoText(Code) : Desc;
}

void TTcpSocket::SetErrnoError(int Code)
{
    SetError(Code, ErrnoText(Code));
}

bool TTcpSocket::Listen(const std::string& Host, const std::string& Service, int LingerMs,
                        int Backlog)
{
    ClearError();
    // Drops any previous handle and buffered input before a new socket replaces it. On each
    // failure below, the new handle stays open until the next Listen, Close or the destructor.
    Abort();
    FHandle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (FHandle < 0) {
        SetErrnoError(errno);
        return false;
    }
    // Lets a restarted listener bind a port whose old connections are still in TIME_WAIT.
    const int On = 1;
    if (setsockopt(FHandle, SOL_SOCKET, SO_REUSEADDR, &On, sizeof(On)) != 0) {
        SetErrnoError(errno);
        return false;
    }
    if (LingerMs >= 0) {
        linger L{};
        L.l_onoff = 1;
        // Linger is kept in whole seconds, rounded up: 1 ms gives 1 s, 1000 gives 1, 1001 gives 2,
        // and 0 makes close reset the connection. A negative LingerMs leaves the default.
        L.l_linger = (LingerMs + 999) / 1000;
        if (setsockopt(FHandle, SOL_SOCKET, SO_LINGER, &L, sizeof(L)) != 0) {
            SetErrnoError(errno);
            return false;
        }
    }
    sockaddr_in Address{};
    const int Rc = ResolveAddress(Host, Service, true, Address);
    if (Rc != 0) {
        // getaddrinfo codes are not errno values: EAI_SYSTEM means errno holds the cause, any
        // other maps to EINVAL while keeping the resolver's text.
        SetError(Rc == EAI_SYSTEM ? errno : EINVAL, gai_strerror(Rc));
        return false;
    }
    if (bind(FHandle, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0) {
        SetErrnoError(errno);
        return false;
    }
    if (listen(FHandle, Backlog) != 0) {
        SetErrnoError(errno);
        return false;
    }
    return true;
}

int TTcpSocket::LocalPort() const
{
    sockaddr_in Address{};
    socklen_t Len = sizeof(Address);
    if (FHandle < 0 || getsockname(FHandle, reinterpret_cast<sockaddr*>(&Address), &Len) != 0)
        return 0;
    // In host byte order; after listening on service "0" this yields the port the kernel chose. 0
    // when there is no handle or the query fails.
    return ntohs(Address.sin_port);
}

bool TTcpSocket::WaitForConnection(int TimeoutMs)
{
    if (FHandle < 0)
        return false;
    pollfd P{FHandle, POLLIN, 0};
    // TimeoutMs goes straight to poll (negative waits forever, 0 only checks); a timeout and a
    // poll error both give false without recording an error.
    const int Rc = poll(&P, 1, TimeoutMs);
    return Rc > 0 && (P.revents & POLLIN) != 0;
}

int TTcpSocket::Accept()
{
    ClearError();
    // The caller owns the returned handle, which is already non-blocking and close-on-exec.
    const int Client = accept4(FHandle, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (Client < 0) {
        SetErrnoError(errno);
        return -1;
    }
    return Client;
}

bool TTcpSocket::WaitReady(TWant Want, int TimeoutMs)
{
    // The deadline is fixed once, so retries after EINTR do not lengthen the total wait.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        pollfd P{FHandle, static_cast<short>(Want == TWant::Read ? POLLIN : POLLOUT), 0};
        const int Rc = poll(&P, 1, RemainingMs(Deadline));
        if (Rc > 0)
            return true;  // ready, or an error/hang-up the next call will report
        if (Rc == 0) {
            SetError(ETIMEDOUT, "Connection timed out");
            return false;
        }
        if (errno != EINTR) {
            SetErrnoError(errno);
            return false;
        }
    }
}

// Returns the byte count (0 when the peer closed), -1 when the call would block with Want set, or
// -2 with the error recorded; EINTR is retried.
long TTcpSocket::RawRecv(char* Buffer, size_t Size, TWant& Want)
{
    for (;;) {
        const ssize_t N = recv(FHandle, Buffer, Size, 0);
        if (N >= 0)
            return N;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            Want = TWant::Read;
            return -1;
        }
        SetErrnoError(errno);
        return -2;
    }
}

long TTcpSocket::RawSend(const char* Data, size_t Size, TWant& Want)
{
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE signal.
        const ssize_t N = send(FHandle, Data, Size, MSG_NOSIGNAL);
        if (N >= 0)
            return N;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            Want = TWant::Write;
            return -1;
        }
        SetErrnoError(errno);
        return -2;
    }
}

bool TTcpSocket::FillBuffer()
{
    if (FHandle < 0) {
        SetError(ENOTCONN, "Socket is not connected");
        return false;
    }
    // Drop the consumed part before the buffer grows.
    if (FInputPos > 0) {
        FInput.erase(0, FInputPos);
        FInputPos = 0;
    }
    // Returns after the first non-empty read, so callers rescan after each chunk rather than
    // waiting for a full buffer.
    char Chunk[8192];
    for (;;) {
        TWant Want = TWant::Read;
        const long N = RawRecv(Chunk, sizeof(Chunk), Want);
        if (N > 0) {
            FInput.append(Chunk, static_cast<size_t>(N));
            return true;
        }
        if (N == 0) {
            SetError(ECONNRESET, "Connection closed by the peer");
            return false;
        }
        if (N == -2)
            return false;
        // Each wait gets the whole Timeout; the loop repeats only when a read would block again
        // after readiness.
        if (!WaitReady(Want, Timeout))
            return false;
    }
}

bool TTcpSocket::ReceiveLine(std::string& Line, size_t MaxLength)
{
    ClearError();
    Line.clear();
    size_t SearchFrom = FInputPos;
    for (;;) {
        const size_t End = FInput.find("\r\n", SearchFrom);
        if (End != std::string::npos) {
            // MaxLength 0 means no limit; the length checked excludes the CRLF.
            if (MaxLength > 0 && End - FInputPos > MaxLength) {
                SetError(EMSGSIZE, "Line too long");
                return false;
            }
            Line.assign(FInput, FInputPos, End - FInputPos);
            FInputPos = End + 2;
            return true;
        }
        // Without a line end the unconsumed text (less a trailing CR that may start one)
        // already belongs to the line.
        const size_t Pending = FInput.size() - FInputPos;
        // One byte over MaxLength is allowed for a trailing CR that may begin the line end. With
        // MaxLength 4, "abcd\r" keeps reading, while six pending bytes without a line end are
        // refused before more are read.
        if (MaxLength > 0 && Pending > MaxLength + 1) {
            SetError(EMSGSIZE, "Line too long");
            return false;
        }
        if (!FillBuffer())
            return false;
        // FillBuffer moved the unconsumed text to the front; rescan only the new bytes
        // (one back, for a CR at the old end).
        SearchFrom = Pending > 0 ? Pending - 1 : 0;
    }
}

size_t TTcpSocket::ReceiveBuf(char* Buffer, size_t Size)
{
    ClearError();
    size_t Done = 0;
    // Bytes already buffered come first.
    const size_t Buffered = std::min(Size, FInput.size() - FInputPos);
    if (Buffered > 0) {
        std::memcpy(Buffer, FInput.data() + FInputPos, Buffered);
        FInputPos += Buffered;
        Done = Buffered;
    }
    // Resetting once all is consumed keeps the buffer from holding stale bytes.
    if (FInputPos == FInput.size()) {
        FInput.clear();
        FInputPos = 0;
    }
    while (Done < Size) {
        if (FHandle < 0) {
            SetError(ENOTCONN, "Socket is not connected");
            break;
        }
        TWant Want = TWant::Read;
        const long N = RawRecv(Buffer + Done, Size - Done, Want);
        if (N > 0) {
            Done += static_cast<size_t>(N);
            continue;
        }
        if (N == 0) {
            SetError(ECONNRESET, "Connection closed by the peer");
            break;
        }
        if (N == -2)
            break;
        if (!WaitReady(Want, Timeout))
            break;
    }
    return Done;
}

bool TTcpSocket::SendBuf(const char* Data, size_t Size)
{
    ClearError();
    size_t Done = 0;
    while (Done < Size) {
        if (FHandle < 0) {
            SetError(ENOTCONN, "Socket is not connected");
            return false;
        }
        TWant Want = TWant::Write;
        const long N = RawSend(Data + Done, Size - Done, Want);
        if (N > 0) {
            Done += static_cast<size_t>(N);
            continue;
        }
        if (N == -2)
            return false;
        // A send that accepts nothing is taken as a broken connection.
        if (N == 0) {
            SetError(EPIPE, "Broken pipe");
            return false;
        }
        if (!WaitReady(Want, Timeout))
            return false;
    }
    return true;
}

void TTcpSocket::Close()
{
    if (FHandle < 0)
        return;
    // BeforeClose runs while the handle is still open.
    BeforeClose();
    // Shutting down only the write side sends the end of stream, while reading what the peer still
    // sends lets it take the reply before the handle closes.
    if (shutdown(FHandle, SHUT_WR) == 0) {
        // Drain what the peer still sends, bounded in time and size; most clients close at
        // once after the reply, which ends this at the first read.
        const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        size_t Drained = 0;
        char Chunk[4096];
        // Draining stops at 1 MiB, after 500 ms, at end of stream, or on any read error other than
        // would-block or EINTR.
        while (Drained < 1024 * 1024) {
            const ssize_t N = recv(FHandle, Chunk, sizeof(Chunk), 0);
            if (N > 0) {
                Drained += static_cast<size_t>(N);
                continue;
            }
            if (N == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                break;
            const int Left = RemainingMs(Deadline);
            if (Left <= 0)
                break;
            pollfd P{FHandle, POLLIN, 0};
            if (poll(&P, 1, Left) <= 0)
                break;
        }
    }
    Abort();
}

void TTcpSocket::Abort()
{
    // Closes at once, with no half-close or drain, and discards buffered input; repeated calls do
    // nothing further.
    if (FHandle >= 0) {
        ::close(FHandle);
        FHandle = -1;
    }
    FInput.clear();
    FInputPos = 0;
}

std::vector<std::string> ResolveHostIPv4(const std::string& Name)
{
    std::vector<std::string> Result;
    addrinfo Hints{};
    // Without a socket type the resolver can return each address once per type, so repeats are
    // dropped below; the result keeps the resolver's order and is empty when lookup fails.
    Hints.ai_family = AF_INET;  // protocol 0 and socket type 0: any
    addrinfo* List = nullptr;
    if (getaddrinfo(Name.c_str(), nullptr, &Hints, &List) != 0)
        return Result;
    for (addrinfo* A = List; A; A = A->ai_next) {
        if (A->ai_family != AF_INET)
            continue;
        char Text[INET_ADDRSTRLEN] = {};
        const auto* In = reinterpret_cast<const sockaddr_in*>(A->ai_addr);
        if (!inet_ntop(AF_INET, &In->sin_addr, Text, sizeof(Text)))
            continue;
        bool Seen = false;
        for (const auto& R : Result)
            Seen = Seen || R == Text;
        if (!Seen)
            Result.emplace_back(Text);
    }
    freeaddrinfo(List);
    return Result;
}

int FindFreeLocalPort()
{
    // Binding loopback with port 0 lets the kernel choose a port; the socket is closed before
    // returning, and 0 means failure.
    const int Handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Handle < 0)
        return 0;
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Address.sin_port = 0;
    int Port = 0;
    socklen_t Len = sizeof(Address);
    if (bind(Handle, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) == 0 &&
        getsockname(Handle, reinterpret_cast<sockaddr*>(&Address), &Len) == 0)
        Port = ntohs(Address.sin_port);
    ::close(Handle);
    return Port;
}
