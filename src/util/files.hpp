// File steps every subsystem shares, written so that faults lose nothing and hang nothing:
//
// * Reading opens regular files only. A FIFO, a device or a socket is refused with a clear
//   error before it is ever opened (a FIFO would block the caller, a device such as /dev/zero
//   would be read without end), and the descriptor is checked again after the open so that a
//   swap between the check and the open is caught too.
// * Text and JSON the core parses are read whole with a size cap.
// * Writing is whole or nothing: the bytes go to a temporary in the target's own folder (so the
//   final rename never crosses a file system), are flushed, and the temporary is renamed into
//   place and the folder flushed. A failure removes the temporary. The temporary's name starts
//   with `kTempPrefix`, so what a crash leaves behind is recognised and removed at the next start
//   (`remove_temp_leftovers`); no partial file ever carries a final-looking name.
// * Bulk writes (an unpacked package, a copied project tree) keep that guarantee but pay the disk
//   once, not once per file: the files are all written first, then the file systems they went to
//   are flushed together (`FlushBatch`), then they take their names (`AtomicBatch`), then one more
//   flush makes the names durable, and only after that the manifest or the transaction that makes
//   them count is written.
// * `crash_point("name")` lets tests end the process at a named step exactly as kill -9 would.
//
// Errors are the texts the command boundary shows: the system's error text with its code,
// "No such file or directory (os error 2)", or kNotRegularText for a refused special file.
#pragma once
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/expected.hpp"

namespace lmv::util {
namespace fs = std::filesystem;

// "No such file or directory (os error 2)". kNotRegularErr gives kNotRegularText.
std::string os_error_text(int err);
// The errno-level value the low-level steps below give for "not a regular file".
inline constexpr int kNotRegularErr = EINVAL;
inline constexpr const char* kNotRegularText = "not a regular file";

// An owned file descriptor; closed on destruction.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    // Closes now; 0 or the errno value of close (a late write error shows up here).
    int close();

private:
    int fd_ = -1;
};

// ---- reading ---------------------------------------------------------------------------------

struct OpenOptions {
    bool follow_links = true;  // false: a symbolic link at the last component is refused (ELOOP)
};

// Opens a regular file for reading without ever blocking: anything else is refused with
// kNotRegularErr before it is opened, and the open itself uses O_NONBLOCK (cleared again
// afterwards) so that a FIFO swapped in meanwhile cannot block. `st` receives the file's status.
// Gives the descriptor or -1 with `err` set.
int open_regular_fd(const fs::path& file, int& err, struct stat* st = nullptr, OpenOptions opt = {});
// The same relative to an open directory (`name` a single component or a relative path).
int open_regular_fd_at(int dirfd, const char* name, int& err, struct stat* st = nullptr, OpenOptions opt = {});

// Opens `file` with `flags` (for writing, appending, creating: O_CREAT makes it with `mode`,
// before umask) when it is a regular file, and never blocks: O_NONBLOCK keeps a FIFO from
// stalling the open and is cleared again afterwards, and the descriptor's own status refuses
// anything else with kNotRegularErr; a FIFO opened for writing without a reader (ENXIO) is
// refused the same way. `st` receives the file's status. Gives the descriptor or -1 with `err`
// set. (Unlike open_regular_fd the entry is opened before it is looked at, as a file to be created
// cannot be looked at first.)
int open_regular_fd_with(const fs::path& file, int flags, int& err, struct stat* st = nullptr, mode_t mode = 0644);

// Opens `below` inside the directory `root` as a regular file without following a symbolic link
// anywhere on the way: not in `root` (callers pass canonical roots, which have none) and not in
// any component below it, so a link swapped in after a path was checked cannot lead outside the
// tree. Each step is taken from the descriptor of the directory before it, never by name again;
// the kernel's openat2 does it in one call where it has it (RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS),
// else one O_NOFOLLOW open per component. The last entry is looked at first (a device or a FIFO
// is refused before it is opened, as open_regular_fd does), opened with O_NONBLOCK and checked
// again on the descriptor. `below` is relative without "." or ".." components (EXDEV otherwise);
// `flags` may create the file (O_CREAT, with `mode`). Gives the descriptor or -1 with `err` set:
// ELOOP where a link stood in the way.
int open_regular_beneath(const fs::path& root, const fs::path& below, int flags, int& err,
                         struct stat* st = nullptr, mode_t mode = 0644);

struct OpenedFile {
    Fd fd;
    struct stat st {};
    uint64_t size() const { return static_cast<uint64_t>(st.st_size); }
};
// open_regular_fd with the error as text.
Result<OpenedFile> open_regular(const fs::path& file, OpenOptions opt = {});

// The cap for the text and JSON files the core reads whole (settings, env.json, markers,
// manifests): far above any real one, far below what would exhaust memory.
inline constexpr uint64_t kTextFileCap = 64ull << 20;

// The whole content of a regular file, at most `cap` bytes; a longer file (also one that grows
// while it is read) fails with "file too large (more than N bytes)".
Result<std::string> read_file_capped(const fs::path& file, uint64_t cap = kTextFileCap);
// The same from an open descriptor, from its current offset.
Result<std::string> read_fd_capped(int fd, uint64_t cap = kTextFileCap);

// ---- writing ---------------------------------------------------------------------------------

// Every temporary of a whole-or-nothing write starts with this; nothing else the core writes does.
inline constexpr std::string_view kTempPrefix = ".lmv-tmp-";
bool is_temp_leftover_name(std::string_view file_name);
// A fresh temporary name beside `target` (in its folder), for steps other than AtomicFile that
// put something in place by rename (a symbolic link, a folder).
fs::path temp_path_for(const fs::path& target);

// 0 or the errno value of the loop of writes.
int write_all_fd(int fd, std::span<const uint8_t> data);
inline int write_all_fd(int fd, std::string_view data) {
    return write_all_fd(fd, {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
}

enum class Replace {
    yes,  // an existing file at the target is replaced (atomically)
    no,   // an existing entry at the target makes the commit fail with EEXIST and is left alone
};

// A file being written under a temporary name in the target's folder. Write through `fd()`,
// then `commit()`: flush, rename onto the target, flush the folder. Destroyed or aborted
// without a successful commit, the temporary is removed and the target is as it was.
class AtomicFile {
public:
    // Creates the temporary (mode `mode`, before umask). Failure: the file system's error text.
    static Result<AtomicFile> create(const fs::path& target, mode_t mode = 0644);

    AtomicFile(AtomicFile&& o) noexcept;
    AtomicFile& operator=(AtomicFile&&) = delete;
    AtomicFile(const AtomicFile&) = delete;
    ~AtomicFile();

    int fd() const { return fd_.get(); }
    const fs::path& target() const { return target_; }
    const fs::path& temp_path() const { return temp_; }

    Status write(std::string_view bytes);
    Status write(std::span<const uint8_t> bytes);
    // fsync, close, rename onto the target, fsync the folder. On failure the temporary is gone.
    // `crash_point_name`, when given, is passed to crash_point between the flush and the rename.
    Status commit(Replace replace = Replace::yes, std::string_view crash_point_name = {});
    // Removes the temporary now.
    void abort();

private:
    friend class AtomicBatch;
    AtomicFile() = default;
    Fd fd_;
    fs::path target_, temp_;
    bool done_ = false;
};

// Writes `bytes` whole or not at all to `file`.
Status write_file_atomic(const fs::path& file, std::string_view bytes, Replace replace = Replace::yes,
                         mode_t mode = 0644);

// Flushes a folder's entries (a rename or an unlink inside it) to disk. 0 or the errno value.
int sync_directory(const fs::path& dir);

// ---- durable bulk writes ---------------------------------------------------------------------

// Makes many files durable with one flush of each file system they went to (syncfs) instead of
// one fsync per file, which costs a disk round trip each. Watch a file system before anything is
// written to it: the flush then also reports a write-back error that hit it since (a failing disk,
// an overcommitted volume), as fsync of each file would have. Data and directory entries alike are
// on disk once `flush()` succeeds.
//
// One flush reaches the storage only where the kernel itself writes it. A file system served by a
// process (FUSE: an NTFS or exFAT drive through its driver, sshfs) or over the network hands the
// data to its server, which syncfs does not ask to write it: there every file is flushed on its own
// when it is complete (`file_written`), and every folder that gained an entry at `flush()`. And
// where the kernel writes it, syncfs leaves the drive's own cache unflushed on some file systems
// (FAT, exFAT): the flush ends with one fsync on each file system, which empties it.
class FlushBatch {
public:
    // The file system holding `path` (a folder that files are about to be written into).
    Status watch(const fs::path& path);
    // The file system of an open, still empty file; cheap when that one is already watched. For
    // writers whose target tree may span mounts.
    Status watch_fd(int fd);
    // A file written into `folder` under this batch is complete (still open, watched). Where one
    // flush does not reach the storage, the file is flushed now and `folder` with the folders
    // above it on that file system at `flush()`; elsewhere this costs one fstat.
    Status file_written(int fd, const fs::path& folder);
    // A folder that gained an entry other than a file (a link, say) under this batch: where one
    // flush does not reach the storage, it is flushed with the folders above it at `flush()`.
    Status folder_changed(const fs::path& dir);
    // One syncfs and one fsync per watched file system, then the folders noted above;
    // the first failure as the system's error text.
    Status flush();
    // Whether the file system holding `fd` is one whose files are flushed one by one.
    static bool flushes_each_file(int fd);

private:
    struct Watched {
        dev_t dev;
        Fd fd;
        bool each_file;
    };
    Status keep(int fd, bool dup_it);
    const Watched* find(dev_t dev) const;
    void note_folders(const fs::path& folder, dev_t dev);
    std::vector<Watched> watched_;
    std::vector<std::string> folders_;  // to flush, on file systems flushed file by file
    std::unordered_set<std::string> noted_;
};

// Files written whole or not at all, in bulk: each is written under a temporary name beside its
// target (as AtomicFile does), handed over with `add`, and `commit` flushes them all at once,
// renames each onto its target, and flushes again so that the names are on disk too. Whatever is
// not committed (a failure, the batch destroyed early) is removed; a kill midway leaves only
// temporaries for remove_temp_leftovers, and targets that are whole.
class AtomicBatch {
public:
    AtomicBatch() = default;
    AtomicBatch(const AtomicBatch&) = delete;
    AtomicBatch& operator=(const AtomicBatch&) = delete;
    ~AtomicBatch();

    // AtomicFile::create, with the new file's file system watched.
    Result<AtomicFile> create(const fs::path& target, mode_t mode = 0644);
    // Closes a file written through `create` and keeps it for `commit`. Failure (a late write
    // error at close): the temporary is removed.
    Status add(AtomicFile&& file, Replace replace = Replace::yes);
    // Keeps an entry the caller made under a temporary name of its own (a symbolic link at
    // temp_path_for(target), say) for `commit`; its folder's file system is watched. Failure: the
    // entry is removed.
    Status adopt(fs::path temp, fs::path target, Replace replace = Replace::yes);
    // `crash_point_name`, when given, is passed to crash_point before each rename.
    Status commit(std::string_view crash_point_name = {});
    // Removes every temporary not yet renamed.
    void abort();
    size_t size() const { return pending_.size(); }

private:
    // Plain strings: a path keeps a list of its components beside its text, which for a batch of
    // 100,000 files costs five times the memory.
    struct Pending {
        std::string temp, target;
        Replace replace;
    };
    FlushBatch flush_;
    std::vector<Pending> pending_;
    size_t renamed_ = 0;
};

// Removes the temporaries a crash left in `dir` (in its whole tree when `recursive`; links are
// never followed). Gives how many were removed. Call at start, before anything writes there.
size_t remove_temp_leftovers(const fs::path& dir, bool recursive = false);

// ---- removing --------------------------------------------------------------------------------

// Removes the entry `name` of the directory open as `parent`, with everything below it when it
// is a directory. Every step works relative to an open directory and never follows a link: a link
// (at the top or anywhere inside) is removed as a link, and one swapped in midway cannot redirect
// the removal out of the tree. Nothing there is success. Gives 0 or the errno value of the first
// step that failed; `failed`, when given, then receives the path of the entry that could not be
// read or removed, relative to `parent` ("name/sub/file").
int remove_tree_at(int parent, const char* name, std::string* failed = nullptr);

// ---- test support ----------------------------------------------------------------------------

// The environment variable naming the crash point a test wants: "name" stops at the first pass,
// "name:N" at the N-th pass through that point.
inline constexpr const char* kCrashPointEnv = "LMV_TEST_CRASH_AT";

// Ends the process with SIGKILL, as kill -9 would (no destructors, no flushing of buffers),
// when kCrashPointEnv names this point. Costs one comparison otherwise.
void crash_point(std::string_view name);

// Makes open_regular_beneath walk component by component as on a kernel without openat2 (true),
// or use openat2 where the kernel has it again (false), so tests cover both roads.
void use_component_walk_for_tests(bool on);

}  // namespace lmv::util
