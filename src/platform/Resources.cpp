#include "platform/Resources.h"

#include <map>
#include <mutex>

#include "platform/SysBase.h"

namespace {

struct TRegistry {
    std::mutex Lock;
    std::map<std::string, TResource> Blobs;  // keyed by the upper-case name
};

// Built on first use, so that registrars running during static initialisation of any
// translation unit find it ready.
TRegistry& Registry() {
    static TRegistry R;
    return R;
}

}  // namespace

TResource FindResource(const std::string& Name) {
    TRegistry& R = Registry();
    std::lock_guard<std::mutex> Guard(R.Lock);
    const auto It = R.Blobs.find(UpperCase(Name));
    return It == R.Blobs.end() ? TResource{} : It->second;
}

ResourceRegistrar::ResourceRegistrar(const char* Name, const unsigned char* Data, size_t Size) {
    if (Name == nullptr || Data == nullptr) return;
    TRegistry& R = Registry();
    std::lock_guard<std::mutex> Guard(R.Lock);
    // The first blob registered under a name keeps it.
    R.Blobs.emplace(UpperCase(Name), TResource{Data, Size});
}
