/*
 * Wraps one dlopen handle so a single owner closes it: open turns a bare name into a ./ path and
 * reports dlerror text on failure, symbol looks names up only in a loaded handle, and close or
 * move-assignment releases the old handle first.
 */
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

namespace Brimwell {

// The self-check stops self-assignment from closing the very handle it is about to keep.
DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

DynamicLibrary DynamicLibrary::open(const std::string& path, std::string& error) {
    // dlopen treats a name without '/' as a search-path lookup; a path is always meant here.
    const std::string target = path.find('/') == std::string::npos ? "./" + path : path;
    void* handle = ::dlopen(target.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* text = ::dlerror();
        error = text != nullptr ? text : "unknown error";
    }
    return DynamicLibrary(handle);
}

void* DynamicLibrary::symbol(const char* name) const { return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr; }

void DynamicLibrary::close() {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = nullptr;
}

}  // namespace Brimwell
