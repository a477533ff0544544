// FileStore: the one flat directory of uploaded files shared by every virtual server, the
// names given to uploads and the names a download may ask for. Workers call it concurrently;
// owned by the Server.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Brimwell {

class FileStore {
public:
    using Clock = int64_t (*)();  // Unix seconds

    static constexpr uint32_t kMaxUploadBytes = 0x200000;

    FileStore();

    const std::filesystem::path& directory() const { return directory_; }

    // `extension` already lower-cased, without a dot.
    static bool allowedExtension(std::string_view extension);
    // No separators, no "..", nothing that would end the name early.
    static bool acceptableName(std::string_view name);

    // "<seconds>_<counter>.<extension>"; every call takes a new counter value.
    std::string nextName(std::string_view extension);
    // Creates the directory when missing (throws std::filesystem::filesystem_error when it
    // cannot), names the file and writes it. The name, or nullopt when the file could not be
    // created or fully written.
    std::optional<std::string> store(std::string_view extension, std::span<const uint8_t> content);
    // The bytes of a stored regular file of at most `maxBytes`; nullopt for a refused name,
    // a missing file or a larger one.
    std::optional<std::vector<uint8_t>> load(std::string_view name, uint64_t maxBytes) const;

    void setDirectoryForTest(std::filesystem::path directory) { directory_ = std::move(directory); }
    void setClockForTest(Clock clock) { clock_ = clock; }

private:
    std::filesystem::path directory_;
    std::atomic<uint32_t> counter_{0};
    Clock clock_;
};

}  // namespace Brimwell
