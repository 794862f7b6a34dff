#pragma once
// Named byte blobs embedded at build time (quill_add_resources); names compare ignoring case.
#include <cstddef>
#include <string>
#include <string_view>

struct TResource {
    const unsigned char* Data = nullptr;
    size_t Size = 0;
    explicit operator bool() const { return Data != nullptr; }
    std::string_view View() const { return {reinterpret_cast<const char*>(Data), Size}; }
};

// Looks a resource up by name; an empty TResource when there is none.
TResource FindResource(const std::string& Name);

// Registers a blob at static initialisation (used by the generated tables). The data must live
// as long as the program; when two blobs share a name, the first one registered is kept.
struct ResourceRegistrar {
    ResourceRegistrar(const char* Name, const unsigned char* Data, size_t Size);
};
