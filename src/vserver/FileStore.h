// FileStore: the one flat directory of uploaded files shared by every virtual server, the
// names given to uploads and the names a download may ask for, and the budgets that keep
// uploads from filling the disk: bytes per client and minute, and a cap on the whole store.
// Workers call it concurrently; owned by the Server.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/TokenBucket.h"

namespace Brimwell {

struct UploadLimits {
    uint64_t bytesPerMinute = 16u << 20;     // per client; server.files.uploadBytesPerMinute
    uint64_t maxTotalBytes = 1024ull << 20;  // the whole store; server.files.maxTotalMiB
};

class FileStore {
public:
    using Clock = int64_t (*)();  // Unix seconds

    static constexpr uint32_t kMaxUploadBytes = 0x200000;
    // Uploads count against both budgets in whole 4 KiB blocks, as the disk stores them: a
    // file takes a block however small it is, so tiny uploads cannot create files without end.
    static constexpr uint64_t kBlock = 4096;

    FileStore();

    const std::filesystem::path& directory() const { return directory_; }
    // Set before uploads arrive.
    void setLimits(UploadLimits limits, MonotonicClock clock = monotonicNanos);

    // `extension` already lower-cased, without a dot.
    static bool allowedExtension(std::string_view extension);
    // No separators, no "..", nothing that would end the name early.
    static bool acceptableName(std::string_view name);

    // "<seconds>_<counter>.<extension>"; every call takes a new counter value.
    std::string nextName(std::string_view extension);
    // Creates the directory (0700) when missing (throws std::filesystem::filesystem_error when
    // it cannot), names the file and writes it (0600). The name, or nullopt when client
    // `uploaderId` is over its budget, the store is full, or the file could not be created or
    // fully written (then nothing of it stays behind).
    std::optional<std::string> store(std::string_view extension, std::span<const uint8_t> content, uint32_t uploaderId);
    // The bytes of a stored regular file of at most `maxBytes`; nullopt for a refused name,
    // a missing file or a larger one.
    std::optional<std::vector<uint8_t>> load(std::string_view name, uint64_t maxBytes) const;

    void setDirectoryForTest(std::filesystem::path directory) { directory_ = std::move(directory); }
    void setClockForTest(Clock clock) { clock_ = clock; }

private:
    // Spends `cost` of the uploader's budget and reserves it in the store; false (nothing
    // spent) when either is exhausted.
    bool admit(uint32_t uploaderId, uint64_t cost);
    uint64_t scanStoredBytes() const;

    std::filesystem::path directory_;
    std::atomic<uint32_t> counter_{0};
    Clock clock_;

    std::mutex budgetMutex_;  // uploads only; never on a chat or voice path
    UploadLimits limits_;
    MonotonicClock monotonic_ = monotonicNanos;
    // Per uploader: when its budget is whole again (a theoretical arrival time, as TokenBucket).
    std::unordered_map<uint32_t, int64_t> budgetFullAt_;
    std::optional<uint64_t> storedBytes_;  // read from the directory at the first upload
    int64_t scannedAt_ = 0;
    std::optional<int64_t> fullWarnedAt_;
};

}  // namespace Brimwell
