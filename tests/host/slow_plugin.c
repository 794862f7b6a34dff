/*
 * A test plug-in whose first WS_ExecuteEx call of a command blocks until the test releases it,
 * so that a test can hold a command inside the library while the host unloads it. It records
 * the order of events as letters: B a command entered the library, E it left, S WS_Shutdown.
 * The reply is "slow". A blocked call gives up by itself after ten seconds.
 */
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include "npQuillPlugin.h"

static pthread_mutex_t Lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t Changed = PTHREAD_COND_INITIALIZER;
static int Inside = 0;
static int Released = 0;
static char Events[64];
static int EventCount = 0;

static void Record(char Event) {
    if (EventCount < (int)sizeof Events - 1) Events[EventCount++] = Event;
    Events[EventCount] = 0;
    pthread_cond_broadcast(&Changed);
}

static struct timespec Deadline(int Ms) {
    struct timespec T;
    clock_gettime(CLOCK_REALTIME, &T);
    T.tv_sec += Ms / 1000;
    T.tv_nsec += (long)(Ms % 1000) * 1000000L;
    if (T.tv_nsec >= 1000000000L) {
        T.tv_sec += 1;
        T.tv_nsec -= 1000000000L;
    }
    return T;
}

QUILL_PLUGIN_EXPORT int32_t WS_Initialize(void) { return 0; }

QUILL_PLUGIN_EXPORT int32_t WS_Shutdown(void) {
    pthread_mutex_lock(&Lock);
    Record('S');
    pthread_mutex_unlock(&Lock);
    return 0;
}

QUILL_PLUGIN_EXPORT int32_t WS_Execute(const char* Request, int32_t RequestSize, char* Reply,
                                       int32_t* ReplySize) {
    (void)Request;
    (void)RequestSize;
    (void)Reply;
    (void)ReplySize;
    return -1;
}

QUILL_PLUGIN_EXPORT int32_t WS_ExecuteEx(const char* Request, int32_t RequestSize, char* Reply,
                                         int32_t* ReplySize, int32_t ExchangeMode) {
    (void)Request;
    (void)RequestSize;
    if (ExchangeMode == WS_EXCHANGE_PREPARE) {
        pthread_mutex_lock(&Lock);
        ++Inside;
        Record('B');
        const struct timespec Until = Deadline(10000);
        int Rc = 0;
        while (!Released && Rc != ETIMEDOUT) Rc = pthread_cond_timedwait(&Changed, &Lock, &Until);
        --Inside;
        Record('E');
        pthread_mutex_unlock(&Lock);
        *ReplySize = 4;
        return 0;
    }
    if (Reply == NULL || *ReplySize != 4) return -1;
    memcpy(Reply, "slow", 4);
    return 0;
}

/* Waits up to TimeoutMs until a command is inside the library; 1 when one is. */
QUILL_PLUGIN_EXPORT int32_t Slow_WaitInside(int32_t TimeoutMs) {
    pthread_mutex_lock(&Lock);
    const struct timespec Until = Deadline(TimeoutMs);
    int Rc = 0;
    while (Inside == 0 && Rc != ETIMEDOUT) Rc = pthread_cond_timedwait(&Changed, &Lock, &Until);
    const int Result = Inside > 0;
    pthread_mutex_unlock(&Lock);
    return Result;
}

/* Lets blocked and later commands through. */
QUILL_PLUGIN_EXPORT void Slow_Release(void) {
    pthread_mutex_lock(&Lock);
    Released = 1;
    pthread_cond_broadcast(&Changed);
    pthread_mutex_unlock(&Lock);
}

/* Copies the events so far into Out (at most Size bytes with the terminating zero). */
QUILL_PLUGIN_EXPORT void Slow_Events(char* Out, int32_t Size) {
    pthread_mutex_lock(&Lock);
    strncpy(Out, Events, (size_t)Size - 1);
    Out[Size - 1] = 0;
    pthread_mutex_unlock(&Lock);
}
