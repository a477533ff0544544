/*
 * Wraps POSIX calls for the server's on-disk state: folders created part by part as 0700, empty
 * files created exclusively as 0600, and whole-file replacement through a temporary file beside
 * the target. writeAll and syncFolder serve replaceFileAtomically. The first loops over short
 * writes; the second fsyncs the folder so that the rename itself survives a crash.
 */
#include "base/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace Brimwell {

namespace {

bool writeAll(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        // An interrupted write is retried. A write of zero bytes counts as failure, so the loop
        // cannot spin forever.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        content.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void syncFolder(const std::filesystem::path& folder) {
    // A bare file name has an empty parent path, which means the current folder.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

bool createPrivateDirectories(const std::filesystem::path& path) {
    if (path.empty()) return false;
    bool created = false;
    std::filesystem::path current;
    for (const auto& part : path) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0) {
            created = true;
            continue;
        }
        const int error = errno;
        struct stat st {};
        // A path part that exists but is not a folder is reported as ENOTDIR rather than EEXIST.
        if (error == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        throw std::filesystem::filesystem_error(
            "cannot create directory", current,
            std::error_code(error == EEXIST ? ENOTDIR : error, std::generic_category()));
    }
    return created;
}

bool createPrivateFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    return errno == EEXIST;
}

bool replaceFileAtomically(const std::string& path, std::string_view content) {
    const std::filesystem::path target(path);
    std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // 0600
    if (fd < 0) return false;
    int error = 0;
    // Keeps only the first errno, or EIO when errno is zero, so later close and unlink calls
    // cannot overwrite it.
    const auto check = [&](bool done) {
        if (!done && error == 0) error = errno != 0 ? errno : EIO;
    };
    struct stat old {};
    if (::stat(path.c_str(), &old) == 0) check(::fchmod(fd, old.st_mode & 07777) == 0);
    if (error == 0) check(writeAll(fd, content));
    if (error == 0) check(::fsync(fd) == 0);
    // Close runs even after an earlier failure, so the descriptor is always released.
    check(::close(fd) == 0);
    if (error == 0) check(::rename(temporary.c_str(), path.c_str()) == 0);
    if (error == 0) {
        syncFolder(target.parent_path());
        return true;
    }
    ::unlink(temporary.c_str());
    errno = error;
    return false;
}

}  // namespace Brimwell
