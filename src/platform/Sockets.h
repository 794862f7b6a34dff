#pragma once
// TCP sockets with time-outs: a listening socket with a timed wait for connections, and a
// connection socket with buffered CR LF line reads, exact-length reads and writes. Every wait
// is a poll with a time-out; the handle is non-blocking underneath. The error state of the last
// operation is kept per socket as an errno-style code (0 = no error) and a description.
//
// The byte transport is virtual (RawRecv/RawSend), so a TLS layer can sit on the same socket
// and reuse the line and block logic.
#include <cstddef>
#include <string>
#include <vector>

#include "platform/SysBase.h"

class TTcpSocket : public TObject {
public:
    TTcpSocket() = default;
    // Adopts an open (connected or accepted) handle; the socket closes it when freed.
    explicit TTcpSocket(int Handle);
    ~TTcpSocket() override;
    TTcpSocket(const TTcpSocket&) = delete;
    TTcpSocket& operator=(const TTcpSocket&) = delete;

    int Handle() const { return FHandle; }
    bool IsOpen() const { return FHandle >= 0; }

    // Error state of the last operation that failed since the last ClearError.
    int LastError() const { return FLastError; }
    const std::string& LastErrorDesc() const { return FLastErrorDesc; }
    void ClearError();

    // Longest wait, in milliseconds, for incoming data or for room to send.
    int Timeout = 20000;

    // ---- Listening side --------------------------------------------------------------------
    // Creates the socket, switches address reuse on (a restart is not refused because of
    // connections in TIME_WAIT; a port held by a live listener still is), sets lingering on
    // close (LingerMs < 0: left alone), binds to Host (IPv4) and the numeric Service, listens.
    // Stops at the first failing step; false with the error state set.
    bool Listen(const std::string& Host, const std::string& Service, int LingerMs,
                int Backlog = 128);
    // The port the socket is bound to, 0 when unknown.
    int LocalPort() const;
    // Waits up to TimeoutMs for a pending connection.
    bool WaitForConnection(int TimeoutMs);
    // Accepts one pending connection; the new handle (non-blocking), or -1 with the error set.
    int Accept();

    // ---- Data ------------------------------------------------------------------------------
    // Receives one line ended by CR LF (a lone LF or CR is part of the line) and stores it
    // without the CR LF. A line longer than MaxLength bytes fails with EMSGSIZE (0: no bound).
    // Time-out: ETIMEDOUT; the peer closing first: ECONNRESET.
    bool ReceiveLine(std::string& Line, size_t MaxLength = 0);
    // Receives exactly Size bytes into Buffer; returns the number received (less on error).
    size_t ReceiveBuf(char* Buffer, size_t Size);
    bool SendBuf(const char* Data, size_t Size);
    bool SendText(const std::string& Text) { return SendBuf(Text.data(), Text.size()); }

    // Orderly close: tells the peer that nothing more comes (and, for TLS, sends the close
    // notification), reads and drops what the peer still sends for a short bounded time so the
    // kernel does not answer unread data with a reset that could destroy the reply in flight,
    // then closes the handle. Safe to call twice.
    void Close();
    // Closes the handle at once, without the orderly part.
    void Abort();

protected:
    // Transport primitives. Result > 0: bytes moved; 0: the peer closed (receive only);
    // -1: would block (Want... tells which readiness to wait for); -2: error (state set).
    enum class TWant { Read, Write };
    virtual long RawRecv(char* Buffer, size_t Size, TWant& Want);
    virtual long RawSend(const char* Data, size_t Size, TWant& Want);
    // First step of Close (TLS sends its close notification here).
    virtual void BeforeClose() {}

    // Waits for readiness within TimeoutMs; false with ETIMEDOUT (or the poll error) set.
    bool WaitReady(TWant Want, int TimeoutMs);
    void SetError(int Code, const std::string& Desc = std::string());
    // Sets the error state from errno.
    void SetErrnoError(int Code);

private:
    // Fills the input buffer with at least one more byte; false on error, time-out or end.
    bool FillBuffer();

    int FHandle = -1;
    std::string FInput;     // received, not yet consumed
    size_t FInputPos = 0;   // first unconsumed byte of FInput
    int FLastError = 0;
    std::string FLastErrorDesc;
};

// Resolves Name to IPv4 addresses in dotted form, in the resolver's order, without repeats.
// Empty when the name does not resolve.
std::vector<std::string> ResolveHostIPv4(const std::string& Name);

// A port on 127.0.0.1 that was free a moment ago (bound to port 0 and released); 0 on failure.
int FindFreeLocalPort();
