// The built-in command groups as the page reaches them: grants, the file-system scope and how
// dialog picks widen it, and the open-file commands. Driven through lmv-invoke, whose window is
// "main", except for the window-label check, which needs another window.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "shell/app.hpp"
#include "shell/builtins.hpp"
#include "support/faults.hpp"
#include "support/invoke_client.hpp"

namespace lmv::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Creates the parent folders first, because an ofstream creates a missing file but not a missing
// directory. The stream is a temporary, so it is flushed and closed at the end of the statement
// and the bytes are in the file when the call returns. A file that already exists is replaced.
void write_bytes(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// A path that cannot be opened gives an empty string, so comparing with non-empty text also shows
// that the file exists.
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the argument object for calls that need nothing but a path; going through json escapes
// whatever the path contains.
std::string path_arg(const fs::path& p) { return json{{"path", p.string()}}.dump(); }

// The error text tells how far a call got: "not allowed" means the name has no grant, "not
// supported" that the name passed the grants but nothing serves it, and "invalid args" that a
// command began reading its arguments. The ungranted `plugin:fs|size {}` gets the first of these,
// so arguments are not looked at before the grant.
TEST(Builtins, NamesAreCheckedAgainstTheGrantsBeforeAnythingRuns) {
    Invoker inv;
    struct Case {
        const char* line;
        bool ok;
        const char* want;
    } cases[] = {
        {"set_fullscreen {\"fullscreen\":false}", true, "null"},
        {"plugin:window|set_fullscreen {\"value\":true}", false,
         "plugin:window|set_fullscreen not allowed. Command not found"},
        {"is_fullscreen", true, "false"},  // the refused call did not reach the window
        {"plugin:shell|execute {\"program\":\"sh\",\"args\":[\"-c\",\"touch x\"]}", false,
         "plugin:shell|execute not allowed. Command not found"},
        {"plugin:log|log {\"level\":1,\"message\":\"m\"}", false, "plugin:log|log not allowed. Command not found"},
        {"plugin:fs|size {}", false, "plugin:fs|size not allowed. Command not found"},
        {"plugin:nothing|here", false, "plugin:nothing|here not allowed. Command not found"},
        {"plugin:window|is_fullscreen", false, "plugin:window|is_fullscreen is not supported"},
        {"plugin:shell|open {\"path\":\"https://example.org\"}", false, "plugin:shell|open is not supported"},
        {"plugin:fs|read_file [1]", false, "invalid args for command `read_file`: expected a JSON object"},
        {"plugin:fs|read_file {}", false,
         "invalid args `path` for command `read_file`: command read_file missing required key path"},
        {"plugin:fs|read_file {\"path\":7}", false,
         "invalid args `path` for command `read_file`: invalid type: number, expected a string"},
        {"get_app_version", true, "\"5.3.10\""},  // application commands pass through untouched
    };
    // The rows share one Invoker and run in order. The is_fullscreen row depends on this: it would
    // answer true if the refused set_fullscreen before it had taken effect.
    for (const auto& c : cases) {
        // Sends the row as one whole line, name and body together; the other tests pass the two
        // separately through call().
        auto r = inv.line(c.line);
        EXPECT_EQ(r.ok, c.ok) << c.line << " -> " << r.text;
        EXPECT_EQ(c.ok ? r.text : r.error(), c.want) << c.line;
    }
}

// A data home whose application data directory holds a few files, with a neighbour outside
// every application directory and links that point out of the tree.
struct ScopeFixture {
    // Must stay the first member: members are initialised in declaration order, and data and
    // outside are built from it.
    fs::path home = fresh_dir("scope");
    fs::path data = home / "com.wepo.lmv";
    fs::path outside = home / "outside";
    ScopeFixture() {
        // The length is given because the first byte is NUL; without it the string would end there
        // and the file would be empty. The four bytes read back as [0,1,255,10].
        write_bytes(data / "in.bin", std::string("\x00\x01\xff\n", 4));
        write_bytes(data / "sub" / "deep.txt", "deep");
        write_bytes(outside / "secret.txt", "secret");
        // The link's own path lies inside the data directory and only its target is outside, so a
        // check of the path's text alone would let it through.
        fs::create_symlink(outside / "secret.txt", data / "link.txt");
        fs::create_directory_symlink(outside, data / "linkdir");
        // The target does not exist, and a symlink does not need it to. An ordinary creating open
        // that follows this link would make outside/created.txt.
        fs::create_symlink(outside / "created.txt", data / "dangling");
    }
};

// Dots are judged by where they lead: sub/../in.bin stays inside and is read, while
// data/../outside/secret.txt begins with the data directory's name and is still refused. The home
// directory itself, one level above the data directory, is refused too.
TEST(Builtins, ReadFileReachesOnlyTheApplicationDirectories) {
    ScopeFixture f;
    Invoker inv(f.home);
    struct Case {
        fs::path path;
        const char* want;  // the answer, or nullptr for "forbidden path: <path>"
    } cases[] = {
        {f.data / "in.bin", "[0,1,255,10]"},
        {f.data / "sub" / "deep.txt", "[100,101,101,112]"},
        {f.data / "sub" / ".." / "in.bin", "[0,1,255,10]"},
        {f.outside / "secret.txt", nullptr},
        {f.data / ".." / "outside" / "secret.txt", nullptr},
        {f.data / "sub" / ".." / ".." / "outside" / "secret.txt", nullptr},
        {f.data / "link.txt", nullptr},
        {f.data / "linkdir" / "secret.txt", nullptr},
        {"in.bin", nullptr},
        {"/etc/passwd", nullptr},
        {f.home, nullptr},
    };
    for (const auto& c : cases) {
        auto r = inv.call("plugin:fs|read_file", path_arg(c.path));
        if (c.want) {
            EXPECT_TRUE(r.ok) << c.path << " -> " << r.text;
            EXPECT_EQ(r.text, c.want) << c.path;
        } else {
            EXPECT_FALSE(r.ok) << c.path << " -> " << r.text;
            // The message repeats the path as the page sent it, with its dots and links
            // unresolved, so a refusal does not reveal where a link points.
            EXPECT_EQ(r.error(), "forbidden path: " + c.path.string());
        }
    }
    // Inside the scope but missing: a read failure, not a refusal.
    auto missing = inv.call("plugin:fs|read_file", path_arg(f.data / "nope.bin"));
    // Stops here if the read succeeded, since the next check needs an error to look at.
    ASSERT_FALSE(missing.ok);
    EXPECT_EQ(missing.error(), "failed to open file at path: " + (f.data / "nope.bin").string() +
                                   " with error: No such file or directory (os error 2)");
}

// A process that can write inside the scope swaps a folder for a link out of it, over and over,
// while the page reads through that folder: no read returns the file outside, whichever moment
// the swap hits.
TEST(Builtins, ALinkSwappedInAfterTheCheckLeadsNowhere) {
    ScopeFixture f;
    // Both folders hold a clip.txt with different text, so the answer shows which one was read:
    // "in" gives [105,110], and "out" would give [111,117,116]. Both files are written before the
    // swapper starts.
    write_bytes(f.data / "race" / "clip.txt", "in");
    write_bytes(f.outside / "clip.txt", "out");
    Invoker inv(f.home);
    LinkSwapper swapper(f.data / "race", f.outside);
    int inside = 0, refused = 0;
    for (int i = 0; i < 400; ++i) {
        auto r = inv.call("plugin:fs|read_file", path_arg(f.data / "race" / "clip.txt"));
        // A refusal is an acceptable outcome of a swap, so it is only counted. An answer with any
        // other bytes fails the test.
        if (!r.ok) ++refused;
        else if (r.text == "[105,110]") ++inside;
        else ADD_FAILURE() << "read " << r.text;
    }
    // Without this and the next check the test could pass while proving nothing, with every read
    // refused or with no swap made during the loop.
    EXPECT_GT(inside, 0);
    EXPECT_GT(swapper.swaps(), 0u);
    auto w = inv.call("plugin:fs|write_file", json{{"path", (f.data / "race" / "new.txt").string()}, {"data", {1}}}.dump());
    (void)w;  // either written inside or refused; never outside
    // The fixture puts no new.txt in the outside folder, so finding one there would mean the write
    // had followed the link. The swapper is still running when the write is made.
    EXPECT_FALSE(fs::exists(f.outside / "new.txt"));
}

TEST(Builtins, WriteFileCannotCreateOutsideTheScope) {
    ScopeFixture f;
    Invoker inv(f.home);
    // 104 and 105 are the characters "hi", which the read from disk below expects.
    auto ok = inv.call("plugin:fs|write_file", json{{"path", (f.data / "new.bin").string()}, {"data", {104, 105}}}.dump());
    ASSERT_TRUE(ok.ok) << ok.text;
    EXPECT_EQ(read_bytes(f.data / "new.bin"), "hi");

    // Four spellings of one file, outside/created.txt: a dangling link, the direct path, a linked
    // folder, and dots that climb through a folder that does not exist. For the last,
    // data/missing/.. is data, and one more step up is the home directory.
    for (const fs::path& p : {f.data / "dangling", f.outside / "created.txt", f.data / "linkdir" / "created.txt",
                              f.data / "missing" / ".." / ".." / "outside" / "created.txt"}) {
        auto r = inv.call("plugin:fs|write_file", json{{"path", p.string()}, {"data", {1}}}.dump());
        EXPECT_FALSE(r.ok) << p;
        EXPECT_EQ(r.error(), "forbidden path: " + p.string());
    }
    // One check after the loop covers all four writes, as each would have created this same file.
    EXPECT_FALSE(fs::exists(f.outside / "created.txt"));

    // Bad data is refused before the file is opened, so the old content survives.
    auto bad = inv.call("plugin:fs|write_file", json{{"path", (f.data / "new.bin").string()}, {"data", {1, 256}}}.dump());
    ASSERT_FALSE(bad.ok);
    EXPECT_EQ(bad.error(), "invalid args `data` for command `write_file`: expected a list of byte values (0 to 255)");
    // The refused list began with a valid 1, so writing byte by byte up to the 256 would have left
    // a changed file.
    EXPECT_EQ(read_bytes(f.data / "new.bin"), "hi");
}

// Each block starts its own Invoker. What a pick opens up lasts only as long as that Invoker,
// which the last block shows by being refused a file the first block could read.
TEST(Builtins, DialogPicksWidenTheScope) {
    ScopeFixture f;
    write_bytes(f.outside / "a.txt", "a");
    write_bytes(f.outside / "b.txt", "b");
    write_bytes(f.outside / "dir" / "c.txt", "c");
    auto a = (f.outside / "a.txt").string(), b = (f.outside / "b.txt").string();
    auto dir = (f.outside / "dir").string(), c = (f.outside / "dir" / "c.txt").string();

    {
        // The variable stands in for the user's choice; a colon separates several picks.
        Invoker inv(f.home, {{"LMV_TEST_DIALOG_PICK", a + ":" + b}});
        // Has to come before the dialog call: it shows that a configured pick grants nothing until
        // the dialog has returned it.
        EXPECT_EQ(inv.call("plugin:fs|read_file", path_arg(a)).error(), "forbidden path: " + a);
        auto picked = inv.call("plugin:dialog|open", R"({"multiple":true,"title":"t","filters":[]})");
        ASSERT_TRUE(picked.ok) << picked.text;
        // With "multiple" the answer is a list; the single picks below come back as a plain
        // string.
        EXPECT_EQ(picked.value(), json({a, b}));
        EXPECT_EQ(inv.call("plugin:fs|read_file", path_arg(a)).text, "[97]");
        EXPECT_EQ(inv.call("plugin:fs|read_file", path_arg(b)).text, "[98]");
        // Only what was picked: its neighbours stay out.
        auto secret = (f.outside / "secret.txt").string();
        EXPECT_EQ(inv.call("plugin:fs|read_file", path_arg(secret)).error(), "forbidden path: " + secret);
    }
    {
        Invoker inv(f.home, {{"LMV_TEST_DIALOG_PICK", dir}});
        auto shallow = inv.call("plugin:dialog|open", R"({"options":{"directory":true}})");
        EXPECT_EQ(shallow.value(), json(dir));
        // c.txt lies directly in the picked folder and is still refused: a folder picked without
        // "recursive" does not open up the files in it.
        EXPECT_EQ(inv.call("plugin:fs|read_file", path_arg(c)).error(), "forbidden path: " + c);
        // Picks the same folder again in the same Invoker, so the later grant adds to the earlier
        // one. The options stand at the top level here and under "options" in the call above.
        inv.call("plugin:dialog|open", R"({"directory":true,"recursive":true})");
        EXPECT_EQ(inv.call("plugin:fs|read_file", path_arg(c)).text, "[99]");
    }
    {
        // The file does not exist yet, so this block shows that a save pick allows creating the
        // file as well as writing to it.
        auto target = (f.outside / "export.lmvp").string();
        Invoker inv(f.home, {{"LMV_TEST_DIALOG_PICK", target}});
        auto saved = inv.call("plugin:dialog|save", R"({"defaultPath":"lmv-package.lmvp"})");
        EXPECT_EQ(saved.value(), json(target));
        auto w = inv.call("plugin:fs|write_file", json{{"path", target}, {"data", {122}}}.dump());
        EXPECT_TRUE(w.ok) << w.text;
        EXPECT_EQ(read_bytes(target), "z");
    }
    {
        Invoker inv(f.home);  // nothing picked: the user cancelled
        EXPECT_EQ(inv.call("plugin:dialog|open", "{}").text, "null");
        EXPECT_EQ(inv.call("plugin:dialog|save", "{}").text, "null");
        EXPECT_EQ(inv.call("plugin:fs|read_file", path_arg(a)).error(), "forbidden path: " + a);
    }
}

TEST(Builtins, OpenFileRoundTrip) {
    ScopeFixture f;
    Invoker inv(f.home);
    auto file = f.data / "rt.bin";
    // Read and write are asked for together because the steps below use one handle for both;
    // create is needed because rt.bin does not exist yet.
    auto open = inv.call("plugin:fs|open",
                         json{{"path", file.string()}, {"options", {{"read", true}, {"write", true}, {"create", true}}}}.dump());
    ASSERT_TRUE(open.ok) << open.text;
    auto rid = open.value().get<uint64_t>();
    // Adds the resource id to a step's arguments. An empty {} arrives as a null json value, which
    // becomes an object when it is first indexed by a key.
    auto with = [&](json extra) {
        extra["rid"] = rid;
        return extra.dump();
    };
    // The steps share one file position, so their order matters. Writing ten bytes leaves it at
    // 10; a seek to 2 and a read of three give [3,4,5]; two before the end is 8, so the huge read
    // returns just [9,10] and the next one an empty list. After the cut to four bytes a seek to
    // the start is needed before reading again.
    struct Step {
        const char* name;
        json args;
        std::string want;
    } steps[] = {
        {"plugin:fs|write", {{"data", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}}, "10"},
        {"plugin:fs|seek", {{"offset", 2}, {"whence", 0}}, "2"},
        {"plugin:fs|read", {{"len", 3}}, "[3,4,5]"},
        {"plugin:fs|seek", {{"offset", -2}, {"whence", "End"}}, "8"},
        {"plugin:fs|read", {{"len", 1000000}}, "[9,10]"},
        {"plugin:fs|read", {{"len", 4}}, "[]"},
        {"plugin:fs|ftruncate", {{"len", 4}}, "null"},
        {"plugin:fs|seek", {{"offset", 0}, {"whence", "Start"}}, "0"},
        {"plugin:fs|read", {{"len", 100}}, "[1,2,3,4]"},
        {"plugin:fs|seek", {{"offset", 1}, {"whence", 3}}, ""},
    };
    for (const auto& s : steps) {
        auto r = inv.call(s.name, with(s.args));
        // An empty want marks a step that must fail: a whence of 3 is none of the accepted
        // origins.
        if (s.want.empty()) {
            EXPECT_FALSE(r.ok) << s.name << " " << s.args;
        } else {
            EXPECT_TRUE(r.ok) << s.name << " " << s.args << " -> " << r.text;
            EXPECT_EQ(r.text, s.want) << s.name << " " << s.args;
        }
    }
    auto st = inv.call("plugin:fs|fstat", with({}));
    ASSERT_TRUE(st.ok) << st.text;
    EXPECT_EQ(st.value()["size"], 4);
    EXPECT_EQ(st.value()["isFile"], true);
    EXPECT_EQ(st.value()["isDirectory"], false);
    // Read through a separate stream while the handle is still open, so the writes and the cut
    // must have reached the file without waiting for the close.
    EXPECT_EQ(read_bytes(file), std::string("\x01\x02\x03\x04", 4));

    EXPECT_EQ(inv.call("plugin:resources|close", with({})).text, "null");
    auto gone = "resource id " + std::to_string(rid) + " is invalid";
    // Once closed, the id is dead for reading and for a second close alike, and both give the same
    // message.
    EXPECT_EQ(inv.call("plugin:fs|read", with({{"len", 1}})).error(), gone);
    EXPECT_EQ(inv.call("plugin:resources|close", with({})).error(), gone);

    // Opening is held to the scope and to sensible modes.
    auto out = (f.outside / "secret.txt").string();
    EXPECT_EQ(inv.call("plugin:fs|open", path_arg(out)).error(), "forbidden path: " + out);
    // The file exists by now, so the refusal is about the combination of options: create is set
    // without write or append.
    auto ro = inv.call("plugin:fs|open", json{{"path", file.string()}, {"options", {{"create", true}}}}.dump());
    EXPECT_EQ(ro.error(),
              "invalid args `options` for command `open`: creating or truncating a file needs write or append access");
    auto absent = inv.call("plugin:fs|open", path_arg(f.data / "absent.bin"));
    EXPECT_FALSE(absent.ok);
    // Opening without options does not create the file, so the failed call leaves nothing behind.
    EXPECT_FALSE(fs::exists(f.data / "absent.bin"));
}

// A FIFO or a folder inside the scope is refused at once by every call that opens a path: a FIFO
// opened blocking would stall the call worker and no later call would be answered.
TEST(Builtins, OnlyRegularFilesAreOpenedAndNothingBlocks) {
    ScopeFixture f;
    Invoker inv(f.home);
    // Nothing holds the other end of the FIFO, so a blocking open for reading alone or writing
    // alone would wait for a peer that never comes.
    ASSERT_EQ(::mkfifo((f.data / "fifo").c_str(), 0644), 0);
    fs::create_directories(f.data / "folder");
    struct Case {
        const char* name;
        json args;
    } cases[] = {
        {"plugin:fs|read_file", {}},
        {"plugin:fs|write_file", {{"data", {1}}}},
        {"plugin:fs|open", {}},
        {"plugin:fs|open", {{"options", {{"write", true}}}}},
        {"plugin:fs|open", {{"options", {{"read", true}, {"write", true}, {"create", true}}}}},
        {"plugin:fs|open", {{"options", {{"append", true}}}}},
    };
    for (const char* target : {"fifo", "folder"}) {
        // Takes a copy of the row because the path is added to its arguments below; the table has
        // to stay as written for the second target.
        for (auto c : cases) {
            auto p = f.data / target;
            SCOPED_TRACE(std::string(c.name) + " " + c.args.dump() + " on " + target);
            c.args["path"] = p.string();
            auto r = inv.call(c.name, c.args.dump());
            EXPECT_FALSE(r.ok) << r.text;
            // The same text is expected for both targets and every mode, so the answer comes from
            // a check of the file's kind and not from whichever system error a given open would
            // raise.
            EXPECT_EQ(r.error(), "failed to open file at path: " + p.string() + " with error: not a regular file");
        }
    }
    // The writing and creating calls must not have replaced the FIFO with a regular file.
    EXPECT_TRUE(fs::is_fifo(f.data / "fifo"));
    // An ordinary read after the twelve refusals shows that calls are still being answered.
    EXPECT_EQ(inv.call("plugin:fs|read_file", path_arg(f.data / "in.bin")).text, "[0,1,255,10]");
}

// AppLog is the "logs" folder under the data directory, an optional "path" is joined to the end,
// and an unknown name is an error that quotes it.
TEST(Builtins, ResolveDirectoryNamesTheApplicationDirectories) {
    Invoker inv;
    EXPECT_EQ(inv.call("plugin:path|resolve_directory", R"({"directory":"AppData"})").value(),
              json(inv.app_data_dir().string()));
    EXPECT_EQ(inv.call("plugin:path|resolve_directory", R"({"directory":"AppLog"})").value(),
              json((inv.app_data_dir() / "logs").string()));
    EXPECT_EQ(inv.call("plugin:path|resolve_directory", R"({"directory":"AppData","path":"sitepack"})").value(),
              json((inv.app_data_dir() / "sitepack").string()));
    EXPECT_EQ(inv.call("plugin:path|resolve_directory", R"({"directory":"Nowhere"})").error(),
              "invalid args `directory` for command `resolve_directory`: unknown directory Nowhere");
}

// A window with another label, and an app without dialogs: only handle_builtin itself can
// show these.
class OtherWindow final : public shell::Window {
public:
    // The label is what this window is for; its other methods give fixed answers to satisfy the
    // interface.
    std::string label() const override { return "other"; }
    Status set_fullscreen(bool) override { return {}; }
    Result<bool> is_fullscreen() override { return false; }
    Status set_decorations(bool) override { return {}; }
    Result<bool> is_decorated() override { return true; }
    Result<std::string> title() override { return std::string(); }
};

class BareApp final : public shell::App {
public:
    // Ignores the label asked for, so even a lookup of "main" gets the window labelled "other".
    shell::Window* get_window(std::string_view) override { return &window; }
    void exit(int) override {}
    OtherWindow window;
};

TEST(Builtins, GrantsHoldOnlyForTheMainWindow) {
    BareApp app;
    struct Case {
        const char* name;
        shell::Window* window;
        const char* want;
    } cases[] = {
        {"plugin:fs|read_file", &app.window, "plugin:fs|read_file not allowed on window other"},
        {"plugin:dialog|open", &app.window, "plugin:dialog|open not allowed on window other"},
        {"plugin:fs|read_file", nullptr, "plugin:fs|read_file not allowed on window "},
    };
    for (const auto& c : cases) {
        // Starts empty so that a call never answered can be told from one answered with an error.
        // It is checked straight after handle_builtin returns, so the refusal has to be delivered
        // before then.
        std::optional<shell::Answer> got;
        shell::Call call{c.name, R"({"path":"/etc/passwd"})", false, c.window, [&](shell::Answer a) { got = a; }};
        // True means the call was taken and answered, and a refusal counts as that.
        EXPECT_TRUE(shell::handle_builtin(app, call));
        ASSERT_TRUE(got.has_value());
        ASSERT_FALSE(got->has_value());
        // The error names the window although /etc/passwd is also out of scope, so the window is
        // checked before the path. With no window the label is empty and the message ends in a
        // space.
        EXPECT_EQ(got->error(), c.want);
    }
    bool answered = false;
    shell::Call app_command{"get_exhibits", "{}", false, &app.window, [&](shell::Answer) { answered = true; }};
    // False leaves the call to the caller, so the reply must not have been used; otherwise the
    // page could get two answers to one call.
    EXPECT_FALSE(shell::handle_builtin(app, app_command));
    EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace lmv::test
