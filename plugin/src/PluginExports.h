#pragma once
// The four entry points of the plug-in (declared in npQuillPlugin.h) and the negative statuses
// they return when no reply can be made. Everything that reaches the command layer is answered
// with a JSON reply and status WS_OK, errors included.
//
// WS_ExecuteEx keeps the reply of the prepare call in thread-local storage until the receive
// call of the same thread collects it; each thread holds at most one pending reply, and a new
// prepare call drops an uncollected one.
//
// WS_Execute, which the host never calls, runs the command and copies the reply when the
// buffer of *ReplySize bytes is large enough; otherwise it stores the size needed and returns
// WS_E_BUFFER_TOO_SMALL (the command has run and its reply is lost).
#include <cstdint>

inline constexpr int32_t WS_OK = 0;
inline constexpr int32_t WS_E_FAILED = -1;            // out of memory or another internal failure
inline constexpr int32_t WS_E_INVALID_ARGS = -2;      // null pointers, sizes below 1, unknown mode
inline constexpr int32_t WS_E_NO_PENDING_REPLY = -3;  // receive without a matching prepare
inline constexpr int32_t WS_E_SIZE_MISMATCH = -4;     // receive buffer not of the prepared size
inline constexpr int32_t WS_E_BUFFER_TOO_SMALL = -5;  // WS_Execute: *ReplySize holds the size needed
