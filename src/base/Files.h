// Files: how the server creates what it writes to disk. Everything it creates is readable by
// its own user only (0600 files, 0700 folders); a file that must survive a crash whole is
// replaced through a temporary file beside it. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace Brimwell {

// Creates `path` and its missing parents as 0700 folders (existing ones keep their mode).
// True when anything was created. Throws std::filesystem::filesystem_error when a folder cannot
// be created or something that is not a folder is in the way.
bool createPrivateDirectories(const std::filesystem::path& path);

// Creates `path` as an empty 0600 file unless something exists there already; false when it
// could not be created.
bool createPrivateFile(const std::string& path);

// Replaces the file at `path` with `content`: a temporary file in the same folder (0600, or the
// old file's mode) is written and fsync'ed, renamed over `path`, and the folder fsync'ed, so a
// crash or a failed write leaves the old file or the new one, whole. False on failure (errno
// set; the old file untouched, no temporary file left behind).
bool replaceFileAtomically(const std::string& path, std::string_view content);

}  // namespace Brimwell
