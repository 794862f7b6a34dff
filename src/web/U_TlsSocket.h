#pragma once
// The TLS layer on a TCP socket: OpenSSL on the socket's handle, with the same time-outs and
// line and block reads as the plain socket. Until a handshake has succeeded the socket moves
// plain bytes.
#include <string>

#include "platform/Sockets.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

class TTlsSocket : public TTcpSocket {
public:
    TTlsSocket() = default;
    explicit TTlsSocket(int Handle) : TTcpSocket(Handle) {}
    ~TTlsSocket() override;

    // Server-side handshake on the adopted handle with the settings of Ctx (the context keeps
    // its own reference count; the caller may free it afterwards). Waits up to Timeout for
    // each step of the peer. False on failure, with TlsError/TlsErrorDesc telling why.
    bool AcceptTLS(SSL_CTX* Ctx);

    // OpenSSL's error kind of the last failed TLS step (SSL_get_error), 0 when none.
    int TlsError() const { return FTlsError; }
    // The reasons OpenSSL queued for that failure, or the socket's error text.
    const std::string& TlsErrorDesc() const { return FTlsErrorDesc; }
    SSL* Handle_SSL() const { return FSSL; }

protected:
    long RawRecv(char* Buffer, size_t Size, TWant& Want) override;
    long RawSend(const char* Data, size_t Size, TWant& Want) override;
    void BeforeClose() override;

private:
    // Records a failed TLS call; returns -2 for a hard failure, -1 with Want set to retry.
    long TlsFailure(int Rc, TWant& Want);
    // Takes OpenSSL's queued error texts for this thread (and clears the queue).
    static std::string TakeErrorQueue();

    SSL* FSSL = nullptr;
    bool FHandshakeDone = false;
    int FTlsError = 0;
    std::string FTlsErrorDesc;
};
