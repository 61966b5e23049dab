// File-system steps shared by the package routines.
#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/expected.hpp"

namespace lmv::packages {

// "No such file or directory (os error 2)": the system's text with its code.
std::string os_error_text(const std::error_code& ec);

// Writes `text` to a temporary file beside `file`, flushes it to disk and renames it over
// `file`, so a reader finds either the old content or the whole new one.
Status write_file_durably(const std::filesystem::path& file, std::string_view text);

// Flushes a directory's entries (renames inside it) to disk; failures are ignored.
void sync_directory(const std::filesystem::path& dir);

// Renames `from` to `to` when something lies at `from`; nothing there is success. With `replace`
// false, something already at `to` is never replaced: the rename fails (File exists) instead.
// Failure: "无法移动 " + from + " 到 " + to + ": " + the system's text.
Status rename_if_exists(const std::filesystem::path& from, const std::filesystem::path& to, bool replace = true);

// Whether a failure's text tells of a shortage or fault of the machine rather than of bad data:
// a full disk or quota, an I/O error, too many open files, no memory, a read-only file system, a
// database that is busy or cannot be opened. Such a failure says nothing about the files it met,
// so what they hold is kept and the work tried again later.
bool is_resource_failure(std::string_view text);

// The whole file as bytes: a regular file only, opened without blocking, at most
// util::kTextFileCap bytes. Failure: the file system's error, "not a regular file", or
// "file too large (...)".
Result<std::string> read_text_file(const std::filesystem::path& file);

// Whether anything (a dangling link included) lies at `p`.
bool lies_at(const std::filesystem::path& p);

// A file name the library can carry unchanged into a stored media path or a package entry: valid
// UTF-8, and no "\", which readers of either take for a separator (a file would be looked for in
// another folder, or two files would share one path).
bool portable_name(const std::string& native);

}  // namespace lmv::packages
