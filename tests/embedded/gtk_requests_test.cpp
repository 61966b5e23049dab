// What the window's scheme handlers decide before touching GTK: byte ranges, asset paths,
// command names, payload kinds and the policy as served here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shell/gtk/requests.hpp"

namespace {
using namespace lmv::shell::gtk;

// Feeds header values, URL paths, policies and drop URIs to the request helpers and compares what
// they return, mostly through tables of cases. Malformed input has to come back as a distinct
// result, such as an empty path or a whole-file range, because the helpers report refusal by
// value. The drop test alone needs real files, since its answer depends on what kind of object a
// path names.
TEST(GtkRequests, ByteRanges) {
    struct Case {
        const char* header;  // null: no header
        std::uint64_t size;
        // A start at or past the end is unsatisfiable, which includes any start in an empty file.
        // Reversed, multiple, non-numeric or non-byte ranges count as no range at all and give the
        // whole file.
        RangeKind kind;
        // Both ends are inclusive and are compared for partial results only. With size 100, "-10"
        // gives 100 - 10 = 90 to 99, "-500" is clamped to start at 0, and "90-500" is clamped to
        // end at 99.
        std::uint64_t first, last;
    } cases[] = {
        {nullptr, 100, RangeKind::whole, 0, 0},
        {"bytes=10-19", 100, RangeKind::partial, 10, 19},
        {"bytes=10-", 100, RangeKind::partial, 10, 99},
        {"bytes=-10", 100, RangeKind::partial, 90, 99},
        {"bytes=-500", 100, RangeKind::partial, 0, 99},
        {"bytes=90-500", 100, RangeKind::partial, 90, 99},
        {"BYTES=0-0", 100, RangeKind::partial, 0, 0},
        {"bytes=100-", 100, RangeKind::unsatisfiable, 0, 0},
        {"bytes=0-", 0, RangeKind::unsatisfiable, 0, 0},
        {"bytes=20-10", 100, RangeKind::whole, 0, 0},
        {"bytes=0-1,5-6", 100, RangeKind::whole, 0, 0},
        {"items=0-1", 100, RangeKind::whole, 0, 0},
        {"bytes=x-", 100, RangeKind::whole, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header ? c.header : "(none)");
        // A string_view must not be built from a null pointer, so a missing header is passed as
        // nullopt.
        auto r = parse_range(c.header ? std::optional<std::string_view>(c.header) : std::nullopt, c.size);
        EXPECT_EQ(r.kind, c.kind);
        if (c.kind == RangeKind::partial) {
            EXPECT_EQ(r.range.first, c.first);
            EXPECT_EQ(r.range.last, c.last);
        }
    }
}

TEST(GtkRequests, AssetUrlPaths) {
    struct Case {
        const char* url_path;
        // Dot components are judged after decoding, so %2E%2E is refused just like a literal "..".
        // A decoded NUL is refused too, as C file calls would stop reading the path there.
        // Relative and empty paths yield no path.
        const char* path;  // "" : refused
    } cases[] = {
        {"/home/a%20b.png", "/home/a b.png"},
        {"/srv/%E6%92%AD.mp4", "/srv/播.mp4"},
        {"/srv/x/../etc/passwd", ""},
        {"/srv/x/%2E%2E/etc/passwd", ""},
        {"/srv/./x", ""},
        {"/srv/a%00b", ""},
        {"srv/x", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url_path);
        EXPECT_EQ(asset_path_from_url_path(c.url_path).native(), c.path);
    }
}

TEST(GtkRequests, CommandNamesAndPayloads) {
    EXPECT_EQ(command_from_url_path("/get_app_version"), "get_app_version");
    // Decoding turns %3A into ':' and %7C into '|', the separators in a plugin command's name.
    EXPECT_EQ(command_from_url_path("/plugin%3Afs%7Cread_file"), "plugin:fs|read_file");
    EXPECT_FALSE(is_bytes_payload(std::nullopt));
    EXPECT_FALSE(is_bytes_payload("application/json"));
    EXPECT_FALSE(is_bytes_payload("text/plain;charset=UTF-8"));
    EXPECT_TRUE(is_bytes_payload("application/octet-stream"));
}

TEST(GtkRequests, PolicyAllowsTheLocalAssetSchemeWhereverItsOtherFormIsAllowed) {
    const std::string csp =
        "default-src 'self' ipc: http://ipc.localhost; img-src 'self' asset: http://asset.localhost "
        "https://asset.localhost blob:; connect-src 'self' ipc: http://ipc.localhost http://asset.localhost "
        "https://asset.localhost blob:; script-src 'self'";
    EXPECT_EQ(csp_for_this_platform(csp),
              "default-src 'self' ipc: http://ipc.localhost; img-src 'self' asset: http://asset.localhost "
              "https://asset.localhost blob:; connect-src 'self' ipc: http://ipc.localhost http://asset.localhost "
              "https://asset.localhost blob: asset:; script-src 'self'");
}

TEST(GtkRequests, MediaOriginJoinsMediaSrcOnly) {
    const std::string origin = "http://127.0.0.1:40123";
    struct Case {
        std::string csp, want;
    };
    // The origin goes right after the last source, ahead of the semicolon or of trailing spaces,
    // which are kept. A directive may follow ';' without a space, and its name must match whole,
    // so xmedia-src is left alone.
    const Case cases[] = {
        {"default-src 'self'; media-src 'self' asset: blob:; connect-src 'self'",
         "default-src 'self'; media-src 'self' asset: blob: " + origin + "; connect-src 'self'"},
        {"img-src 'self';media-src blob:", "img-src 'self';media-src blob: " + origin},
        {"default-src 'self'; media-src 'self'  ", "default-src 'self'; media-src 'self' " + origin + "  "},
        // No media-src: the page's own fallback decides; the origin is not slipped into another directive.
        {"default-src 'self'; img-src 'self'", "default-src 'self'; img-src 'self'"},
        {"default-src 'self'; xmedia-src 'self'", "default-src 'self'; xmedia-src 'self'"},
    };
    for (const auto& c : cases) EXPECT_EQ(csp_with_media_origin(c.csp, origin), c.want) << c.csp;
    // An empty origin leaves the policy untouched, even though this one has a media-src.
    EXPECT_EQ(csp_with_media_origin(cases[0].csp, ""), cases[0].csp);
}

// Which entries of a native drop the page is told of: local regular files only, by their
// decoded path, whatever the URI's escapes.
TEST(GtkRequests, DroppedLocalFiles) {
    namespace fs = std::filesystem;
    // The process id keeps test runs going on at the same time out of each other's folder.
    auto dir = fs::temp_directory_path() / ("lmv-drop-" + std::to_string(::getpid()));
    fs::create_directories(dir / "folder");
    auto model = dir / "大模型 big.glb";
    // The temporary stream closes at the end of this statement, so the four bytes are on disk
    // before the size is checked below.
    std::ofstream(model) << "glTF";
    // A pipe passes any check on existence or extension; opening one to read would block until a
    // writer appears.
    ASSERT_EQ(::mkfifo((dir / "pipe.glb").c_str(), 0600), 0);
    fs::create_symlink(model, dir / "link.glb");
    std::string base = "file://" + dir.string() + "/";
    // The UTF-8 bytes of the model's name, percent-encoded, with %20 for the space.
    const std::string encoded = "%E5%A4%A7%E6%A8%A1%E5%9E%8B%20big.glb";
    struct Case {
        std::string uri;
        bool kept;
    } cases[] = {
        {base + encoded, true},
        {"file://localhost" + dir.string() + "/" + encoded, true},
        {base + "link.glb", true},  // a link to a regular file is that file
        {"file://otherhost" + dir.string() + "/" + encoded, false},
        {"http://example.invalid/a.glb", false},
        {base + "folder", false},
        {base + "pipe.glb", false},
        {base + "missing.glb", false},
        {base + "bad%FF.glb", false},  // not UTF-8
        {"not a uri", false},
    };
    for (const auto& c : cases) {
        auto got = dropped_local_files({c.uri});
        EXPECT_EQ(got.size(), c.kept ? 1u : 0u) << c.uri;
    }
    // The folder is dropped without spoiling its neighbours, and the kept entries stay in the
    // order given.
    auto both = dropped_local_files({base + encoded, base + "folder", base + "link.glb"});
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].name, "大模型 big.glb");
    EXPECT_EQ(both[0].path, model.string());
    EXPECT_EQ(both[0].size, 4u);
    // A link is reported under its own name, not under that of its target.
    EXPECT_EQ(both[1].name, "link.glb");
    EXPECT_EQ(dropped_files_script(both).find("\"path\":\"" + model.string() + "\"") != std::string::npos, true);
    fs::remove_all(dir);
}

// The layouts of bodies with byte lists beside their JSON text, and of the pieces sent ahead.
TEST(GtkRequests, BinaryArgumentLayouts) {
    struct Case {
        const char* type;
        // Each binary item is at:length with an optional :id, and "12:3" prints as "12:3:" because
        // its id is empty. The place must hold a two-character "[]" inside the JSON text: with
        // json=10, a place at 9 would end at 11 and is refused. Type and parameter names ignore
        // case and surrounding spaces.
        const char* want;  // "-": another type; "!": refused; else json|at:length:id,...
    } cases[] = {
        {"application/json", "-"},
        {"application/x-lmv-args; json=20; binary=12:3", "20|12:3:"},
        {"Application/X-LMV-Args ; json = 40 ; binary=12:9000000:ab12,20:2", "40|12:9000000:ab12,20:2:"},
        {"application/x-lmv-args; json=14", "14|"},
        {"application/x-lmv-args; binary=1:2", "!"},            // no JSON length
        {"application/x-lmv-args; json=10; binary=9:1", "!"},    // the "[]" would end past the text
        {"application/x-lmv-args; json=30; binary=12:1,12:1", "!"},  // places overlap
        {"application/x-lmv-args; json=30; binary=12:x", "!"},
        {"application/x-lmv-args; json=30; binary=12:1:a/b", "!"},    // not an id
        {"application/x-lmv-args; json=99999999999", "!"},            // beyond the body limit
        {"application/x-lmv-args; json", "!"},
    };
    for (const auto& c : cases) {
        auto got = binary_args_layout(std::string_view(c.type));
        // The result has two levels: the outer one is empty for another content type, the inner
        // one for the right type with bad parameters. The outer level has to be tested first.
        std::string text = !got ? "-" : !*got ? "!" : std::to_string((*got)->json) + "|";
        if (got && *got) {
            for (size_t i = 0; i < (*got)->parts.size(); ++i) {
                const auto& p = (*got)->parts[i];
                text += (i ? "," : "") + std::to_string(p.at) + ":" + std::to_string(p.length) + ":" + p.id;
            }
        }
        EXPECT_EQ(text, c.want) << c.type;
    }
    // Neither of these types is a raw byte payload, although both bring bytes along; their
    // parameters must be parsed first.
    EXPECT_FALSE(is_bytes_payload(std::string_view("application/x-lmv-args; json=2")));
    EXPECT_FALSE(is_bytes_payload(std::string_view("application/x-lmv-piece; id=a; offset=0; total=1")));

    auto piece = piece_header(std::string_view("application/x-lmv-piece; id=f00d; offset=4194304; total=9000000"));
    ASSERT_TRUE(piece && *piece);
    EXPECT_EQ((*piece)->id, "f00d");
    EXPECT_EQ((*piece)->offset, 4194304u);
    EXPECT_EQ((*piece)->total, 9000000u);
    // Refused here are an offset beyond the total (5 of 4), a missing id, and an id with a space
    // in it.
    for (const char* bad : {"application/x-lmv-piece; id=f00d; offset=5; total=4", "application/x-lmv-piece; offset=0; total=4",
                            "application/x-lmv-piece; id=a b; offset=0; total=4"}) {
        auto p = piece_header(std::string_view(bad));
        // The type is recognised but its parameters are bad, unlike the JSON type below, where the
        // outer level itself is empty.
        EXPECT_TRUE(p && !*p) << bad;
    }
    EXPECT_FALSE(piece_header(std::string_view("application/json")));
}

}  // namespace
