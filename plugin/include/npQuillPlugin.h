/*
 * npQuillPlugin.h - the contract between the Quill Plugin Host and its plug-in library.
 *
 * The plug-in is a shared library named libnpQuillPlugin.so. The host loads it by that bare
 * name (its own folder is searched first), requires all four entry points below to be exported
 * with C linkage, and calls them like this:
 *
 *   WS_Initialize   once, right after the library has been loaded;
 *   WS_ExecuteEx    twice per command, possibly from many threads at the same time;
 *   WS_Shutdown     once, before the library is unloaded (no command is running then);
 *   WS_Execute      never, but it must be exported: a library without it is not loaded.
 *
 * Every integer is a 32-bit signed integer. Text is passed as bytes; the host neither parses
 * nor converts commands or replies (the web pages send JSON text).
 */
#ifndef NP_QUILL_PLUGIN_H
#define NP_QUILL_PLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Put in front of the definition of each entry point so that it is exported from the library. */
#if defined(_WIN32)
#define QUILL_PLUGIN_EXPORT __declspec(dllexport)
#else
#define QUILL_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif

/* The file the host loads. */
#define QUILL_PLUGIN_LIBRARY_NAME "libnpQuillPlugin.so"

/* ExchangeMode of WS_ExecuteEx. */
#define WS_EXCHANGE_PREPARE 1 /* first call: prepare the reply and store its size */
#define WS_EXCHANGE_RECEIVE 2 /* second call: copy the prepared reply into the buffer */

/* A status is success when it is zero or positive and failure when it is negative (top bit
 * set). The host gives no meaning to particular values. */
#define WS_SUCCEEDED(Status) ((int32_t)(Status) >= 0)

/*
 * Called once after loading, before any command. The result is not read.
 */
typedef int32_t (*WS_Initialize_Proc)(void);

/*
 * Called once before unloading, after the last command has returned. The result is not read.
 */
typedef int32_t (*WS_Shutdown_Proc)(void);

/*
 * Runs one command in two calls on the same thread.
 *
 * Request      the command bytes followed by one zero byte; never NULL (an empty command is a
 *              single zero byte). The same pointer is passed in both calls. Read only.
 * RequestSize  the number of command bytes plus one (the terminating zero is counted).
 * Reply        NULL in the first call; in the second call a buffer of exactly the size that the
 *              first call stored into *ReplySize.
 * ReplySize    the host sets *ReplySize to 0 before the first call; the first call stores the
 *              size of the reply in bytes; in the second call it holds that same size.
 * ExchangeMode WS_EXCHANGE_PREPARE in the first call, WS_EXCHANGE_RECEIVE in the second.
 *
 * First call: return a negative status to fail the command. With a success status and a size of
 * 0 (or below) the command succeeds with an empty reply and there is no second call.
 * Second call: copy the reply into Reply and return a success status, or a negative one to fail
 * the command. The reply the host passes on is always the whole buffer of the size reported by
 * the first call; a smaller size stored in the second call does not shorten it, so fill it all.
 *
 * Commands arrive concurrently on different threads, each with its own Request, Reply and
 * ReplySize; keep what lies between the two calls per thread or derive it from the request.
 *
 * Do not let a C++ exception (or any other unwinding) leave an entry point: the contract is a C
 * one. The host does catch a C++ exception that escapes WS_Initialize, WS_ExecuteEx or
 * WS_Shutdown when both sides share the C++ runtime; it logs it, fails the command (the load
 * and the unload still go through), but other languages' unwinding cannot be handled.
 */
typedef int32_t (*WS_ExecuteEx_Proc)(const char* Request, int32_t RequestSize, char* Reply,
                                     int32_t* ReplySize, int32_t ExchangeMode);

/*
 * The single-call form of the exchange. The host never calls it but requires the export; a
 * library may implement it as WS_ExecuteEx in receive mode with a buffer of *ReplySize bytes.
 */
typedef int32_t (*WS_Execute_Proc)(const char* Request, int32_t RequestSize, char* Reply,
                                   int32_t* ReplySize);

/* The four exports, as a plug-in declares them. */
QUILL_PLUGIN_EXPORT int32_t WS_Initialize(void);
QUILL_PLUGIN_EXPORT int32_t WS_Execute(const char* Request, int32_t RequestSize, char* Reply,
                                       int32_t* ReplySize);
QUILL_PLUGIN_EXPORT int32_t WS_ExecuteEx(const char* Request, int32_t RequestSize, char* Reply,
                                         int32_t* ReplySize, int32_t ExchangeMode);
QUILL_PLUGIN_EXPORT int32_t WS_Shutdown(void);

#ifdef __cplusplus
}
#endif

#endif /* NP_QUILL_PLUGIN_H */
