// Load generator for run_bench.sh: every request on a new connection ("Connection: close"),
// over plain TCP or TLS without session resumption (a full handshake per request).
//
//   bench_web_client --free-port
//       prints a port on 127.0.0.1 that was free a moment ago
//   bench_web_client --port P [--tls] [--post BODY] [--origin URL] [--requests N]
//                    [--threads T] [--seconds S]
//       N requests (default 1000) spread over T threads (default 4), stopped early after S
//       seconds (default 20); prints "requests=<done> errors=<failed> seconds=<wall time>
//       rps=<done per second>". A request counts as failed unless the reply is "HTTP/1.x 200".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct TOptions {
    int Port = 0;
    bool Tls = false;
    bool Post = false;
    std::string Body;
    std::string Origin;
    int Requests = 1000;
    int Threads = 4;
    double Seconds = 20;
};

sockaddr_in Loopback(int Port) {
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(static_cast<uint16_t>(Port));
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return A;
}

// Binds a throwaway socket to port 0, reads back the port the kernel chose and closes the socket
// again, so the port is only known to have been free at that moment. Returns 0 when bind or
// getsockname fails.
int FreePort() {
    const int S = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A = Loopback(0);
    socklen_t Len = sizeof A;
    int Port = 0;
    if (::bind(S, reinterpret_cast<sockaddr*>(&A), sizeof A) == 0 &&
        ::getsockname(S, reinterpret_cast<sockaddr*>(&A), &Len) == 0)
        Port = ntohs(A.sin_port);
    ::close(S);
    return Port;
}

// Opens a blocking TCP connection to the loopback port, or returns -1. The ten-second send and
// receive timeouts keep a stalled server from holding a worker forever. TCP_NODELAY sends the
// small request at once instead of waiting to coalesce it. Failures of the options themselves are
// ignored.
int Connect(int Port) {
    const int S = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (S < 0) return -1;
    timeval Tv{10, 0};
    ::setsockopt(S, SOL_SOCKET, SO_RCVTIMEO, &Tv, sizeof Tv);
    ::setsockopt(S, SOL_SOCKET, SO_SNDTIMEO, &Tv, sizeof Tv);
    const int One = 1;
    ::setsockopt(S, IPPROTO_TCP, TCP_NODELAY, &One, sizeof One);
    sockaddr_in A = Loopback(Port);
    if (::connect(S, reinterpret_cast<sockaddr*>(&A), sizeof A) != 0) {
        ::close(S);
        return -1;
    }
    return S;
}

// Accepts a reply that starts with "HTTP/1." and has " 200" at offsets 8 to 11: "HTTP/1.0 200 OK"
// passes, while "HTTP/1.1 404 Not Found" fails. The size check runs first so that compare never
// starts beyond the end of a short reply.
bool IsOk(const std::string& Reply) {
    return Reply.rfind("HTTP/1.", 0) == 0 && Reply.size() >= 12 && Reply.compare(8, 4, " 200") == 0;
}

// Sends the request in one send; MSG_NOSIGNAL turns a peer that has closed into an error instead
// of SIGPIPE. It then reads until the server closes, a receive error or timeout occurs, or 10000
// reads have been made. A partial send counts as failure without any read.
bool PlainRequest(int Port, const std::string& Request) {
    const int S = Connect(Port);
    if (S < 0) return false;
    bool Sent = ::send(S, Request.data(), Request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(Request.size());
    std::string Reply;
    char Buffer[8192];
    for (int I = 0; Sent && I < 10000; ++I) {
        const ssize_t N = ::recv(S, Buffer, sizeof Buffer, 0);
        if (N <= 0) break;
        Reply.append(Buffer, static_cast<size_t>(N));
    }
    ::close(S);
    return IsOk(Reply);
}

// Makes the same exchange over TLS, with a full handshake on every connection. close_notify is
// sent only after a successful handshake and write. ERR_clear_error empties this thread's OpenSSL
// error queue, so a failed request leaves no stale errors for the next request on the same thread.
bool TlsRequest(SSL_CTX* Ctx, int Port, const std::string& Request) {
    const int S = Connect(Port);
    if (S < 0) return false;
    SSL* Ssl = SSL_new(Ctx);
    SSL_set_fd(Ssl, S);
    std::string Reply;
    if (SSL_connect(Ssl) == 1 && SSL_write(Ssl, Request.data(), static_cast<int>(Request.size())) > 0) {
        char Buffer[8192];
        for (int I = 0; I < 10000; ++I) {
            const int N = SSL_read(Ssl, Buffer, sizeof Buffer);
            if (N <= 0) break;
            Reply.append(Buffer, static_cast<size_t>(N));
        }
        SSL_shutdown(Ssl);
    }
    SSL_free(Ssl);
    ERR_clear_error();
    ::close(S);
    return IsOk(Reply);
}

// A flag that needs a value but comes last, or any unknown argument, rejects the command line.
// atoi and atof give 0 for text that is not a number, and the final check rejects 0 for port,
// requests, threads and seconds.
bool ParseOptions(int argc, char* argv[], TOptions& O) {
    for (int I = 1; I < argc; ++I) {
        const std::string A = argv[I];
        const bool HasValue = I + 1 < argc;
        if (A == "--tls") O.Tls = true;
        else if (A == "--port" && HasValue) O.Port = std::atoi(argv[++I]);
        else if (A == "--post" && HasValue) { O.Post = true; O.Body = argv[++I]; }
        else if (A == "--origin" && HasValue) O.Origin = argv[++I];
        else if (A == "--requests" && HasValue) O.Requests = std::atoi(argv[++I]);
        else if (A == "--threads" && HasValue) O.Threads = std::atoi(argv[++I]);
        else if (A == "--seconds" && HasValue) O.Seconds = std::atof(argv[++I]);
        else return false;
    }
    return O.Port > 0 && O.Requests > 0 && O.Threads > 0 && O.Seconds > 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    // --free-port is recognised only as the sole argument.
    if (argc == 2 && std::strcmp(argv[1], "--free-port") == 0) {
        std::printf("%d\n", FreePort());
        return 0;
    }
    TOptions O;
    if (!ParseOptions(argc, argv, O)) {
        std::fprintf(stderr, "usage: bench_web_client --free-port | --port P [--tls] [--post BODY] "
                             "[--origin URL] [--requests N] [--threads T] [--seconds S]\n");
        return 2;
    }
    // HTTP/1.0 with "Connection: close" makes the server close after its reply, and that close is
    // what ends the read loops. Content-Length counts the body bytes, so --post '{}' gives 2. A
    // GET ends with the empty line, because Body stays empty without --post.
    std::string Request = std::string(O.Post ? "POST" : "GET") + " / HTTP/1.0\r\n";
    if (!O.Origin.empty()) Request += "Origin: " + O.Origin + "\r\n";
    Request += "Host: localhost\r\nConnection: close\r\n";
    if (O.Post) Request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(O.Body.size()) + "\r\n";
    Request += "\r\n" + O.Body;

    // No session cache and no tickets: every connection makes a full handshake.
    SSL_CTX* Ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_session_cache_mode(Ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(Ctx, SSL_OP_NO_TICKET);
    // Certificates are not verified, so the server may present a self-signed one.
    SSL_CTX_set_verify(Ctx, SSL_VERIFY_NONE, nullptr);

    // Next hands out request slots. Each worker claims one before sending, so at most Requests
    // requests start across all threads. Done counts finished requests and Errors counts the
    // failed ones.
    std::atomic<int> Next{0}, Done{0}, Errors{0};
    const auto Start = std::chrono::steady_clock::now();
    const auto Deadline = Start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(O.Seconds));
    std::vector<std::thread> Workers;
    for (int T = 0; T < O.Threads; ++T) {
        // All workers share Ctx, Request and the counters by reference; each request creates its
        // own SSL object.
        Workers.emplace_back([&] {
            // A request that is already running when the deadline passes still completes and is
            // counted. The wall time can therefore exceed Seconds by up to one request, which
            // includes the 10-second socket timeouts.
            while (Next.fetch_add(1) < O.Requests && std::chrono::steady_clock::now() < Deadline) {
                const bool Ok = O.Tls ? TlsRequest(Ctx, O.Port, Request) : PlainRequest(O.Port, Request);
                Done.fetch_add(1);
                if (!Ok) Errors.fetch_add(1);
            }
        });
    }
    for (std::thread& W : Workers) W.join();
    // Measured after every worker has joined, so rps is Done over wall time, including the slowest
    // request.
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    SSL_CTX_free(Ctx);
    std::printf("requests=%d errors=%d seconds=%.3f rps=%.1f\n", Done.load(), Errors.load(), Seconds,
                Seconds > 0 ? Done.load() / Seconds : 0.0);
    // Exits with 1 when any request failed, so a calling script can detect errors.
    return Errors.load() == 0 ? 0 : 1;
}
