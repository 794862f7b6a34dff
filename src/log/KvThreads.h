#pragma once
// Base class for objects that guard their state with one re-entrant lock.
#include "platform/SysBase.h"
#include "platform/Threads.h"

class TKvThreadSafetyClass : public TObject {
public:
    TKvThreadSafetyClass() = default;
    ~TKvThreadSafetyClass() override = default;
    TKvThreadSafetyClass(const TKvThreadSafetyClass&) = delete;
    TKvThreadSafetyClass& operator=(const TKvThreadSafetyClass&) = delete;

    // Enters the lock; the thread that holds it may enter again.
    virtual void Lock();
    // Leaves the lock once.
    virtual void Unlock();

protected:
    TCriticalSection FLock;
};

// Holds a TKvThreadSafetyClass lock for the lifetime of a scope.
class TKvLockGuard {
public:
    explicit TKvLockGuard(TKvThreadSafetyClass& Obj) : FObj(Obj) { FObj.Lock(); }
    ~TKvLockGuard() { FObj.Unlock(); }
    TKvLockGuard(const TKvLockGuard&) = delete;
    TKvLockGuard& operator=(const TKvLockGuard&) = delete;

private:
    TKvThreadSafetyClass& FObj;
};
