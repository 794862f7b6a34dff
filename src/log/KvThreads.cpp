/*
 * Lock and Unlock simply enter and leave the held critical section.
 */
#include "log/KvThreads.h"

void TKvThreadSafetyClass::Lock() { FLock.lock(); }

void TKvThreadSafetyClass::Unlock() { FLock.unlock(); }
