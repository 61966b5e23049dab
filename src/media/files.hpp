// File-system steps shared by the media commands: copies and writes that never follow a link at
// the destination and never read anything but a regular file, the path forms the user interface
// sends, and containment tests on canonical paths.
#pragma once
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace lmv::media {
namespace fs = std::filesystem;

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int err);

enum class Create {
    exclusive,  // fail with EEXIST when something is already there
    replace,    // truncate a regular file that is there; a link there is refused
};

// Result of a low-level step: 0 or an errno value.
struct IoError {
    int err = 0;
    explicit operator bool() const { return err != 0; }
};

// Creates `dst` for writing; a symbolic link at `dst` is never followed.
int create_for_write(const fs::path& dst, Create mode, int& err);

// The reason a copy fails when its source changed while it was copied (an upload from a path, a
// file of a migrated tree).
inline constexpr const char* kSourceChangedText = "源文件在复制过程中被修改";

// Copies the whole content of an open source to an open destination.
IoError copy_fd(int in, int out);

// Copies a regular file to `dst` (mode bits kept); the source is opened as util::open_regular_fd
// opens it, so anything but a regular file fails with util::kNotRegularErr. The error is the errno
// value of the failing step; `created` tells whether `dst` was made by this call.
IoError copy_regular_file(const fs::path& src, const fs::path& dst, Create mode, bool* created = nullptr);

// Canonical form of a path that need not exist: the existing prefix with its links resolved,
// the rest normalised.
fs::path weak_canonical(const fs::path& p);

// Where an entry lies: every link on the way resolved, the last component kept as named (a link,
// to a link or to nothing yet, is the link itself).
fs::path link_lands(const fs::path& p);

// Component-wise: `inner` equals `outer` or lies below it (both canonical).
bool within(const fs::path& inner, const fs::path& outer);

// A stored or UI-sent media path as a host path: exactly "/sitepack/..." is below the application
// data directory, any other absolute path stands for itself, and a relative text (Windows forms
// such as "C:\x" or "\\server\share" included, which are not host paths here) is joined to
// `base`.
fs::path host_media_path(std::string_view text, const fs::path& app_data_dir, const fs::path& base);

// A path chosen by the operator in a dialog: an absolute host path without "." or ".." components and
// without NUL. Anything else is refused before the file system is touched.
bool is_plain_absolute_path(std::string_view text);

// Text of a path for the user interface and the log.
std::string text_of(const fs::path& p);

// Held around each step that puts a new media file in place of one by rename (the compression's
// swap) and around each single-file removal: a removal never falls between the swap's look at the
// file and its rename, so the swap either finds the file gone or is done before the removal.
std::mutex& media_file_lock();

}  // namespace lmv::media
