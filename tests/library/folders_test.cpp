// Folder names, folder removal that never leaves the tree, and the decimal number form.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <vector>

#include "library/folders.hpp"
#include "library/numbers.hpp"
#include "support/faults.hpp"
#include "support/invoke_client.hpp"

namespace lmv::library {
namespace {
namespace fs = std::filesystem;

// Checks the folder helpers on real directories: which names count as one plain component, how a
// tree is removed without following links, and how a buried folder is settled afterwards. Two text
// helpers, decimal_text and quoted_path, are checked as plain functions. The disk tests build
// their trees with touch, which makes the missing parent folders and writes a one-byte file, and
// then look at both the returned result and what is left on disk.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

TEST(DecimalText, ShortestPlainForm) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {0.5, "0.5"},      {2.0, "2"},         {0.25, "0.25"}, {1e-7, "0.0000001"}, {-1.5, "-1.5"},
        {0.0, "0"},        {0.1 + 0.2, "0.30000000000000004"}, {1e21, "1000000000000000000000"},
        {123456.789, "123456.789"},
    };
    // Each value is checked twice: for its exact text, and for std::stod reading that text back as
    // the identical double. 0.1 + 0.2 needs seventeen digits for this, and 1e21 and 1e-7 have to
    // come out without an exponent.
    for (const auto& c : cases) {
        EXPECT_EQ(decimal_text(c.v), c.text) << c.text;
        EXPECT_EQ(std::stod(decimal_text(c.v)), c.v) << c.text;
    }
}

TEST(FolderName, OnlyOnePlainComponentQualifies) {
    // name is a std::string so that a case can hold a NUL byte: with the length 3 given, "a\0b"
    // stays whole, where a bare literal would end at "a".
    struct Case {
        std::string name;
        bool plain;
    } cases[] = {
        {"exhibit_k3v9q0m2x7ab", true}, {"未命名展品", true}, {" spaced ", true}, {"...", true},
        {"", false}, {".", false}, {"..", false}, {"a/b", false}, {"/", false}, {"a\\b", false},
        {"C:x", false}, {std::string("a\0b", 3), false},
    };
    // Backslashes and a drive prefix such as C: are refused although POSIX allows them in file
    // names. Three dots are an ordinary name, unlike one or two.
    for (const auto& c : cases) EXPECT_EQ(is_plain_folder_name(c.name), c.plain) << c.name;
}

TEST(FolderRemoval, RemovesTheTreeButNeverALinkTarget) {
    auto root = test::fresh_dir("folders");
    auto base = root / "sitepack";
    auto outside = root / "outside";
    touch(outside / "keep.txt");
    touch(base / "ex" / "model" / "m.glb");
    touch(base / "ex" / "deep" / "er" / "f.bin");
    fs::create_directory_symlink(outside, base / "ex" / "link_to_dir");
    fs::create_symlink(outside / "keep.txt", base / "ex" / "link_to_file");

    auto r = remove_folder_tree(base, "ex");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(*r);
    // symlink_status looks at the entry itself, so even a dangling link left at ex would be
    // noticed; exists on the plain path would follow it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "ex")));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST(FolderRemoval, ALinkedExhibitFolderLosesOnlyTheLink) {
    auto root = test::fresh_dir("folders");
    auto base = root / "sitepack";
    auto outside = root / "outside";
    touch(outside / "keep.txt");
    fs::create_directories(base);
    // Here the exhibit folder is itself the link, so the removal must not even start on what lies
    // behind it.
    fs::create_directory_symlink(outside, base / "ex");

    auto r = remove_folder_tree(base, "ex");
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(fs::exists(fs::symlink_status(base / "ex")));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST(FolderRemoval, NothingThereOrAnUnsafeNameTouchesNothing) {
    auto root = test::fresh_dir("folders");
    auto base = root / "sitepack";
    touch(base / "a" / "keep.txt");
    touch(root / "keep.txt");
    // These are successes that hold false, not errors. "a/.." leads to the base folder and
    // "../sitepack" comes back to it, so accepting either would take a/keep.txt away; ".." would
    // take the keep.txt in root.
    for (std::string name : {"missing", "", ".", "..", "a/..", "../sitepack"}) {
        auto r = remove_folder_tree(base, name);
        ASSERT_TRUE(r) << name << ": " << r.error();
        EXPECT_FALSE(*r) << name;
    }
    EXPECT_TRUE(fs::exists(base / "a" / "keep.txt"));
    EXPECT_TRUE(fs::exists(root / "keep.txt"));
    // A missing base folder is nothing to remove either.
    auto r = remove_folder_tree(root / "nope", "a");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
}

TEST(FolderRemoval, FailureGivesTheSystemText) {
    auto root = test::fresh_dir("folders");
    auto base = root / "sitepack";
    touch(base / "ex" / "locked" / "f.txt");
    // Without write permission the folder can still be listed and entered, but f.txt cannot be
    // unlinked from it.
    fs::permissions(base / "ex" / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    // Permission bits do not hold root back, hence the run as an unprivileged user. The lambda
    // turns an unexpected success into the text "removed", which the comparison below then shows.
    auto error = test::as_unprivileged_user(root, [&]() -> std::string {
        auto r = remove_folder_tree(base, "ex");
        return r ? "removed" : r.error();
    });
    // Write access comes back before the checks, so the tree can be cleared away later whatever
    // they find.
    fs::permissions(base / "ex" / "locked", fs::perms::owner_all);
    EXPECT_EQ(error, "Permission denied");
    EXPECT_TRUE(fs::exists(base / "ex" / "locked" / "f.txt"));
}

TEST(FolderRemoval, AFileInTheFoldersPlaceIsRefusedAndKept) {
    auto root = test::fresh_dir("folders");
    auto base = root / "sitepack";
    touch(base / "ex");
    // A missing name gives false, but a regular file under the name is an error.
    auto r = remove_folder_tree(base, "ex");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Not a directory");
    EXPECT_TRUE(fs::is_regular_file(base / "ex"));
}

// What a start does with the tombstone of a removal cut short depends on what the rows say: the
// folder goes back under its name when a row still names it, the tombstone goes when none does, and
// it stays, whole, when the rows cannot tell (a failed lookup). When the name has been taken since
// (an upload into the exhibit made its folder again), what the tombstone holds joins that folder,
// entry by entry; an entry of a name the folder holds already stays in the tombstone, and the
// folder's own is kept.
TEST(Tombstones, SettledByWhatTheRowsSay) {
    // What sits at the old name when settling starts: nothing, a folder holding only new.glb, or a
    // folder that also has its own a.glb and so collides with the buried one.
    enum Taken { no, beside, same_name };
    struct Case {
        const char* name;
        std::optional<bool> named;
        Taken taken;
        const char* outcome;  // "restored", "removed" or "kept"
    } cases[] = {
        {"a row still names it", true, no, "restored"},
        {"no row names it", false, no, "removed"},
        {"the lookup failed", std::nullopt, no, "kept"},
        {"its name was taken since", true, beside, "restored"},
        {"its name and a file's were taken since", true, same_name, "kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto base = test::fresh_dir("tombstones") / "sitepack";
        touch(base / "lion" / "deep" / "a.glb");
        touch(base / "lion" / "b.mp4");
        auto grave = bury_folder(base, "lion");
        ASSERT_TRUE(grave) << grave.error();
        if (c.taken != no) touch(base / "lion" / "deep" / "new.glb");
        // The text differs from the "x" that touch wrote, so the read at the end can tell which of
        // the two a.glb files survived.
        if (c.taken == same_name) std::ofstream(base / "lion" / "deep" / "a.glb") << "newer";
        std::vector<std::string> asked;
        auto out = settle_tombstones(base, [&](const std::string& folder) {
            asked.push_back(folder);
            return c.named;
        });
        // One question is expected, about the folder's old name and not about the tombstone's.
        EXPECT_EQ(asked, std::vector<std::string>{"lion"});
        // "kept" is what remains when nothing is reported as restored or removed. The same_name
        // case counts as kept although b.mp4 has gone back, because a.glb could not.
        const std::string got = !out.restored.empty() ? "restored" : out.removed ? "removed" : "kept";
        EXPECT_EQ(got, c.outcome);
        EXPECT_EQ(out.kept.size(), got == std::string("kept") ? 1u : 0u);
        const auto held = base / grave->name / "lion";
        EXPECT_EQ(fs::exists(held / "deep" / "a.glb"), got == std::string("kept"));
        // b.mp4 collides with nothing, so it leaves the tombstone even in the same_name case; only
        // the failed lookup leaves it there.
        EXPECT_EQ(fs::exists(held / "b.mp4"), got == std::string("kept") && c.taken == no);
        EXPECT_EQ(fs::exists(base / grave->name), got == std::string("kept"));
        // In the same_name case both names exist in lion as well: b.mp4 was moved over, and a.glb
        // is the folder's own.
        const bool back = got == std::string("restored") || c.taken == same_name;
        EXPECT_EQ(fs::exists(base / "lion" / "b.mp4"), back);
        EXPECT_EQ(fs::exists(base / "lion" / "deep" / "a.glb"), back);
        EXPECT_EQ(fs::exists(base / "lion" / "deep" / "new.glb"), c.taken != no);
        if (c.taken == same_name) {
            std::ifstream in(base / "lion" / "deep" / "a.glb");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(text, "newer");
        }
    }
}

TEST(QuotedPath, EscapesBackslashesAndQuotes) {
    // The surrounding quotes are added even when nothing inside needs escaping.
    EXPECT_EQ(quoted_path("/a/b c"), "\"/a/b c\"");
    EXPECT_EQ(quoted_path("C:\\x\"y"), "\"C:\\\\x\\\"y\"");
}

}  // namespace
}  // namespace lmv::library
