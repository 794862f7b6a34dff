/*
 * Adds a server-side TLS layer to the TCP socket. AcceptTLS ties a new OpenSSL session to the
 * socket's handle and repeats the handshake, waiting on the socket for the direction OpenSSL asks
 * for. Until the handshake succeeds, RawRecv and RawSend pass plain bytes to the base class; after
 * it, they go through the session. TlsFailure turns each failed TLS call into either a retry
 * request or a hard failure with recorded error details. BeforeClose sends the close notification,
 * and the destructor closes the socket before freeing the session.
 */
#include "web/U_TlsSocket.h"

#include <cerrno>
#include <csignal>
#include <mutex>
#include <openssl/err.h>
#include <openssl/ssl.h>

TTlsSocket::~TTlsSocket()
{
    // The close notification needs the SSL object, so close here, before it goes.
    Close();
    if (FSSL)
        SSL_free(FSSL);
}

std::string TTlsSocket::TakeErrorQueue()
{
    std::string Text;
    // Drains the queue until ERR_get_error returns 0, joining the texts with "; ".
    while (const unsigned long Code = ERR_get_error()) {
        char Buffer[256];
        ERR_error_string_n(Code, Buffer, sizeof(Buffer));
        if (!Text.empty())
            Text += "; ";
        Text += Buffer;
    }
    return Text;
}

long TTlsSocket::TlsFailure(int Rc, TWant& Want)
{
    const int Kind = SSL_get_error(FSSL, Rc);
    if (Kind == SSL_ERROR_WANT_READ) {
        Want = TWant::Read;
        return -1;
    }
    if (Kind == SSL_ERROR_WANT_WRITE) {
        Want = TWant::Write;
        return -1;
    }
    // errno is read here, before the error-queue calls below can change it.
    const int SysErr = errno;
    FTlsError = Kind;
    FTlsErrorDesc = TakeErrorQueue();
    if (FTlsErrorDesc.empty()) {
        if (Kind == SSL_ERROR_ZERO_RETURN)
            FTlsErrorDesc = "The peer closed the TLS connection";
        else if (Kind == SSL_ERROR_SYSCALL)
            FTlsErrorDesc = SysErr != 0 && Rc < 0 ? "System error during TLS: " + std::to_string(SysErr)
                                                  : "The peer closed the connection during TLS";
        else
            FTlsErrorDesc = "TLS error " + std::to_string(Kind);
    }
    // A clean TLS close, or end of file during a system call (Rc 0), counts as the peer leaving
    // (ECONNRESET); every other failure is EPROTO.
    if (Kind == SSL_ERROR_ZERO_RETURN || (Kind == SSL_ERROR_SYSCALL && Rc == 0))
        SetError(ECONNRESET, FTlsErrorDesc);
    else
        SetError(EPROTO, FTlsErrorDesc);
    return -2;
}

bool TTlsSocket::AcceptTLS(SSL_CTX* Ctx)
{
    // OpenSSL writes to the handle with write(), which raises SIGPIPE when the peer has gone;
    // a server must see that as a failed write instead of dying.
    static std::once_flag IgnoreSigPipe;
    std::call_once(IgnoreSigPipe, [] { std::signal(SIGPIPE, SIG_IGN); });
    ClearError();
    FTlsError = 0;
    FTlsErrorDesc.clear();
    // Empties this thread's queue so that older errors are not blamed on this handshake.
    ERR_clear_error();
    if (!Ctx || !IsOpen()) {
        FTlsError = SSL_ERROR_SSL;
        FTlsErrorDesc = !Ctx ? "No TLS context" : "Socket is not connected";
        SetError(EPROTO, FTlsErrorDesc);
        return false;
    }
    // A repeated accept drops the earlier session.
    if (FSSL)
        SSL_free(FSSL);
    FHandshakeDone = false;
    FSSL = SSL_new(Ctx);
    if (!FSSL || SSL_set_fd(FSSL, Handle()) != 1) {
        FTlsError = SSL_ERROR_SSL;
        FTlsErrorDesc = TakeErrorQueue();
        SetError(EPROTO, FTlsErrorDesc);
        return false;
    }
    // Each -1 from TlsFailure means waiting up to Timeout for the wanted direction and then
    // retrying; a failed wait keeps the socket's own error text.
    for (;;) {
        const int Rc = SSL_accept(FSSL);
        if (Rc == 1)
            break;
        TWant Want = TWant::Read;
        if (TlsFailure(Rc, Want) == -2)
            return false;
        if (!WaitReady(Want, Timeout)) {
            FTlsError = SSL_ERROR_SYSCALL;
            FTlsErrorDesc = LastErrorDesc();
            return false;
        }
    }
    FHandshakeDone = true;
    return true;
}

long TTlsSocket::RawRecv(char* Buffer, size_t Size, TWant& Want)
{
    if (!FHandshakeDone)
        return TTcpSocket::RawRecv(Buffer, Size, Want);
    size_t Got = 0;
    ERR_clear_error();
    const int Rc = SSL_read_ex(FSSL, Buffer, Size, &Got);
    if (Rc == 1)
        return static_cast<long>(Got);
    const long R = TlsFailure(Rc, Want);
    // A clean end of the TLS stream reads as the peer closing.
    if (R == -2 && FTlsError == SSL_ERROR_ZERO_RETURN)
        return 0;
    return R;
}

long TTlsSocket::RawSend(const char* Data, size_t Size, TWant& Want)
{
    if (!FHandshakeDone)
        return TTcpSocket::RawSend(Data, Size, Want);
    size_t Written = 0;
    ERR_clear_error();
    const int Rc = SSL_write_ex(FSSL, Data, Size, &Written);
    if (Rc == 1)
        return static_cast<long>(Written);
    return TlsFailure(Rc, Want);
}

void TTlsSocket::BeforeClose()
{
    if (FSSL && FHandshakeDone) {
        // One close notification; the peer's answer is not awaited.
        ERR_clear_error();
        SSL_shutdown(FSSL);
        ERR_clear_error();
        // Cleared so that a later close sends no second notification.
        FHandshakeDone = false;
    }
}
