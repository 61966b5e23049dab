#include "app/instance_lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/faults.hpp"
#include "support/invoke_client.hpp"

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

Attempt attempt_in_child(const fs::path& dir) {
    int report[2], hold[2];
    if (pipe(report) != 0 || pipe(hold) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        ::close(report[0]);
        ::close(hold[1]);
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
// makes the lock file appear somewhere else.
TEST(InstanceLock, WhatSitsAtTheLockNameDecidesTheStart) {
    struct Case {
        const char* name;
        void (*plant)(const fs::path& dir, const fs::path& outside);
        LockOutcome outcome;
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
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto base = fresh_dir("lock");
        auto dir = base / "com.wepo.lmv", outside = base / "outside";
        fs::create_directories(dir);
        fs::create_directories(outside);
        c.plant(dir, outside);
        auto a = attempt_in_child(dir);
        EXPECT_EQ(a.outcome, c.outcome);
        end(a);
        EXPECT_FALSE(fs::exists(outside / "new"));
        if (fs::exists(outside / "elsewhere")) {
            std::ifstream in(outside / "elsewhere");
            std::string s;
            in >> s;
            EXPECT_EQ(s, "keep");
        }
    }
}

// A second process is turned away while the first lives; after the first is killed with
// SIGKILL the kernel has released the lock and the next start succeeds.
TEST(InstanceLock, SecondProcessIsTurnedAwayUntilTheFirstEnds) {
    auto dir = fresh_dir("lock") / "com.wepo.lmv";
    auto first = attempt_in_child(dir);
    ASSERT_EQ(first.outcome, LockOutcome::held);
    auto second = attempt_in_child(dir);
    EXPECT_EQ(second.outcome, LockOutcome::taken);
    end(second);
    end(first, /*kill9=*/true);
    auto third = attempt_in_child(dir);
    EXPECT_EQ(third.outcome, LockOutcome::held);
    end(third);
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

}  // namespace
}  // namespace lmv::app
