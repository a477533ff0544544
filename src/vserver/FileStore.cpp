#include "vserver/FileStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <fstream>

#include <fmt/format.h>

namespace Brimwell {

namespace {

int64_t systemSeconds() { return static_cast<int64_t>(::time(nullptr)); }

}  // namespace

FileStore::FileStore() : directory_("./files"), clock_(systemSeconds) {}

bool FileStore::allowedExtension(std::string_view extension) {
    return extension == "png" || extension == "jpg" || extension == "jpeg" || extension == "gif" || extension == "webp";
}

bool FileStore::acceptableName(std::string_view name) {
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

std::string FileStore::nextName(std::string_view extension) {
    return fmt::format("{}_{}.{}", clock_(), counter_.fetch_add(1), extension);
}

std::optional<std::string> FileStore::store(std::string_view extension, std::span<const uint8_t> content) {
    std::filesystem::create_directories(directory_);
    std::string name = nextName(extension);
    std::ofstream out(directory_ / name, std::ios::binary | std::ios::trunc);
    if (!out) return std::nullopt;
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    out.close();
    if (out.fail()) return std::nullopt;
    return name;
}

std::optional<std::vector<uint8_t>> FileStore::load(std::string_view name, uint64_t maxBytes) const {
    if (!acceptableName(name)) return std::nullopt;
    const std::string path = (directory_ / std::string(name)).string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::vector<uint8_t>> result;
    struct stat st {};
    // Only regular files: the empty name or "." would otherwise open the directory itself.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= maxBytes) {
        std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // A file that shrank while being read is sent as far as it went.
        bytes.resize(done);
        result = std::move(bytes);
    }
    ::close(fd);
    return result;
}

}  // namespace Brimwell
