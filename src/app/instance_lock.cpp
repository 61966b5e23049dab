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

InstanceLock acquire_instance_lock(const fs::path& app_data_dir) {
    static std::mutex m;
    static int held = -1;
    std::lock_guard lock(m);
    if (held >= 0) return {LockOutcome::held, {}};
    std::error_code ec;
    fs::create_directories(app_data_dir, ec);
    if (ec) return {LockOutcome::unavailable, ec.message()};
    auto file = app_data_dir / kInstanceLockName;
    // O_NOFOLLOW and O_NONBLOCK: whatever someone put at that name (a link, a FIFO) can neither
    // redirect the open nor hang the start.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        int err = errno;
        // A link or a directory at the lock's name would let every instance start unlocked.
        if (err == ELOOP || err == EISDIR)
            return {LockOutcome::refused, "实例锁文件 " + util::path_text(file) + " 不是普通文件"};
        return {LockOutcome::unavailable, "无法打开实例锁文件 " + util::path_text(file) + ": " + util::os_error_text(err)};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {LockOutcome::refused, "实例锁文件 " + util::path_text(file) + " 不是普通文件"};
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK)
            return {LockOutcome::taken,
                    "Lumivane 已在运行: 应用数据目录 " + util::path_text(app_data_dir) + " 正由另一个实例使用"};
        return {LockOutcome::unavailable, "无法锁定实例锁文件 " + util::path_text(file) + ": " + util::os_error_text(err)};
    }
    held = fd;  // kept open for the life of the process
    return {LockOutcome::held, {}};
}

}  // namespace lmv::app
