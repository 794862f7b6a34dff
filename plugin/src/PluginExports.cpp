#include "PluginExports.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "PluginCommands.h"
#include "npQuillPlugin.h"

namespace {

// The reply prepared by a WS_ExecuteEx prepare call, waiting for the receive call of the same
// thread, together with the request it answers.
struct TPendingReply {
    std::string Text;
    const char* Request = nullptr;
    int32_t RequestSize = 0;
    bool Ready = false;

    void Clear() {
        Ready = false;
        Request = nullptr;
        RequestSize = 0;
        std::string().swap(Text);
    }
};

thread_local TPendingReply GPending;

bool ValidRequest(const char* Request, int32_t RequestSize) { return Request != nullptr && RequestSize >= 1; }

// Runs the command; the request is RequestSize - 1 bytes (the terminating zero is not part of
// it; bytes after an early zero stay part of it and make it invalid).
std::string Run(const char* Request, int32_t RequestSize) {
    std::string Reply = ExecuteCommand(std::string_view(Request, static_cast<size_t>(RequestSize) - 1));
    if (Reply.size() > static_cast<size_t>(INT32_MAX))
        Reply = R"({"ok":false,"error":{"code":"INTERNAL_ERROR","message":"The reply is too large"}})";
    return Reply;
}

int32_t Prepare(const char* Request, int32_t RequestSize, int32_t* ReplySize) {
    GPending.Clear();
    if (!ValidRequest(Request, RequestSize)) return WS_E_INVALID_ARGS;
    GPending.Text = Run(Request, RequestSize);
    GPending.Request = Request;
    GPending.RequestSize = RequestSize;
    GPending.Ready = true;
    *ReplySize = static_cast<int32_t>(GPending.Text.size());
    return WS_OK;
}

int32_t Receive(const char* Request, int32_t RequestSize, char* Reply, int32_t* ReplySize) {
    if (!GPending.Ready || Request != GPending.Request || RequestSize != GPending.RequestSize) {
        GPending.Clear();
        return WS_E_NO_PENDING_REPLY;
    }
    const int32_t Size = static_cast<int32_t>(GPending.Text.size());
    if (Reply == nullptr || *ReplySize != Size) {
        GPending.Clear();
        return WS_E_SIZE_MISMATCH;
    }
    std::memcpy(Reply, GPending.Text.data(), static_cast<size_t>(Size));
    GPending.Clear();
    return WS_OK;
}

}  // namespace

extern "C" {

QUILL_PLUGIN_EXPORT int32_t WS_Initialize(void) {
    // Loads the error texts that replies quote; everything else initialises itself on first use.
    return OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1 ? WS_OK : WS_E_FAILED;
}

QUILL_PLUGIN_EXPORT int32_t WS_Shutdown(void) {
    // The crypto library is shared with the host, so it is not cleaned up here; a reply left
    // uncollected on this thread is dropped.
    GPending.Clear();
    return WS_OK;
}

QUILL_PLUGIN_EXPORT int32_t WS_ExecuteEx(const char* Request, int32_t RequestSize, char* Reply, int32_t* ReplySize,
                                         int32_t ExchangeMode) {
    try {
        if (ReplySize == nullptr) {
            GPending.Clear();
            return WS_E_INVALID_ARGS;
        }
        switch (ExchangeMode) {
        case WS_EXCHANGE_PREPARE:
            return Prepare(Request, RequestSize, ReplySize);
        case WS_EXCHANGE_RECEIVE:
            return Receive(Request, RequestSize, Reply, ReplySize);
        default:
            GPending.Clear();
            return WS_E_INVALID_ARGS;
        }
    } catch (...) {
        GPending.Clear();
        return WS_E_FAILED;
    }
}

QUILL_PLUGIN_EXPORT int32_t WS_Execute(const char* Request, int32_t RequestSize, char* Reply, int32_t* ReplySize) {
    try {
        if (ReplySize == nullptr || !ValidRequest(Request, RequestSize)) return WS_E_INVALID_ARGS;
        const std::string Text = Run(Request, RequestSize);
        const int32_t Size = static_cast<int32_t>(Text.size());
        if (Reply == nullptr || *ReplySize < Size) {
            *ReplySize = Size;
            return WS_E_BUFFER_TOO_SMALL;
        }
        std::memcpy(Reply, Text.data(), static_cast<size_t>(Size));
        *ReplySize = Size;
        return WS_OK;
    } catch (...) {
        return WS_E_FAILED;
    }
}

}  // extern "C"
