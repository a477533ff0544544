/*
 * Stores uploaded files in one flat directory and reads them back by name, enforcing two budgets
 * on every upload. store() charges the upload's size, rounded up to whole blocks, through admit().
 * admit() runs, under budgetMutex_, a per-uploader rate check and a check against the whole
 * store's size, which is scanned from disk lazily. Only if both pass does it name the file, create
 * it exclusively and write it. If the write fails, the file is removed and the store reservation
 * is returned. load() checks the requested name, then reads one regular file up to a size cap.
 */
#include "vserver/FileStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "base/Files.h"
#include "base/Logger.h"

namespace Brimwell {

namespace {

// Wall-clock seconds, used only as the leading part of generated file names.
int64_t systemSeconds() { return static_cast<int64_t>(::time(nullptr)); }

// admit measures time in monotonic-clock ticks, so one minute is 60e9 ticks (nanoseconds).
constexpr int64_t kMinute = 60'000'000'000;
// The store is read anew from the disk at most this often while it is full.
constexpr int64_t kRescanInterval = 10'000'000'000;

}  // namespace

// The default directory is relative to the process's working directory.
FileStore::FileStore() : directory_("./files"), clock_(systemSeconds) {}

void FileStore::setLimits(UploadLimits limits, MonotonicClock clock) {
    std::lock_guard lock(budgetMutex_);
    limits_ = limits;
    // Raised to at least 1 so that the division in admit can never be by zero.
    limits_.bytesPerMinute = std::max<uint64_t>(limits_.bytesPerMinute, 1);
    monotonic_ = clock;
}

// This is an exact comparison, so "PNG" is refused.
bool FileStore::allowedExtension(std::string_view extension) {
    return extension == "png" || extension == "jpg" || extension == "jpeg" || extension == "gif" || extension == "webp";
}

bool FileStore::acceptableName(std::string_view name) {
    // The three-character view includes the NUL byte, which a plain literal would stop at. Any
    // ".." substring is refused, even inside a name such as "a..png".
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
           name.find("..") == std::string_view::npos;
}

std::string FileStore::nextName(std::string_view extension) {
    // fetch_add makes names unique among concurrent calls in the same second, until the counter
    // wraps after 2^32 uploads.
    return fmt::format("{}_{}.{}", clock_(), counter_.fetch_add(1), extension);
}

// This is a virtual-time budget. With 16 MiB a minute, a 2 MiB upload costs 7.5 s. An idle
// uploader can post eight such uploads at once, since the eighth ends exactly 60 s ahead. A ninth
// would end 67.5 s ahead and is refused.
bool FileStore::admit(uint32_t uploaderId, uint64_t cost) {
    const int64_t now = monotonic_();
    std::lock_guard lock(budgetMutex_);
    // The uploader's budget: bytesPerMinute a minute, all of it at once at most.
    const int64_t costTime = static_cast<int64_t>(cost * kMinute / limits_.bytesPerMinute);
    // operator[] creates an entry of 0 for a new uploader. Because start takes the larger of
    // fullAt and now, such an entry acts like a full budget.
    int64_t& fullAt = budgetFullAt_[uploaderId];
    const int64_t start = std::max(fullAt, now);
    if (cost > limits_.bytesPerMinute || start + costTime - now > kMinute) {
        log(LogLevel::DEBUG, "Client {}: upload of {} bytes over its budget of {} bytes a minute", uploaderId, cost,
            limits_.bytesPerMinute);
        return false;
    }
    // The whole store, read from the disk first (and again when full: files may have been removed).
    if (!storedBytes_ || (*storedBytes_ + cost > limits_.maxTotalBytes && now - scannedAt_ >= kRescanInterval)) {
        storedBytes_ = scanStoredBytes();
        scannedAt_ = now;
    }
    if (*storedBytes_ + cost > limits_.maxTotalBytes) {
        // The store-full warning is logged at most once a minute, however many uploads are
        // refused.
        if (!fullWarnedAt_ || now - *fullWarnedAt_ >= kMinute) {
            fullWarnedAt_ = now;
            log(LogLevel::WARN, "Upload store {} is full ({} of {} MiB); uploads are refused", directory_.string(),
                *storedBytes_ >> 20, limits_.maxTotalBytes >> 20);
        }
        return false;
    }
    // Both budgets are spent only here, after both checks have passed.
    fullAt = start + costTime;
    *storedBytes_ += cost;
    // Entries whose budget is whole again are equivalent to missing ones, so they are dropped once
    // the map grows past 1024 entries.
    if (budgetFullAt_.size() > 1024) std::erase_if(budgetFullAt_, [&](const auto& e) { return e.second <= now; });
    return true;
}

uint64_t FileStore::scanStoredBytes() const {
    uint64_t total = 0;
    std::error_code ec;
    // A missing or unreadable directory counts as 0. An error while iterating stops the scan and
    // keeps the total so far.
    for (std::filesystem::directory_iterator it(directory_, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sizeError;
        const uint64_t size = it->is_regular_file(sizeError) ? it->file_size(sizeError) : 0;
        // Each file counts in whole blocks: 5000 bytes becomes (5000+4095)/4096*4096 = 8192. A
        // file whose size cannot be read counts as nothing.
        if (!sizeError) total += (size + kBlock - 1) / kBlock * kBlock;
    }
    return total;
}

std::optional<std::string> FileStore::store(std::string_view extension, std::span<const uint8_t> content,
                                            uint32_t uploaderId) {
    // This runs before admit, so a directory that cannot be created throws before any budget is
    // spent.
    createPrivateDirectories(directory_);
    // Even an empty or 1-byte upload costs one full 4096-byte block.
    const uint64_t cost = std::max<uint64_t>((content.size() + kBlock - 1) / kBlock * kBlock, kBlock);
    if (!admit(uploaderId, cost)) return std::nullopt;
    std::string name = nextName(extension);
    const std::string path = (directory_ / name).string();
    // O_EXCL makes an existing name fail instead of being overwritten. In that case fd is negative
    // and the existing file is left alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool written = fd >= 0;
    size_t done = 0;
    while (written && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        // A write interrupted by a signal is retried. A zero-byte write counts as failure, so the
        // loop cannot spin forever.
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<size_t>(n);
    }
    // A failing close also counts as a failed upload.
    if (fd >= 0 && ::close(fd) != 0) written = false;
    if (written) return name;
    // Nothing half-written stays behind, and the store gets its room back.
    if (fd >= 0) ::unlink(path.c_str());
    std::lock_guard lock(budgetMutex_);
    // min keeps the count from going below zero if a rescan has lowered it in the meantime. Only
    // the store reservation is returned here; the uploader's rate budget stays spent.
    if (storedBytes_) *storedBytes_ -= std::min(*storedBytes_, cost);
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> FileStore::load(std::string_view name, uint64_t maxBytes) const {
    // The name is checked before it is joined to the directory, so it cannot reach outside the
    // directory.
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
            // The loop stops at end of file or on a read error, keeping the bytes read so far.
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
