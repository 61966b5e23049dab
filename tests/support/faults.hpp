// Fault fixtures shared by the suites: a small disk that fills up, special files planted where
// the core expects ordinary ones.
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace lmv::test {

// A file system mounted on a fresh directory (the suites run as root), unmounted when the
// object goes. `ok()` is false (and `why()` says why) where mounting is not allowed.
class MountedDir {
public:
    MountedDir(const MountedDir&) = delete;
    MountedDir& operator=(const MountedDir&) = delete;
    bool ok() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::filesystem::path& path() const { return dir_; }

protected:
    MountedDir(const std::string& tag, const char* source, const char* type, unsigned long flags, const char* options);
    ~MountedDir();
    std::filesystem::path dir_;
    bool mounted_ = false;
    std::string why_;
};

// A tmpfs of `bytes`.
class SmallDisk : public MountedDir {
public:
    explicit SmallDisk(size_t bytes, const std::string& tag = "disk");
    // Fills the disk up to its last bytes with a ballast file (removable with `drain()`).
    void fill(size_t leave_bytes = 0);
    void drain();
    // Remounts read-only (true) or read-write (false).
    bool set_read_only(bool ro);
};

// `source` mounted a second time: another path to the same folder, which no comparison of paths
// tells from a different one.
class BindMount : public MountedDir {
public:
    explicit BindMount(const std::filesystem::path& source, const std::string& tag = "bind");
};

// Skips the running test when the disk could not be mounted.
#define LMV_REQUIRE_DISK(disk)                                                   \
    do {                                                                         \
        if (!(disk).ok()) GTEST_SKIP() << "no small disk here: " << (disk).why(); \
    } while (0)

// A file system served by a process, as an NTFS drive through its FUSE driver or sshfs is: bindfs
// showing a fresh folder, run in the foreground with every operation it is asked for logged;
// unmounted when the object goes. `ok()` is false (and `why()` says why) where bindfs or FUSE is
// not at hand.
class FuseMount {
public:
    explicit FuseMount(const std::string& tag = "fuse");
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;
    bool ok() const { return mounted_; }
    const std::string& why() const { return why_; }
    // The mount point.
    const std::filesystem::path& path() const { return dir_; }
    // What the file system has been asked to do so far, in order, with paths inside the mount:
    // "fsync /a/b" for each file flushed, "rename /a/t /a/b" for each rename.
    std::vector<std::string> operations() const;
    // Empty when the file renamed onto `name` (a path inside the mount, "/a/b") was flushed under
    // its earlier name before that rename; else what went otherwise, with the operations.
    std::string flushed_before_named(const std::string& name) const;

private:
    std::filesystem::path dir_, backing_, log_;
    int pid_ = -1;
    bool mounted_ = false;
    std::string why_;
};

#define LMV_REQUIRE_FUSE(m)                                                    \
    do {                                                                       \
        if (!(m).ok()) GTEST_SKIP() << "no FUSE file system here: " << (m).why(); \
    } while (0)

// A FIFO at `p` (nothing ever writes to it).
void make_fifo(const std::filesystem::path& p);

// Runs `body` as a user without privileges and gives what it returns: as root (CI runs the
// suites as root, and root passes every permission check) in a forked child that has dropped to
// the user nobody, after `tree` has been handed to that user (the child's scratch folders go below
// it); otherwise right here. For cases whose point is a permission the core is refused.
std::string as_unprivileged_user(const std::filesystem::path& tree, const std::function<std::string()>& body);

// Makes this process the user nobody for good (a forked child that must meet permissions as a
// user does, on files that stay root's). False when it could not.
bool become_nobody();

// Sets or clears the immutable attribute of `p` (chattr +i: not even root may change, remove or
// rename it). False where the file system has no such attribute.
bool set_immutable(const std::filesystem::path& p, bool on);

// A process that can write inside a scope, swapping the directory `at` for a link to
// `elsewhere` and back, over and over, on a thread of its own, so that a check by name and an
// open by the same name can see different things. Destroyed, it stops with the directory back in place.
class LinkSwapper {
public:
    LinkSwapper(std::filesystem::path at, std::filesystem::path elsewhere);
    ~LinkSwapper();
    LinkSwapper(const LinkSwapper&) = delete;
    LinkSwapper& operator=(const LinkSwapper&) = delete;
    unsigned long swaps() const { return swaps_.load(); }

private:
    std::filesystem::path at_, elsewhere_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned long> swaps_{0};
    std::thread thread_;
};

}  // namespace lmv::test
