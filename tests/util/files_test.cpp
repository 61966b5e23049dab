/*
 * Checks the file helpers against real files, links, FIFOs and sockets in fresh directories, with
 * small tmpfs and FUSE mounts where a full disk or a served file system is needed. Opening and
 * capped reading come first, then atomic writes of one file and of batches, then the cleaning of
 * leftover temporaries and the crash point. Most write tests compare the directory listing as well
 * as the content, since a stray temporary counts as a failure. Tests that need a mount skip
 * themselves where mounting is not possible.
 */
#include "util/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "support/faults.hpp"
#include "support/invoke_client.hpp"

namespace lmv::util {
namespace {
using test::fresh_dir;

// Reads with a plain stream, so that the helpers under test do not check themselves. A missing
// file reads as empty, so only a comparison with non-empty text also proves that the file exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Lists hidden names and dangling links too, so a forgotten temporary shows up. Sorted because
// directory order is unspecified.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Everything that is not a regular file is refused at once: none of these may block or be read.
TEST(RegularOpen, RefusesEverySpecialFileWithoutBlocking) {
    auto d = fresh_dir("open");
    std::ofstream(d / "plain") << "text";
    test::make_fifo(d / "fifo");
    fs::create_directory(d / "dir");
    fs::create_symlink("/dev/zero", d / "zero-link");
    fs::create_symlink(d / "fifo", d / "fifo-link");
    fs::create_symlink(d / "plain", d / "plain-link");
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string sp = (d / "sock").string();
    // The structure starts zeroed and one byte is held back, so the path stays null-terminated.
    // The bind below is what creates the socket file.
    std::strncpy(sa.sun_path, sp.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

    // The same link opens by default and gives ELOOP with follow_links off. The links to the FIFO
    // and to /dev/zero show that a followed link is judged by what it leads to.
    struct Case {
        const char* name;
        OpenOptions opt;
        std::string error;  // empty: opens
    } cases[] = {
        {"plain", {}, ""},
        {"plain-link", {}, ""},
        {"plain-link", {.follow_links = false}, os_error_text(ELOOP)},
        {"fifo", {}, kNotRegularText},
        {"fifo-link", {}, kNotRegularText},
        {"zero-link", {}, kNotRegularText},
        {"dir", {}, kNotRegularText},
        {"sock", {}, kNotRegularText},
        {"missing", {}, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        // An ordinary blocking open of a FIFO for reading waits for a writer, and none ever comes
        // here, so a helper that blocked would hang the test at this call.
        auto r = open_regular(d / c.name, c.opt);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(r->size(), 4u);
            EXPECT_EQ(read_fd_capped(r->fd.get()).value_or(""), "text");
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
    ::close(sock);
}

// Opening from a tree's root down: nothing below the root, the root included, may be a link,
// whichever road the open takes (openat2, or a walk on kernels without it).
TEST(BeneathOpen, NoLinkIsFollowedOnTheWayDown) {
    // canonical() takes links out of the temporary directory's own path, so the cases under this
    // root meet no link but those made below.
    auto root = fs::canonical(fresh_dir("beneath"));
    auto outside = fresh_dir("beneath-out");
    fs::create_directories(root / "a" / "b");
    std::ofstream(root / "a" / "b" / "file") << "text";
    std::ofstream(outside / "secret") << "secret";
    fs::create_directory_symlink(root / "a", root / "linkdir");  // a link that stays inside
    fs::create_symlink(root / "a" / "b" / "file", root / "a" / "filelink");
    fs::create_directory_symlink(outside, root / "out");
    fs::create_directory_symlink(root, outside / "root-link");
    test::make_fifo(root / "fifo");
    // A link is refused even when it stays inside the root, as linkdir does. A path with ".." or a
    // leading slash gives EXDEV, although "a/../a/b/file" would end at a file that opens by its
    // direct path. The cases that write check that creating and truncating do not pass through
    // links either.
    struct Case {
        fs::path root, below;
        int flags;
        int err;  // 0: opens
    } cases[] = {
        {root, "a/b/file", O_RDONLY, 0},
        {root / "a", "b/file", O_RDONLY, 0},
        {root, "linkdir/b/file", O_RDONLY, ELOOP},
        {root, "a/filelink", O_RDONLY, ELOOP},
        {root, "out/secret", O_RDONLY, ELOOP},
        {root / "linkdir", "b/file", O_RDONLY, ELOOP},
        {outside / "root-link", "a/b/file", O_RDONLY, ELOOP},
        {root, "a/../a/b/file", O_RDONLY, EXDEV},
        {root, "/a/b/file", O_RDONLY, EXDEV},
        {root, "fifo", O_RDONLY, kNotRegularErr},
        {root, "a/b", O_RDONLY, kNotRegularErr},
        {root, "a/missing", O_RDONLY, ENOENT},
        {root, "a/b/file/x", O_RDONLY, ENOTDIR},
        {root, "a/new", O_WRONLY | O_CREAT, 0},
        {root, "out/new", O_WRONLY | O_CREAT, ELOOP},
        {root, "a/filelink", O_WRONLY | O_CREAT | O_TRUNC, ELOOP},
    };
    // Both ways of opening must give the same errno for each case, so callers need not know which
    // one ran.
    for (bool walk : {false, true}) {
        use_component_walk_for_tests(walk);
        for (const auto& c : cases) {
            SCOPED_TRACE((walk ? "walk: " : "openat2: ") + (c.root / c.below).string());
            int err = 0;
            struct stat st {};
            Fd fd(open_regular_beneath(c.root, c.below, c.flags, err, &st));
            if (c.err == 0) {
                ASSERT_TRUE(fd) << os_error_text(err);
                EXPECT_TRUE(S_ISREG(st.st_mode));
            } else {
                EXPECT_FALSE(fd);
                EXPECT_EQ(err, c.err) << os_error_text(err);
            }
        }
        // Created by the "a/new" case; removed so that the second round has to create it again.
        fs::remove(root / "a" / "new");
    }
    // The setting outlives this test, so it is put back for the tests that follow.
    use_component_walk_for_tests(false);
    // A refusal must also leave no trace: nothing was created through "out", and the open with
    // O_TRUNC through "a/filelink" did not empty the file behind it.
    EXPECT_FALSE(fs::exists(outside / "new"));
    EXPECT_EQ(slurp(root / "a" / "b" / "file"), "text");
}

// The cap is inclusive: 100 bytes pass a cap of 100 and fail one of 99.
TEST(CappedRead, RefusesWhatIsLongerThanTheCap) {
    auto d = fresh_dir("cap");
    std::ofstream(d / "f") << std::string(100, 'x');
    EXPECT_EQ(read_file_capped(d / "f", 100).value_or("?").size(), 100u);
    auto r = read_file_capped(d / "f", 99);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "file too large (more than 99 bytes)");
    // A device that never ends is refused before a single byte is read.
    fs::create_symlink("/dev/zero", d / "z");
    EXPECT_EQ(read_file_capped(d / "z").error(), kNotRegularText);
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporary) {
    auto d = fresh_dir("aw");
    ASSERT_TRUE(write_file_atomic(d / "a.json", "old"));
    ASSERT_TRUE(write_file_atomic(d / "a.json", "new content"));
    EXPECT_EQ(slurp(d / "a.json"), "new content");
    EXPECT_EQ(names_in(d), std::vector<std::string>{"a.json"});

    // Without replace, an existing target of any kind stays as it is.
    auto r = write_file_atomic(d / "a.json", "third", Replace::no);
    EXPECT_EQ(r.error(), os_error_text(EEXIST));
    EXPECT_EQ(slurp(d / "a.json"), "new content");
    // fs::exists follows links and would call this name free, yet it is taken; a write without
    // replace has to notice the link itself.
    fs::create_symlink("/nonexistent", d / "dangling");
    EXPECT_FALSE(write_file_atomic(d / "dangling", "x", Replace::no));
    EXPECT_TRUE(fs::is_symlink(d / "dangling"));
    EXPECT_EQ(names_in(d), (std::vector<std::string>{"a.json", "dangling"}));
}

TEST(AtomicWrite, AnAbandonedWriteLeavesTheTargetAsItWas) {
    auto d = fresh_dir("ab");
    std::ofstream(d / "t") << "before";
    {
        // The file is never committed, so leaving this scope has to remove the temporary.
        auto f = AtomicFile::create(d / "t");
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write("half of the new"));
        EXPECT_TRUE(is_temp_leftover_name(f->temp_path().filename().string()));
        // The temporary sits beside its target because a rename cannot cross file systems.
        EXPECT_EQ(f->temp_path().parent_path(), d);
    }
    EXPECT_EQ(slurp(d / "t"), "before");
    EXPECT_EQ(names_in(d), std::vector<std::string>{"t"});
}

TEST(AtomicWrite, AFullDiskFailsAndLeavesNeitherPartNorTemporary) {
    test::SmallDisk disk(64 * 1024);
    LMV_REQUIRE_DISK(disk);
    auto target = disk.path() / "big.bin";
    ASSERT_TRUE(write_file_atomic(target, "small"));
    // 200 KiB cannot fit on a 64 KiB disk. The old content survives because the new bytes go to a
    // temporary, which has to be gone again after the failure.
    auto r = write_file_atomic(target, std::string(200 * 1024, 'x'));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), os_error_text(ENOSPC));
    EXPECT_EQ(slurp(target), "small");
    EXPECT_EQ(names_in(disk.path()), std::vector<std::string>{"big.bin"});

    ASSERT_TRUE(disk.set_read_only(true));
    EXPECT_EQ(write_file_atomic(target, "x").error(), os_error_text(EROFS));
    ASSERT_TRUE(disk.set_read_only(false));
}

// A batch lands whole or not at all: nothing takes a final name before the commit, a batch given
// up (or one whose commit fails midway) leaves no temporary, and files on two file systems are
// both flushed.
TEST(AtomicBatchWrite, LandsOnCommitAndLeavesNoTemporaryOtherwise) {
    test::SmallDisk disk(256 * 1024);
    LMV_REQUIRE_DISK(disk);
    auto d = fresh_dir("batch");
    std::ofstream(d / "old") << "before";
    // An ASSERT in here returns from the lambda only: the failure is recorded, but the test itself
    // goes on.
    auto add = [](AtomicBatch& b, const fs::path& target, std::string_view text) {
        auto f = b.create(target);
        ASSERT_TRUE(f) << f.error();
        ASSERT_TRUE(f->write(text));
        ASSERT_TRUE(b.add(std::move(*f)));
    };
    {
        AtomicBatch b;
        add(b, d / "a", "A");
        add(b, d / "old", "replaced");
        add(b, disk.path() / "c", "C");
        // A link is made under a temporary name by the test and handed over, so that commit()
        // renames it along with the files. Its text "a" is relative to its own folder, so it reads
        // as "A" once "a" has landed.
        auto tmp = temp_path_for(d / "link");
        ASSERT_EQ(::symlink("a", tmp.c_str()), 0);
        ASSERT_TRUE(b.adopt(tmp, d / "link"));
        // The temporary for "c" is not counted here, as it lies on the other disk beside its
        // target.
        EXPECT_EQ(names_in(d).size(), 4u);  // "old" and three temporaries
        EXPECT_FALSE(fs::exists(d / "a"));
        ASSERT_TRUE(b.commit());
    }
    EXPECT_EQ(names_in(d), (std::vector<std::string>{"a", "link", "old"}));
    EXPECT_EQ(slurp(d / "old"), "replaced");
    EXPECT_EQ(slurp(d / "link"), "A");
    EXPECT_EQ(names_in(disk.path()), std::vector<std::string>{"c"});

    auto e = fresh_dir("batch-given-up");
    {
        AtomicBatch b;
        add(b, e / "x", "X");
    }
    EXPECT_EQ(names_in(e), std::vector<std::string>{});

    // The second target's folder goes before the commit: the rename fails, and what was not yet
    // renamed is removed.
    auto f = fresh_dir("batch-cut");
    fs::create_directories(f / "gone");
    // Files take their names in the order they were added: "first" has landed when "second" fails
    // and is not taken back, while "third" never gets its name. The batch is still alive when the
    // folder is listed, so it is commit() itself that clears up, not the destructor.
    AtomicBatch b;
    add(b, f / "first", "1");
    add(b, f / "gone" / "second", "2");
    add(b, f / "third", "3");
    fs::remove_all(f / "gone");
    auto r = b.commit();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), os_error_text(ENOENT));
    EXPECT_EQ(names_in(f), std::vector<std::string>{"first"});
}

// On a file system served by a process (FUSE) one syncfs writes nothing to the disk: there every
// file of a bulk write reaches the file system's own flush before the batch goes on (before it
// takes its name, in an AtomicBatch). Local file systems are flushed whole instead.
TEST(BulkWrite, WhereOneFlushCannotReachTheDiskEachFileIsFlushedFirst) {
    {
        Fd local(::open(fresh_dir("local").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_FALSE(FlushBatch::flushes_each_file(local.get()));
    }
    test::FuseMount m;
    // The check on a local folder has already run when a machine without FUSE skips here.
    LMV_REQUIRE_FUSE(m);
    {
        Fd served(::open(m.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_TRUE(FlushBatch::flushes_each_file(served.get()));
    }
    fs::create_directories(m.path() / "sub");
    {
        AtomicBatch b;
        for (auto [name, text] : {std::pair{"a", "A"}, {"sub/b", "B"}}) {
            auto f = b.create(m.path() / name);
            ASSERT_TRUE(f) << f.error();
            ASSERT_TRUE(f->write(std::string_view(text)));
            ASSERT_TRUE(b.add(std::move(*f)));
        }
        auto tmp = temp_path_for(m.path() / "sub" / "link");
        ASSERT_EQ(::symlink("b", tmp.c_str()), 0);
        ASSERT_TRUE(b.adopt(tmp, m.path() / "sub" / "link"));
        ASSERT_TRUE(b.commit());
    }
    // Written the way an unpacked package is: into a plain batch, then flushed.
    {
        FlushBatch b;
        ASSERT_TRUE(b.watch(m.path()));
        Fd f(::open((m.path() / "c").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_TRUE(f);
        ASSERT_EQ(write_all_fd(f.get(), std::string_view("C")), 0);
        // Reported while the descriptor is still open, as the batch is handed the descriptor and
        // not a name.
        ASSERT_TRUE(b.file_written(f.get(), m.path()));
        ASSERT_EQ(f.close(), 0);
        ASSERT_TRUE(b.flush());
    }
    EXPECT_EQ(slurp(m.path() / "a"), "A");
    EXPECT_EQ(slurp(m.path() / "sub" / "link"), "B");
    // The link is left out because it has no content of its own to flush.
    for (const char* name : {"/a", "/sub/b"}) EXPECT_EQ(m.flushed_before_named(name), "");
    // "c" was opened under its final name and never renamed, so only the presence of its fsync is
    // looked for.
    const auto ops = m.operations();
    EXPECT_NE(std::find(ops.begin(), ops.end(), "fsync /c"), ops.end()) << ::testing::PrintToString(ops);
}

TEST(Leftovers, OnlyRecognisedTemporariesAreRemovedAndLinksAreNotFollowed) {
    auto d = fresh_dir("left");
    auto outside = fresh_dir("outside");
    // This name would be recognised as a temporary, so it survives only if the link to its folder
    // is not followed.
    std::ofstream(outside / ".lmv-tmp-1-0-keep") << "not ours to clean";
    fs::create_directories(d / "sub");
    std::ofstream(d / ".lmv-tmp-99-3-a.json") << "x";
    std::ofstream(d / "sub" / ".lmv-tmp-99-4-b.mp4") << "x";
    std::ofstream(d / "lmv-tmp-look-alike") << "x";
    std::ofstream(d / "sub" / "video.mp4") << "x";
    fs::create_directory_symlink(outside, d / "link");

    // Without the second argument only the top folder is cleaned, which removes one file and
    // leaves the one in "sub" for the second call. The look-alike lacks the leading dot and stays.
    EXPECT_EQ(remove_temp_leftovers(d), 1u);
    EXPECT_EQ(remove_temp_leftovers(d, true), 1u);
    EXPECT_EQ(names_in(d), (std::vector<std::string>{"link", "lmv-tmp-look-alike", "sub"}));
    EXPECT_EQ(names_in(d / "sub"), std::vector<std::string>{"video.mp4"});
    EXPECT_TRUE(fs::exists(outside / ".lmv-tmp-1-0-keep"));
}

TEST(CrashPoint, EndsTheProcessAsKillNineAtTheNamedPass) {
    struct Case {
        const char* env;
        int passes;
        bool killed;
    } cases[] = {
        {"step", 1, true},
        {"step:3", 2, false},
        {"step:3", 3, true},
        {"other", 5, false},
        {"step:x", 1, false},  // not a count: names a different point
    };
    // Each case runs in a forked child, so the kill spares the test run and the variable set there
    // does not reach the next case. With "step:3" a child survives two passes and dies on the
    // third.
    for (const auto& c : cases) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv(kCrashPointEnv, c.env, 1);
            for (int i = 0; i < c.passes; ++i) crash_point("step");
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that outlives its passes leaves through _exit(0), so it does not count as
        // signalled.
        EXPECT_EQ(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL, c.killed) << c.env << " x" << c.passes;
    }
}

}  // namespace
}  // namespace lmv::util
