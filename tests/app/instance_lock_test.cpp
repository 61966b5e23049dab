#include "app/instance_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "support/faults.hpp"
#include "support/invoke_client.hpp"

namespace lmv::test {
extern std::atomic<bool> g_folder_locks_refused;  // folder_lock_refused.cpp
}

namespace lmv::app {
namespace {
namespace fs = std::filesystem;
using test::fresh_dir;

// The lock is taken once per process, so each attempt runs in a child of its own. The child
// reports its outcome through a pipe and then holds the lock until `hold_fd` is closed.
struct Attempt {
    pid_t pid = -1;
    LockOutcome outcome = LockOutcome::unavailable;
    int release_fd = -1;
};

// `as_nobody`: the child gives up root first, so that permissions stop it as they stop a user.
Attempt attempt_in_child(const fs::path& dir, bool as_nobody = false) {
    int report[2], hold[2];
    if (pipe(report) != 0 || pipe(hold) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        ::close(report[0]);
        ::close(hold[1]);
        if (as_nobody && !test::become_nobody()) _exit(1);
        auto r = acquire_instance_lock(dir);
        char c = static_cast<char>(r.outcome);
        (void)!::write(report[1], &c, 1);
        (void)!::read(hold[0], &c, 1);  // until the parent closes its end
        _exit(0);
    }
    ::close(report[1]);
    ::close(hold[0]);
    char c = -1;
    if (::read(report[0], &c, 1) != 1) throw std::runtime_error("child gave no outcome");
    ::close(report[0]);
    return {pid, static_cast<LockOutcome>(c), hold[1]};
}

void end(Attempt& a, bool kill9 = false) {
    if (kill9) ::kill(a.pid, SIGKILL);
    ::close(a.release_fd);
    int st;
    waitpid(a.pid, &st, 0);
}

// Whatever sits at the lock's name, the start neither hangs nor runs unlocked, and a link never
// makes the lock file appear somewhere else. A lock file that can only be read still locks (flock
// needs no write access); one that cannot be opened at all stops the start.
TEST(InstanceLock, WhatSitsAtTheLockNameDecidesTheStart) {
    auto immutable = [](const fs::path& d, const fs::path&) {
        std::ofstream(d / kInstanceLockName) << "x";
        if (!test::set_immutable(d / kInstanceLockName, true)) throw std::runtime_error("no immutable attribute here");
    };
    struct Case {
        const char* name;
        void (*plant)(const fs::path& dir, const fs::path& outside);
        LockOutcome outcome;
        bool as_nobody = false;
    } cases[] = {
        {"nothing yet", [](const fs::path&, const fs::path&) {}, LockOutcome::held},
        {"no data directory yet", [](const fs::path& d, const fs::path&) { fs::remove(d); }, LockOutcome::held},
        {"a file an ended instance left", [](const fs::path& d, const fs::path&) { std::ofstream(d / kInstanceLockName) << "x"; },
         LockOutcome::held},
        {"a FIFO", [](const fs::path& d, const fs::path&) { test::make_fifo(d / kInstanceLockName); }, LockOutcome::refused},
        {"a directory", [](const fs::path& d, const fs::path&) { fs::create_directory(d / kInstanceLockName); },
         LockOutcome::refused},
        {"a link to a file elsewhere",
         [](const fs::path& d, const fs::path& o) {
             std::ofstream(o / "elsewhere") << "keep";
             fs::create_symlink(o / "elsewhere", d / kInstanceLockName);
         },
         LockOutcome::refused},
        {"a dangling link", [](const fs::path& d, const fs::path& o) { fs::create_symlink(o / "new", d / kInstanceLockName); },
         LockOutcome::refused},
        {"an immutable lock file", immutable, LockOutcome::held},
        {"a lock file another user left, readable",
         [](const fs::path& d, const fs::path&) { std::ofstream(d / kInstanceLockName) << "x"; }, LockOutcome::held, true},
        {"a lock file another user left, unreadable",
         [](const fs::path& d, const fs::path&) {
             std::ofstream(d / kInstanceLockName) << "x";
             fs::permissions(d / kInstanceLockName, fs::perms::owner_read | fs::perms::owner_write);
         },
         LockOutcome::unavailable, true},
        {"no lock file in a folder this user cannot write", [](const fs::path&, const fs::path&) {},
         LockOutcome::unavailable, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto base = fresh_dir("lock");
        auto dir = base / "com.wepo.lmv", outside = base / "outside";
        fs::create_directories(dir);
        fs::create_directories(outside);
        c.plant(dir, outside);
        auto a = attempt_in_child(dir, c.as_nobody);
        EXPECT_EQ(a.outcome, c.outcome);
        end(a);
        test::set_immutable(dir / kInstanceLockName, false);
        EXPECT_FALSE(fs::exists(outside / "new"));
        if (fs::exists(outside / "elsewhere")) {
            std::ifstream in(outside / "elsewhere");
            std::string s;
            in >> s;
            EXPECT_EQ(s, "keep");
        }
    }
}

// The lock holds whatever happens to the lock file while an instance runs: removed (a new start
// would make a new one and lock that), or one that only opens for reading.
TEST(InstanceLock, SecondProcessIsTurnedAwayWhateverBecomesOfTheLockFile) {
    struct Case {
        const char* name;
        void (*before)(const fs::path& file);  // before the first start
        void (*meanwhile)(const fs::path& file);
    } cases[] = {
        {"removed while the first runs", [](const fs::path&) {}, [](const fs::path& f) { fs::remove(f); }},
        {"replaced while the first runs", [](const fs::path&) {},
         [](const fs::path& f) {
             fs::remove(f);
             std::ofstream(f) << "new";
         }},
        {"immutable", [](const fs::path& f) {
             std::ofstream(f) << "x";
             test::set_immutable(f, true);
         },
         [](const fs::path&) {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dir = fresh_dir("lock") / "com.wepo.lmv";
        fs::create_directories(dir);
        c.before(dir / kInstanceLockName);
        auto first = attempt_in_child(dir);
        ASSERT_EQ(first.outcome, LockOutcome::held);
        c.meanwhile(dir / kInstanceLockName);
        auto second = attempt_in_child(dir);
        EXPECT_EQ(second.outcome, LockOutcome::taken);
        end(second);
        end(first);
        auto third = attempt_in_child(dir);
        EXPECT_EQ(third.outcome, LockOutcome::held);
        end(third);
        test::set_immutable(dir / kInstanceLockName, false);
    }
}

// A second process is turned away while the first lives; after the first is killed with
// SIGKILL the kernel has released the lock and the next start succeeds. So too where the file
// system locks no folders (NFS), with the lock file alone; a lock file that only opens for reading
// cannot be locked there, and the start stops as wherever the lock cannot be taken.
TEST(InstanceLock, SecondProcessIsTurnedAwayUntilTheFirstEnds) {
    for (bool folders_refused : {false, true}) {
        SCOPED_TRACE(folders_refused ? "a file system that locks no folders" : "a local file system");
        test::g_folder_locks_refused = folders_refused;
        auto dir = fresh_dir("lock") / "com.wepo.lmv";
        auto first = attempt_in_child(dir);
        EXPECT_EQ(first.outcome, LockOutcome::held);
        auto second = attempt_in_child(dir);
        EXPECT_EQ(second.outcome, LockOutcome::taken);
        end(second);
        end(first, /*kill9=*/true);
        auto third = attempt_in_child(dir);
        EXPECT_EQ(third.outcome, LockOutcome::held);
        end(third);
        if (folders_refused && test::set_immutable(dir / kInstanceLockName, true)) {
            auto read_only = attempt_in_child(dir);
            EXPECT_EQ(read_only.outcome, LockOutcome::unavailable);
            end(read_only);
            test::set_immutable(dir / kInstanceLockName, false);
        }
    }
    test::g_folder_locks_refused = false;
}

// Through the real carrier: a second lmv-invoke on the same data directory stops at start with
// a clear error, and the first one keeps answering.
TEST(InstanceLock, SecondInvokerOnOneDataDirectoryStopsAtStart) {
    test::Invoker first;
    ASSERT_TRUE(first.call("get_project_directory").ok);
    test::Invoker second(first.data_home());
    EXPECT_NE(second.finish(), 0);
    EXPECT_NE(second.stderr_text().find("已在运行"), std::string::npos) << second.stderr_text();
    EXPECT_TRUE(first.call("get_project_directory").ok);
    EXPECT_EQ(first.finish(), 0);
    test::Invoker after(first.data_home());
    EXPECT_TRUE(after.call("get_project_directory").ok);
}

// A lock that cannot be taken stops the start with a clear error and a non-zero exit, rather
// than running unlocked: here the lock file was removed and the data directory made immutable, so
// no new one can be made (the library itself still opens).
TEST(InstanceLock, AStartThatCannotTakeTheLockDoesNotRun) {
    auto home = test::fresh_dir("lock-home");
    const auto dir = home / "com.wepo.lmv";
    {
        test::Invoker first(home);
        ASSERT_TRUE(first.call("init_app").ok);
    }
    fs::remove(dir / kInstanceLockName);
    if (!test::set_immutable(dir, true)) GTEST_SKIP() << "no immutable attribute here";
    test::Invoker inv(home);
    auto r = inv.call("get_project_directory");
    int code = inv.finish();
    test::set_immutable(dir, false);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(code, 0);
    EXPECT_NE(inv.stderr_text().find("无法打开实例锁文件 " + (dir / kInstanceLockName).string() +
                                     ": Operation not permitted (os error 1)"),
              std::string::npos)
        << inv.stderr_text();
}
}  // namespace
}  // namespace lmv::app
