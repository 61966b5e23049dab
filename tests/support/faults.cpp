/*
 * Provides the faults that file tests need: small, read-only or bind-mounted file systems, a
 * logged FUSE mount, immutable files, a body run without root, and a directory that keeps turning
 * into a link. The mount classes do their work in the constructor and undo it in the destructor; a
 * failed mount does not throw but leaves a reason in why_, so a test has to look at the outcome
 * before relying on it. FuseMount sends the debug output of bindfs to a log, which operations()
 * reduces to flushes and renames and flushed_before_named() then checks for order. The helpers
 * that change users need root to have any effect.
 */
#include "support/faults.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <string_view>
#include <stdexcept>
#include <vector>

#include "support/invoke_client.hpp"

namespace lmv::test {
namespace fs = std::filesystem;

MountedDir::MountedDir(const std::string& tag, const char* source, const char* type, unsigned long flags,
                       const char* options)
    : dir_(fresh_dir(tag)) {
    if (::mount(source, dir_.c_str(), type, flags, options) == 0)
        mounted_ = true;
    else
        why_ = std::strerror(errno);
}

// MNT_DETACH takes the mount out of the tree even while files on it are open. The removal is not
// recursive, so it succeeds only on the empty mount point.
MountedDir::~MountedDir() {
    if (mounted_ && ::umount2(dir_.c_str(), MNT_DETACH) != 0) return;  // never remove through a mount
    std::error_code ec;
    fs::remove(dir_, ec);
}

// The options string is a temporary that lives until the base constructor returns, long enough for
// the mount call. For 1048576 bytes it reads "size=1048576,mode=0755".
SmallDisk::SmallDisk(size_t bytes, const std::string& tag)
    : MountedDir(tag, "tmpfs", "tmpfs", 0, ("size=" + std::to_string(bytes) + ",mode=0755").c_str()) {}

// Writes ballast until the disk takes no more, then cuts the file back by leave_bytes. With
// 1048576 bytes written and 8192 to leave, 1040384 are kept and two 4 KiB pages come free; asking
// for more than was written empties the file.
void SmallDisk::fill(size_t leave_bytes) {
    int fd = ::open((dir_ / ".ballast").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::vector<char> block(4096, 'b');
    for (;;) {
        if (::write(fd, block.data(), block.size()) <= 0) break;
    }
    // Give back what the caller wants free: tmpfs counts whole pages.
    if (leave_bytes) {
        struct stat st {};
        ::fstat(fd, &st);
        off_t keep = st.st_size > static_cast<off_t>(leave_bytes) ? st.st_size - static_cast<off_t>(leave_bytes) : 0;
        (void)!::ftruncate(fd, keep);
    }
    ::close(fd);
}

// fill() has closed its descriptor by now, so unlinking the ballast frees its space at once. A
// missing file is ignored.
void SmallDisk::drain() { ::unlink((dir_ / ".ballast").c_str()); }

// Remounting changes the flags of the existing mount and keeps its files. Turning read-only on
// fails while a file there is open for writing, and the caller then gets false.
bool SmallDisk::set_read_only(bool ro) {
    unsigned long flags = MS_REMOUNT | (ro ? MS_RDONLY : 0);
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", flags, nullptr) == 0;
}

FuseMount::FuseMount(const std::string& tag) {
    auto root = fresh_dir(tag);
    dir_ = root / "mnt";
    backing_ = root / "backing";
    log_ = root / "operations.log";
    fs::create_directories(dir_);
    fs::create_directories(backing_);
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        why_ = "/dev/fuse: " + std::string(std::strerror(errno));
        return;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        // The descriptor itself closes on exec, but its copies on 1 and 2 stay open. With -d
        // bindfs stays in the foreground, so pid_ remains the process that serves the mount.
        int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        ::execlp("bindfs", "bindfs", "-d", backing_.c_str(), dir_.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    pid_ = pid;
    // Mounted once the mount point's file system is no longer the one above it.
    struct stat above {}, at {};
    ::stat(root.c_str(), &above);
    // At most 500 looks 10 ms apart, about five seconds.
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child has been reaped, so the destructor must neither wait for this pid nor
            // signal it.
            pid_ = -1;
            // 127 is what the child exits with when execlp returns, which it does only on failure.
            why_ = WIFEXITED(status) && WEXITSTATUS(status) == 127 ? "bindfs is not installed" : "bindfs did not start";
            return;
        }
        if (::stat(dir_.c_str(), &at) == 0 && at.st_dev != above.st_dev) {
            mounted_ = true;
            return;
        }
        ::usleep(10'000);
    }
    // pid_ stays set here, so the destructor still ends the process that was too slow.
    why_ = "bindfs did not mount";
}

FuseMount::~FuseMount() {
    // A plain unmount comes first; only if that fails, as with files still open, is the mount
    // detached.
    if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
    if (pid_ > 0) {
        for (int i = 0; i < 300 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) ::usleep(10'000);
        if (::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_.parent_path(), ec);
}

std::vector<std::string> FuseMount::operations() const {
    // The file system's debug log names a flushed file by its handle; the handles come from the
    // lines that open or create files ("   create[5] flags: 0x8041 /a/b").
    std::vector<std::string> out;
    // Handles are reused after a close, so a later open overwrites the entry and a flush counts
    // for the file that held the handle last.
    std::map<std::string, std::string> handles;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
        auto first = line.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        std::string_view l(line);
        l.remove_prefix(first);
        // Returns the handle with its brackets, or an empty string if the line is about something
        // else. For "create[5] flags: 0x8041 /a/b" it is "[5]". Requiring the bracket right after
        // the word keeps "opendir" from passing as "open".
        auto handle = [&](std::string_view op) -> std::string {
            if (!l.starts_with(op) || l.size() <= op.size() || l[op.size()] != '[') return {};
            auto close = l.find(']');
            return close == std::string_view::npos ? std::string() : std::string(l.substr(op.size(), close - op.size() + 1));
        };
        for (std::string_view op : {"create", "open"}) {
            auto h = handle(op);
            if (h.empty()) continue;
            auto slash = l.find(" /");
            if (slash != std::string_view::npos) handles[h] = std::string(l.substr(slash + 1));
        }
        if (auto h = handle("fsync"); !h.empty() && handles.count(h)) out.push_back("fsync " + handles[h]);
        if (l.starts_with("rename /")) out.push_back(std::string(l));
    }
    return out;
}

// Returns an empty string on success and otherwise a message listing the operations. The name must
// be the whole path as the log writes it, because it is matched after a space at the end of the
// line.
std::string FuseMount::flushed_before_named(const std::string& name) const {
    const auto ops = operations();
    std::string all;
    for (const auto& op : ops) all += "\n  " + op;
    auto renamed = std::find_if(ops.begin(), ops.end(),
                                [&](const std::string& op) { return op.starts_with("rename ") && op.ends_with(" " + name); });
    if (renamed == ops.end()) return "nothing renamed onto " + name + ":" + all;
    // Skips the seven characters of "rename " and stops at the next space: "rename /a/tmp /a/b"
    // gives "/a/tmp". The earlier path must therefore contain no space.
    const auto earlier = renamed->substr(7, renamed->find(' ', 7) - 7);
    // The search ends at the rename, so a flush that came after it does not count.
    if (std::find(ops.begin(), renamed, "fsync " + earlier) == renamed) return earlier + " not flushed before:" + all;
    return {};
}

BindMount::BindMount(const fs::path& source, const std::string& tag) : MountedDir(tag, source.c_str(), nullptr, MS_BIND, nullptr) {}

void make_fifo(const fs::path& p) {
    if (::mkfifo(p.c_str(), 0644) != 0) throw std::runtime_error("mkfifo " + p.string() + ": " + std::strerror(errno));
}

namespace {

// The user nobody's ids (65534 where the system does not know it).
std::pair<uid_t, gid_t> nobody_ids() {
    const passwd* pw = ::getpwnam("nobody");
    return {pw ? pw->pw_uid : 65534, pw ? pw->pw_gid : 65534};
}

}  // namespace

// The order matters: dropping groups and changing the group id need root, which setuid gives up
// for good. It changes the whole process, so call it in a child.
bool become_nobody() {
    const auto [uid, gid] = nobody_ids();
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 && ::geteuid() == uid;
}

// As root, hands the tree to nobody and runs the body in a forked child; otherwise runs it right
// here. Only the returned text comes back from the child: variables the body changes keep their
// old values in the caller.
std::string as_unprivileged_user(const fs::path& tree, const std::function<std::string()>& body) {
    if (::geteuid() != 0) return body();
    const auto [uid, gid] = nobody_ids();
    for (auto it = fs::recursive_directory_iterator(tree);; ++it) {
        // The end iterator stands for the tree itself, which the iteration does not yield, so the
        // root folder changes owner last. lchown changes a link rather than what it points to.
        const fs::path& p = it == fs::recursive_directory_iterator() ? tree : it->path();
        if (::lchown(p.c_str(), uid, gid) != 0) throw std::runtime_error("lchown " + p.string() + ": " + std::strerror(errno));
        if (it == fs::recursive_directory_iterator()) break;
    }
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        if (!become_nobody()) ::_exit(2);
        // Scratch folders the body makes (fresh_dir) go below the tree the user owns: the shared
        // temporary folder may hold a root-owned one of the same name from an earlier run.
        ::setenv("TMPDIR", tree.c_str(), 1);
        std::string text = body();
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    // Reads to the end before waiting: a child with more text than the pipe holds would otherwise
    // block in write while the parent waits for its exit.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the unprivileged child failed (status " + std::to_string(status) + ")");
    return text;
}

bool set_immutable(const fs::path& p, bool on) {
    // O_NOFOLLOW makes a link fail instead of changing its target, and O_NONBLOCK keeps a fifo
    // without a writer from blocking the open.
    int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        // The flags are read first and written back with one bit changed, so the file's other
        // attributes survive.
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

LinkSwapper::LinkSwapper(fs::path at, fs::path elsewhere) : at_(std::move(at)), elsewhere_(std::move(elsewhere)) {
    thread_ = std::thread([this] {
        const auto real = at_.string() + ".real";
        // Bursts of swaps with pauses between them, the directory in place: readers see both the
        // race and the folder as it should be.
        while (!stop_.load()) {
            auto burst = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
            while (std::chrono::steady_clock::now() < burst) {
                if (::rename(at_.c_str(), real.c_str()) != 0) return;
                (void)::symlink(elsewhere_.c_str(), at_.c_str());
                std::this_thread::yield();
                (void)::unlink(at_.c_str());
                if (::rename(real.c_str(), at_.c_str()) != 0) return;
                // Counts full rounds only, with the directory back under its own name.
                swaps_.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

// The flag is looked at between bursts, so the thread finishes its current one before it ends. The
// join must come before the members go, since the thread uses them.
LinkSwapper::~LinkSwapper() {
    stop_.store(true);
    thread_.join();
}

}  // namespace lmv::test
