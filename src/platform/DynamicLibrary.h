// DynamicLibrary: one dlopen handle, closed when the object dies or close() is called.
// Owned by whoever loaded it; not shared between threads while it is being closed.
#pragma once

#include <string>

namespace Brimwell {

class DynamicLibrary {
public:
    DynamicLibrary() = default;
    ~DynamicLibrary() { close(); }
    DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // Resolves every symbol now and keeps them private to the library (RTLD_NOW | RTLD_LOCAL).
    // On failure the result is not loaded and `error` holds dlerror()'s text.
    static DynamicLibrary open(const std::string& path, std::string& error);

    bool loaded() const { return handle_ != nullptr; }
    // The exported symbol, or null.
    void* symbol(const char* name) const;
    void close();

private:
    explicit DynamicLibrary(void* handle) : handle_(handle) {}
    void* handle_ = nullptr;
};

}  // namespace Brimwell
