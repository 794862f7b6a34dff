/*
 * Loopback clients for the host tests: FreePort asks the kernel for an unused port, and ConnectTo
 * opens a connection whose time-outs bound every later read. HttpExchange and HttpsExchange each
 * send one request on a fresh socket and collect the reply until the server closes or the time-out
 * ends. ParseReply splits that raw text at the first blank line, and HeaderOf looks up one header
 * of the result.
 */
#include "host/HostTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>

namespace hosttest {

namespace {

sockaddr_in Loopback(int Port) {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(static_cast<uint16_t>(Port));
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return A;
}

}  // namespace

int FreePort() {
    const int S = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A = Loopback(0);
    int Port = 0;
    // On a failed bind Port stays 0; otherwise getsockname reports the port the kernel picked for
    // port 0. The close below frees that port again, so something else can take it before the test
    // binds it.
    if (::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0) {
        socklen_t Len = sizeof A;
        ::getsockname(S, reinterpret_cast<sockaddr*>(&A), &Len);
        Port = ntohs(A.sin_port);
    }
    ::close(S);
    return Port;
}

int ConnectTo(int Port, int TimeoutMs) {
    const int S = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (S < 0) return -1;
    // Splits milliseconds into seconds and microseconds: 1500 gives {1, 500000}.
    timeval Tv{TimeoutMs / 1000, (TimeoutMs % 1000) * 1000};
    ::setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &Tv, sizeof Tv);
    ::setsockopt(S, SOL_SOCKET, SO_SNDTIMEO, &Tv, sizeof Tv);
    sockaddr_in A = Loopback(Port);
    if (::connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        ::close(S);
        return -1;
    }
    return S;
}

bool Accepts(int Port) {
    const int S = ConnectTo(Port);
    if (S < 0) return false;
    ::close(S);
    return true;
}

std::string ReadToEnd(int Socket) {
    std::string Result;
    char Buffer[4096];
    for (int Rounds = 0; Rounds < 100000; ++Rounds) {
        const ssize_t N = ::recv(Socket, Buffer, sizeof Buffer, 0);
        // recv gives 0 when the peer closes and -1 when the receive time-out set by ConnectTo
        // ends; either stops the loop, and the round count caps it.
        if (N <= 0) break;
        Result.append(Buffer, static_cast<size_t>(N));
    }
    return Result;
}

std::string HttpExchange(int Port, const std::string& Request) {
    const int S = ConnectTo(Port);
    if (S < 0) return std::string();
    ::send(S, Request.data(), Request.size(), MSG_NOSIGNAL);
    std::string Reply = ReadToEnd(S);
    ::close(S);
    return Reply;
}

std::string HttpsExchange(int Port, const std::string& Request) {
    const int S = ConnectTo(Port);
    if (S < 0) return std::string();
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> Ctx(SSL_CTX_new(TLS_client_method()),
                                                          &SSL_CTX_free);
    std::unique_ptr<SSL, decltype(&SSL_free)> Ssl(Ctx ? SSL_new(Ctx.get()) : nullptr, &SSL_free);
    std::string Reply;
    if (Ssl && SSL_set_fd(Ssl.get(), S) == 1 && SSL_connect(Ssl.get()) == 1 &&
        SSL_write(Ssl.get(), Request.data(), static_cast<int>(Request.size())) > 0) {
        char Buffer[4096];
        for (int Rounds = 0; Rounds < 100000; ++Rounds) {
            const int N = SSL_read(Ssl.get(), Buffer, sizeof Buffer);
            if (N <= 0) break;
            Reply.append(Buffer, static_cast<size_t>(N));
        }
    }
    // The SSL object goes before the socket it was handed by SSL_set_fd; closing the descriptor
    // stays with this function.
    Ssl.reset();
    ::close(S);
    return Reply;
}

THttpReply ParseReply(const std::string& Raw) {
    THttpReply R;
    const size_t HeadEnd = Raw.find("\r\n\r\n");
    const std::string Head = Raw.substr(0, HeadEnd);
    if (HeadEnd != std::string::npos) R.Body = Raw.substr(HeadEnd + 4);
    size_t Pos = 0;
    bool First = true;
    // Head holds no blank line, so each CRLF ends one line and the text after the last CRLF is the
    // last line; an empty Head still gives one empty status line. Example: "HTTP/1.0
    // 200\r\nServer: x\r\n\r\nbody" gives status "HTTP/1.0 200", headers {"Server: x"} and body
    // "body".
    while (Pos <= Head.size()) {
        size_t Eol = Head.find("\r\n", Pos);
        if (Eol == std::string::npos) Eol = Head.size();
        const std::string Line = Head.substr(Pos, Eol - Pos);
        if (First)
            R.StatusLine = Line;
        else
            R.Headers.push_back(Line);
        First = false;
        Pos = Eol + 2;
    }
    return R;
}

std::string HeaderOf(const THttpReply& Reply, const std::string& Name) {
    for (const std::string& Line : Reply.Headers)
        if (Line.rfind(Name + ": ", 0) == 0) return Line.substr(Name.size() + 2);
    return "(none)";
}

}  // namespace hosttest
