#include "app/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "util/files.hpp"
#include "util/paths.hpp"

namespace lmv::app {
namespace fs = std::filesystem;
namespace {

// Takes the exclusive lock on `fd` without waiting; 0, or the errno value (EWOULDBLOCK when
// another process holds it).
int lock_now(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

InstanceLock taken_by_another(const fs::path& app_data_dir) {
    return {LockOutcome::taken, "Lumivane 已在运行: 应用数据目录 " + util::path_text(app_data_dir) + " 正由另一个实例使用"};
}

InstanceLock not_a_file(const fs::path& file) {
    return {LockOutcome::refused, "实例锁文件 " + util::path_text(file) + " 不是普通文件"};
}

// Opens the lock file: read-write (created when missing), else read-only, which flock serves
// just as well (a lock file left by another user, or made immutable). Never through a link, never
// blocking on a FIFO. Gives the descriptor or an outcome that stops the start.
lmv::expected<util::Fd, InstanceLock> open_lock_file(const fs::path& file) {
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | kFlags, 0644);
    int err = errno;
    if (fd < 0 && (err == EACCES || err == EPERM || err == EROFS || err == ETXTBSY)) {
        fd = ::open(file.c_str(), O_RDONLY | kFlags);
        // Only what keeps the file from being opened at all is worth telling.
        if (fd < 0 && errno != ENOENT) err = errno;
    }
    if (fd < 0) {
        // A link or a directory at the lock's name would let every instance start unlocked.
        if (err == ELOOP || err == EISDIR) return lmv::unexpected(not_a_file(file));
        return lmv::unexpected(InstanceLock{
            LockOutcome::unavailable, "无法打开实例锁文件 " + util::path_text(file) + ": " + util::os_error_text(err)});
    }
    util::Fd owned(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return lmv::unexpected(not_a_file(file));
    return owned;
}

}  // namespace

InstanceLock acquire_instance_lock(const fs::path& app_data_dir) {
    static std::mutex m;
    static bool held = false;
    static util::Fd dir_lock, file_lock;  // kept open for the life of the process
    std::lock_guard lock(m);
    if (held) return {LockOutcome::held, {}};
    std::error_code ec;
    fs::create_directories(app_data_dir, ec);
    if (ec) return {LockOutcome::no_directory, ec.message()};

    // The data directory itself is locked: unlike a file in it, it cannot be deleted or replaced
    // while the library lies in it, so a lock file removed while an instance runs lets no second
    // one in.
    util::Fd dir(::open(app_data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return {LockOutcome::unavailable,
                "无法打开应用数据目录 " + util::path_text(app_data_dir) + ": " + util::os_error_text(errno)};
    std::string note;
    if (int err = lock_now(dir.get())) {
        if (err == EWOULDBLOCK) return taken_by_another(app_data_dir);
        // Some file systems lock no folders (NFS asks the server for a lock, which it grants only
        // on a file open for writing): there the lock file alone keeps a second instance out.
        note = "无法锁定应用数据目录 " + util::path_text(app_data_dir) + ": " + util::os_error_text(err) +
               "，只使用实例锁文件";
        dir = util::Fd();
    }

    // The lock file as well, which earlier versions lock. It must still be the file at that name
    // once locked: one removed (and made anew by another start) in between is taken again.
    const fs::path file = app_data_dir / kInstanceLockName;
    for (int attempt = 0;; ++attempt) {
        auto opened = open_lock_file(file);
        if (!opened) return opened.error();
        if (int err = lock_now(opened->get())) {
            if (err == EWOULDBLOCK) return taken_by_another(app_data_dir);
            return {LockOutcome::unavailable,
                    "无法锁定实例锁文件 " + util::path_text(file) + ": " + util::os_error_text(err)};
        }
        struct stat locked {}, named {};
        if (::fstat(opened->get(), &locked) == 0 && ::lstat(file.c_str(), &named) == 0 &&
            locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
            file_lock = std::move(*opened);
            break;
        }
        if (attempt == 8)
            return {LockOutcome::unavailable, "实例锁文件 " + util::path_text(file) + " 在加锁时不断被替换"};
    }
    dir_lock = std::move(dir);
    held = true;
    return {LockOutcome::held, note};
}

}  // namespace lmv::app
