#include "util/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/vfs.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace lmv::util {

std::string os_error_text(int err) {
    if (err == kNotRegularErr) return kNotRegularText;
    return std::error_code(err, std::generic_category()).message() + " (os error " + std::to_string(err) + ")";
}

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = o.release();
    }
    return *this;
}

Fd::~Fd() { close(); }

int Fd::close() {
    if (fd_ < 0) return 0;
    int r = ::close(fd_);
    fd_ = -1;
    return r == 0 || errno == EINTR ? 0 : errno;
}

// ---- reading ---------------------------------------------------------------------------------

namespace {

// Checks an fd opened with O_NONBLOCK: closes it unless it is a regular file, else puts it back
// to blocking reads and writes. `st` is the caller's earlier look (or zeroed) and is refreshed.
int keep_if_regular(int fd, struct stat& st, int& err, struct stat* out) {
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = S_ISREG(st.st_mode) ? errno : kNotRegularErr;
        ::close(fd);
        return -1;
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    if (out) *out = st;
    err = 0;
    return fd;
}

int open_regular_impl(int dirfd, const char* name, int& err, struct stat* out, OpenOptions opt) {
    // Look first, so that a device or a FIFO is never opened at all: opening some devices has
    // effects of its own, and a FIFO without a writer would block a plain open.
    struct stat st {};
    if (::fstatat(dirfd, name, &st, opt.follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        err = errno;
        return -1;
    }
    if (!opt.follow_links && S_ISLNK(st.st_mode)) {
        err = ELOOP;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        err = kNotRegularErr;
        return -1;
    }
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (!opt.follow_links) flags |= O_NOFOLLOW;
    int fd = ::openat(dirfd, name, flags);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    // Whatever was swapped in between the look and the open is caught here.
    return keep_if_regular(fd, st, err, out);
}

}  // namespace

int open_regular_fd(const fs::path& file, int& err, struct stat* st, OpenOptions opt) {
    return open_regular_impl(AT_FDCWD, file.c_str(), err, st, opt);
}

int open_regular_fd_at(int dirfd, const char* name, int& err, struct stat* st, OpenOptions opt) {
    return open_regular_impl(dirfd, name, err, st, opt);
}

int open_regular_fd_with(const fs::path& file, int flags, int& err, struct stat* out, mode_t mode) {
    int fd = ::open(file.c_str(), flags | O_NONBLOCK, mode);
    if (fd < 0) {
        err = errno == ENXIO ? kNotRegularErr : errno;
        return -1;
    }
    struct stat st {};
    return keep_if_regular(fd, st, err, out);
}

namespace {

// Set when the kernel (or a sandbox's filter) has no openat2: every later open walks instead.
std::atomic<bool> g_walk{false};

// openat2 through syscall(): glibc 2.36 has no wrapper. -1 with errno as the call left it.
int openat2_fd(int dirfd, const char* path, int flags, std::uint64_t resolve) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = resolve;
    long r;
    do r = ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
    while (r < 0 && errno == EINTR);
    return static_cast<int>(r);
}

// One directory per step, each opened from the one before it with O_NOFOLLOW, so no link is
// ever followed. `start` stays open; the result is a new descriptor or -1 with `err` set.
int walk_dirs(int start, const fs::path& rel, int& err) {
    int at = ::fcntl(start, F_DUPFD_CLOEXEC, 0);
    if (at < 0) {
        err = errno;
        return -1;
    }
    for (const auto& comp : rel) {
        if (comp.empty() || comp == "/") continue;
        int next = ::openat(at, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            err = errno;
            // A link at a directory's place is a link in the way, whatever the kernel calls it.
            struct stat lst {};
            if (err == ENOTDIR && ::fstatat(at, comp.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode))
                err = ELOOP;
            ::close(at);
            return -1;
        }
        ::close(at);
        at = next;
    }
    return at;
}

// The directory `rel` inside `dirfd` (`rel` empty: a copy of `dirfd`), no link followed.
// `beneath` keeps the walk inside `dirfd`; from "/" it is not needed.
int open_dir_nofollow(int dirfd, const fs::path& rel, bool beneath, int& err) {
    if (rel.empty()) return walk_dirs(dirfd, rel, err);
    if (!g_walk.load(std::memory_order_relaxed)) {
        std::uint64_t resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (beneath ? RESOLVE_BENEATH : 0);
        int fd = openat2_fd(dirfd, rel.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, resolve);
        if (fd >= 0) return fd;
        if (errno != ENOSYS && errno != EPERM) {
            err = errno;
            return -1;
        }
        g_walk.store(true, std::memory_order_relaxed);
    }
    return walk_dirs(dirfd, rel, err);
}

bool plain_relative(const fs::path& p) {
    if (p.empty() || p.is_absolute()) return false;
    for (const auto& c : p)
        if (c == "." || c == "..") return false;
    return true;
}

}  // namespace

int open_regular_beneath(const fs::path& root, const fs::path& below, int flags, int& err, struct stat* out,
                         mode_t mode) {
    if (!root.is_absolute() || !plain_relative(below) || below.filename().empty()) {
        err = EXDEV;
        return -1;
    }
    Fd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!top) {
        err = errno;
        return -1;
    }
    Fd dir(open_dir_nofollow(top.get(), root.relative_path(), false, err));
    if (!dir) return -1;
    if (below.has_parent_path()) {
        dir = Fd(open_dir_nofollow(dir.get(), below.parent_path(), true, err));
        if (!dir) return -1;
    }
    const auto name = below.filename();
    // Look first, so that a device or a FIFO is never opened at all; a link is refused here too.
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) {
            err = ELOOP;
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            err = kNotRegularErr;
            return -1;
        }
    } else if (errno != ENOENT || !(flags & O_CREAT)) {
        err = errno;
        return -1;
    }
    int fd = ::openat(dir.get(), name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        err = errno == ENXIO ? kNotRegularErr : errno;
        return -1;
    }
    // Whatever was swapped in between the look and the open is caught here.
    return keep_if_regular(fd, st, err, out);
}

Result<OpenedFile> open_regular(const fs::path& file, OpenOptions opt) {
    OpenedFile f;
    int err = 0;
    f.fd = Fd(open_regular_fd(file, err, &f.st, opt));
    if (!f.fd) return fail(os_error_text(err));
    return f;
}

Result<std::string> read_fd_capped(int fd, uint64_t cap) {
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), cap) + 1));
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (r == 0) break;
        if (out.size() + static_cast<uint64_t>(r) > cap)
            return fail("file too large (more than " + std::to_string(cap) + " bytes)");
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

Result<std::string> read_file_capped(const fs::path& file, uint64_t cap) {
    LMV_TRY(auto f, open_regular(file));
    if (f.size() > cap) return fail("file too large (more than " + std::to_string(cap) + " bytes)");
    return read_fd_capped(f.fd.get(), cap);
}

// ---- writing ---------------------------------------------------------------------------------

bool is_temp_leftover_name(std::string_view file_name) { return file_name.starts_with(kTempPrefix); }

int write_all_fd(int fd, std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int sync_directory(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int r = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return r;
}

namespace {

std::atomic<unsigned long> g_temp_seq{0};

fs::path temp_name_for(const fs::path& target) {
    // The prefix, the process and a sequence number make the name unique among writers; the
    // target's own name, shortened to stay within a file name's limit, tells a person what it was.
    std::string name = std::string(kTempPrefix) + std::to_string(::getpid()) + "-" +
                       std::to_string(g_temp_seq.fetch_add(1)) + "-";
    std::string base = target.filename().string();
    const size_t room = name.size() < 200 ? 200 - name.size() : 0;
    if (base.size() > room) base.resize(room);
    name += base;
    return target.parent_path() / name;
}

}  // namespace

fs::path temp_path_for(const fs::path& target) { return temp_name_for(target); }

namespace {

int rename_into_place(const fs::path& from, const fs::path& to, Replace replace) {
    if (replace == Replace::yes) return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace rename: a hard link fails on an existing target just
    // the same.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

Result<AtomicFile> AtomicFile::create(const fs::path& target, mode_t mode) {
    AtomicFile f;
    f.target_ = target;
    for (int attempt = 0; attempt < 8; ++attempt) {
        f.temp_ = temp_name_for(target);
        int fd = ::open(f.temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            f.fd_ = Fd(fd);
            return f;
        }
        if (errno != EEXIST) return fail(os_error_text(errno));
    }
    return fail(os_error_text(EEXIST));
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : fd_(std::move(o.fd_)), target_(std::move(o.target_)), temp_(std::move(o.temp_)), done_(o.done_) {
    o.done_ = true;
}

AtomicFile::~AtomicFile() { abort(); }

void AtomicFile::abort() {
    if (done_) return;
    done_ = true;
    fd_.close();
    ::unlink(temp_.c_str());
}

Status AtomicFile::write(std::span<const uint8_t> bytes) {
    if (done_) return fail(os_error_text(EBADF));
    if (int e = write_all_fd(fd_.get(), bytes)) return fail(os_error_text(e));
    return {};
}

Status AtomicFile::write(std::string_view bytes) {
    return write({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

Status AtomicFile::commit(Replace replace, std::string_view crash_point_name) {
    if (done_) return fail(os_error_text(EBADF));
    int err = ::fsync(fd_.get()) == 0 ? 0 : errno;
    if (int c = fd_.close(); !err) err = c;
    if (err) {
        abort();
        return fail(os_error_text(err));
    }
    if (!crash_point_name.empty()) crash_point(crash_point_name);
    if (int e = rename_into_place(temp_, target_, replace)) {
        abort();
        return fail(os_error_text(e));
    }
    done_ = true;
    sync_directory(target_.parent_path());
    return {};
}

Status write_file_atomic(const fs::path& file, std::string_view bytes, Replace replace, mode_t mode) {
    LMV_TRY(auto f, AtomicFile::create(file, mode));
    LMV_TRY_VOID(f.write(bytes));
    return f.commit(replace);
}

// ---- durable bulk writes ---------------------------------------------------------------------

bool FlushBatch::flushes_each_file(int fd) {
    // The file systems whose syncfs hands data to a server that is not asked to write it.
    constexpr unsigned long kServed[] = {
        0x65735546,  // FUSE (also fuseblk, virtiofs)
        0x6969,      // NFS
        0x517B,      // SMB
        0xFF534D42,  // CIFS
        0xFE534D42,  // SMB2
        0x01021997,  // 9P
        0x00C36400,  // Ceph
        0x5346414F,  // AFS
        0x6B414653,  // kAFS
        0x73757245,  // Coda
        0x13661366,  // OrangeFS
        0x564C,      // NCP
    };
    struct statfs sf {};
    if (::fstatfs(fd, &sf) != 0) return true;  // unknown: the safe way
    for (auto magic : kServed)
        if (static_cast<unsigned long>(sf.f_type) == magic) return true;
    return false;
}

const FlushBatch::Watched* FlushBatch::find(dev_t dev) const {
    for (const auto& w : watched_)
        if (w.dev == dev) return &w;
    return nullptr;
}

Status FlushBatch::keep(int fd, bool dup_it) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        if (!dup_it) ::close(fd);
        return fail(os_error_text(err));
    }
    if (find(st.st_dev)) {
        if (!dup_it) ::close(fd);
        return {};
    }
    // The descriptor kept is the one whose open sampled the file system's error state, so the
    // flush reports what went wrong from then on.
    int own = dup_it ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : fd;
    if (own < 0) return fail(os_error_text(errno));
    watched_.push_back({st.st_dev, Fd(own), flushes_each_file(own)});
    return {};
}

Status FlushBatch::watch(const fs::path& path) {
    int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(os_error_text(errno));
    return keep(fd, false);
}

Status FlushBatch::watch_fd(int fd) { return keep(fd, true); }

Status FlushBatch::file_written(int fd, const fs::path& folder) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
    const Watched* w = find(st.st_dev);
    if (!w) {
        LMV_TRY_VOID(watch_fd(fd));
        w = find(st.st_dev);
    }
    if (!w || !w->each_file) return {};
    if (::fsync(fd) != 0) return fail(os_error_text(errno));
    note_folders(folder, st.st_dev);
    return {};
}

Status FlushBatch::folder_changed(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return fail(os_error_text(errno));
    const Watched* w = find(st.st_dev);
    if (!w) {
        LMV_TRY_VOID(watch(dir));
        w = find(st.st_dev);
    }
    if (w && w->each_file) note_folders(dir, st.st_dev);
    return {};
}

void FlushBatch::note_folders(const fs::path& folder, dev_t dev) {
    // The folder's entry for the file, and each folder's entry in the one above it, up to the top
    // of that file system: a new tree is named from where it hangs.
    for (fs::path dir = folder.empty() ? fs::path(".") : folder;;) {
        if (!noted_.insert(dir.native()).second) break;
        folders_.push_back(dir.native());
        auto up = dir.parent_path();
        struct stat ust {};
        if (up == dir || up.empty() || ::stat(up.c_str(), &ust) != 0 || ust.st_dev != dev) break;
        dir = std::move(up);
    }
}

Status FlushBatch::flush() {
    for (const auto& w : watched_) {
        if (::syncfs(w.fd.get()) != 0) return fail(os_error_text(errno));
        // The drive's cache: emptied by an fsync where syncfs leaves it.
        if (::fsync(w.fd.get()) != 0 && errno != EINVAL && errno != EROFS) return fail(os_error_text(errno));
    }
    for (const auto& dir : folders_)
        if (int e = sync_directory(dir); e && e != EINVAL && e != ENOTSUP && e != ENOENT) return fail(os_error_text(e));
    return {};
}

AtomicBatch::~AtomicBatch() { abort(); }

Result<AtomicFile> AtomicBatch::create(const fs::path& target, mode_t mode) {
    LMV_TRY(auto f, AtomicFile::create(target, mode));
    LMV_TRY_VOID(flush_.watch_fd(f.fd()));
    return f;
}

Status AtomicBatch::add(AtomicFile&& f, Replace replace) {
    if (f.done_) return fail(os_error_text(EBADF));
    if (auto st = flush_.file_written(f.fd_.get(), f.target_.parent_path()); !st) {
        f.abort();
        return st;
    }
    if (int e = f.fd_.close()) {
        f.abort();
        return fail(os_error_text(e));
    }
    pending_.push_back({std::move(f.temp_).native(), std::move(f.target_).native(), replace});
    f.done_ = true;
    return {};
}

Status AtomicBatch::adopt(fs::path temp, fs::path target, Replace replace) {
    // The entry (a link, say) is all in its folder's listing.
    if (auto st = flush_.folder_changed(temp.parent_path()); !st) {
        ::unlink(temp.c_str());
        return st;
    }
    pending_.push_back({std::move(temp).native(), std::move(target).native(), replace});
    return {};
}

Status AtomicBatch::commit(std::string_view crash_point_name) {
    // The content of every file is on disk before any of them takes its name.
    if (auto st = flush_.flush(); !st) {
        abort();
        return st;
    }
    for (; renamed_ < pending_.size(); ++renamed_) {
        const auto& p = pending_[renamed_];
        if (!crash_point_name.empty()) crash_point(crash_point_name);
        if (int e = rename_into_place(p.temp, p.target, p.replace)) {
            abort();
            return fail(os_error_text(e));
        }
    }
    // And the names.
    return flush_.flush();
}

void AtomicBatch::abort() {
    for (; renamed_ < pending_.size(); ++renamed_) ::unlink(pending_[renamed_].temp.c_str());
}

size_t remove_temp_leftovers(const fs::path& dir, bool recursive) {
    size_t removed = 0;
    std::error_code ec;
    auto consider = [&](const fs::directory_entry& e) {
        std::error_code ig;
        if (!is_temp_leftover_name(e.path().filename().string())) return;
        if (e.is_directory(ig) && !e.is_symlink(ig)) return;
        if (::unlink(e.path().c_str()) == 0) ++removed;
    };
    if (recursive) {
        fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) consider(*it);
    } else {
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) consider(*it);
    }
    if (removed) sync_directory(dir);
    return removed;
}

// ---- removing --------------------------------------------------------------------------------

int remove_tree_at(int parent, const char* name, std::string* failed) {
    auto failure = [&](int err, const std::string& what) {
        if (failed) *failed = what;
        return err;
    };
    struct stat st;
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : failure(errno, name);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) return failure(errno, name);
        return 0;
    }
    Fd dfd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dfd.get() < 0) return failure(errno, name);
    DIR* dir = ::fdopendir(dfd.get());
    if (!dir) return failure(errno, name);
    int dir_fd = dfd.release();  // owned by `dir` from here on
    int err = 0;
    std::string inner;
    for (;;) {
        errno = 0;
        dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0) err = failure(errno, name);
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if ((err = remove_tree_at(dir_fd, e->d_name, failed ? &inner : nullptr)) != 0) {
            if (failed) *failed = std::string(name) + "/" + inner;
            break;
        }
    }
    ::closedir(dir);
    if (err) return err;
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return failure(errno, name);
    return 0;
}

// ---- test support ----------------------------------------------------------------------------

void crash_point(std::string_view name) {
    const char* v = std::getenv(kCrashPointEnv);
    if (!v || !*v) return;
    std::string_view want(v);
    long nth = 1;
    if (auto colon = want.rfind(':'); colon != std::string_view::npos) {
        auto digits = want.substr(colon + 1);
        long n = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (ec == std::errc() && p == digits.data() + digits.size() && n > 0) {
            nth = n;
            want = want.substr(0, colon);
        }
    }
    if (want != name) return;
    // Only the one named point is ever counted, so one counter serves.
    static std::atomic<long> hits{0};
    if (hits.fetch_add(1) + 1 < nth) return;
    ::kill(::getpid(), SIGKILL);
    ::_exit(137);
}

void use_component_walk_for_tests(bool on) { g_walk.store(on, std::memory_order_relaxed); }

}  // namespace lmv::util
