// ffmpeg lookup and video compression through lmv-invoke: a fake encoder script for the failure
// paths and the argument lists, the real ffmpeg for one end-to-end success.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "fixture.hpp"
#include "images.hpp"

using namespace lmv::test;
using nlohmann::json;

namespace {

// The fake records its arguments and then behaves as FAKE_FFMPEG_MODE says.
const char* kFake = R"(#!/bin/sh
printf '%s\n' "$@" > "$FAKE_FFMPEG_ARGS"
for out; do :; done
case "$FAKE_FFMPEG_MODE" in
  fail) printf 'ffmpeg version 5.1 Copyright (c) 2000-2026 the FFmpeg developers\n  built with gcc 12\n  configuration: --enable-gpl\n' >&2
        i=0; while [ $i -lt 2000 ]; do printf 'frame=%5d fps= 25 q=28.0 size=    1024kB time=00:00:01.00 bitrate= 800.0kbits/s speed=1x  \r' $i >&2; i=$((i+1)); done
        i=0; while [ $i -lt 30 ]; do printf 'line %03d of the encoder error\n' $i >&2; i=$((i+1)); done; exit 3;;
  banner) printf 'ffmpeg version 5.1 Copyright (c) 2000-2026 the FFmpeg developers\n  built with gcc 12\n  libavutil 57. 28.100\n' >&2
        printf '[mov @ 0x1] moov atom not found\nv.mp4: Invalid data found when processing input\n' >&2; exit 1;;
  short) printf '  bad input  \n' >&2; : > "$out"; exit 1;;
  nooutput) exit 0;;
  empty) : > "$out"; exit 0;;
  *) printf 'compressed' > "$out"; exit 0;;
esac
)";

// Stands in for the resource directory: the constructor installs the script, env() builds the
// variables that point a MediaEnv at it, and recorded() reads back what the last run was given.
// One Fake can serve several environments, as FailuresKeepTheSourceVideo does with a new mode each
// time.
struct Fake {
    fs::path res = fresh_dir("res");
    // Must stay declared after res, because members are initialised in declaration order and this
    // path is built from res.
    fs::path args = res / "args.txt";
    Fake() {
        write_file(res / "ffmpeg", std::string(kFake));
        // The script can only be started with its execute bit set; RefusedAssets shows the error
        // that a file without it gives.
        fs::permissions(res / "ffmpeg", fs::perms::owner_all);
    }
    std::map<std::string, std::string> env(const std::string& mode) const {
        return {{"LMV_RESOURCE_DIR", res.string()}, {"FAKE_FFMPEG_MODE", mode}, {"FAKE_FFMPEG_ARGS", args.string()}};
    }
    // The script writes one argument per line and truncates the file on each run, so this returns
    // the latest run only, without the program name. If no encoder has run the file is absent and
    // the result is empty.
    std::vector<std::string> recorded() const {
        std::ifstream in(args);
        std::vector<std::string> v;
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
};

// Reads the database through a connection of its own and takes the highest id, so call it straight
// after the insert whose row is wanted.
int64_t last_asset_id(MediaEnv& env) {
    auto c = lmv::db::Connection::open(env.data / "lmv.db");
    auto st = c->prepare("SELECT max(id) FROM asset_library");
    (void)st->step();
    return st->column_int(0);
}

// A video asset row whose file lies at sitepack/.assets/<name>.
int64_t add_video(MediaEnv& env, const std::string& name, const std::string& content = "original video",
                  const std::string& type = "video") {
    fs::create_directories(env.sitepack / ".assets");
    write_file(env.sitepack / ".assets" / name, content);
    // The strings are pasted into the statement as they are, so name and type must hold no single
    // quote. file_size is the true byte count, 14 for the default content.
    env.sql("INSERT INTO asset_library (asset_type, name, original_name, file_path, file_size) VALUES ('" + type +
            "', 'v', '" + name + "', '/sitepack/.assets/" + name + "', " + std::to_string(content.size()) + ")");
    return last_asset_id(env);
}

std::string id_arg(int64_t id) { return "{\"id\":" + std::to_string(id) + "}"; }

}  // namespace

TEST(Ffmpeg, StatusPrefersTheResourceDirectory) {
    Fake fake;
    MediaEnv env(fake.env("ok"));
    auto s = env.ok("get_ffmpeg_status");
    EXPECT_EQ(s, json({{"exists", true}, {"path", (fake.res / "ffmpeg").string()}, {"size", fs::file_size(fake.res / "ffmpeg")},
                       {"source", "resource_dir"}}));

    // With no ffmpeg in the resource directory the status still gives the path where it was looked
    // for, with a null size.
    auto empty = fresh_dir("nores");
    MediaEnv none({{"LMV_RESOURCE_DIR", empty.string()}});
    EXPECT_EQ(none.ok("get_ffmpeg_status"),
              json({{"exists", false}, {"path", (empty / "ffmpeg").string()}, {"size", nullptr}, {"source", "missing"}}));
    // Missing before anything else is looked at, even for an id that does not exist.
    EXPECT_EQ(none.err("compress_video_asset", id_arg(42)), "未检测到 ffmpeg.exe，请先确认程序已打包 FFmpeg 资源");
}

TEST(Ffmpeg, ArgumentListsByExtension) {
    Fake fake;
    MediaEnv env(fake.env("ok"));
    // Shared by the four cases that are not WebM; only the input format and the faststart flag
    // differ between them.
    const std::vector<std::string> h264{"-c:v", "libx264", "-preset", "medium", "-crf", "25", "-pix_fmt", "yuv420p",
                                        "-c:a", "aac",     "-b:a",    "128k"};
    // The temporary and backup names keep the stem's case but lower the extension, so Clip.MOV
    // gives Clip_crf25_tmp.mov. A name without an extension is treated as MP4.
    struct Case {
        std::string file, tmp, backup;
        bool vp9, faststart;
        std::string format;  // the container the input is read as
    } cases[] = {
        {"Clip.MOV", "Clip_crf25_tmp.mov", "Clip_backup_before_crf25.mov", false, true, "mov"},
        {"x.webm", "x_crf25_tmp.webm", "x_backup_before_crf25.webm", true, false, "matroska"},
        {"x.mkv", "x_crf25_tmp.mkv", "x_backup_before_crf25.mkv", false, false, "matroska"},
        {"y.mp4", "y_crf25_tmp.mp4", "y_backup_before_crf25.mp4", false, true, "mov"},
        {"noext", "noext_crf25_tmp.mp4", "noext_backup_before_crf25.mp4", false, true, "mov"},
    };
    // All cases share one environment, so the compressed files pile up in .assets and are counted
    // after the loop. x.webm and x.mkv share a stem, and only the extension keeps their temporary
    // files apart.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto src = env.sitepack / ".assets" / c.file;
        auto id = add_video(env, c.file);
        // Leftovers of an earlier failed run are cleared before the encoder starts: a backup left
        // in place would make the backup step of every later compression fail.
        write_file(env.sitepack / ".assets" / c.tmp, std::string("stale"));
        write_file(env.sitepack / ".assets" / c.backup, std::string("stale"));
        auto r = env.ok("compress_video_asset", id_arg(id));
        // Order matters to ffmpeg: options placed before -i apply to the input, so the protocol
        // list and the container format must come ahead of it.
        std::vector<std::string> want{"-y", "-protocol_whitelist", "file", "-f", c.format, "-i", "file:" + src.string()};
        if (c.vp9)
            want.insert(want.end(), {"-c:v", "libvpx-vp9", "-crf", "25", "-b:v", "0", "-deadline", "good", "-cpu-used",
                                     "4", "-c:a", "libopus"});
        else
            want.insert(want.end(), h264.begin(), h264.end());
        if (c.faststart) want.insert(want.end(), {"-movflags", "+faststart"});
        // The output path has to be last: ffmpeg applies the preceding options to it, and the fake
        // script takes its last argument as the file to write.
        want.push_back((env.sitepack / ".assets" / c.tmp).string());
        EXPECT_EQ(fake.recorded(), want);
        // The fake writes "compressed", which is 10 bytes, against 14 for the original. The same
        // 10 read from the source path below shows that the swap took place.
        EXPECT_EQ(r["new_size"], 10);
        EXPECT_EQ(r["file_path"], "/sitepack/.assets/" + c.file);
        EXPECT_EQ(read_file(src).size(), 10u);
        EXPECT_FALSE(fs::exists(env.sitepack / ".assets" / c.tmp));
        EXPECT_FALSE(fs::exists(env.sitepack / ".assets" / c.backup));
    }
    size_t n = 0;
    for (auto& e : fs::directory_iterator(env.sitepack / ".assets")) {
        (void)e;
        ++n;
    }
    EXPECT_EQ(n, 5u);  // no temporary or backup file remains
}

TEST(Ffmpeg, FailuresKeepTheSourceVideo) {
    Fake fake;
    const std::string original = "original video";
    // Runs one failing compression in a fresh environment and returns the error text. It also
    // checks that the source has kept its 14 bytes and is the only file in .assets, which matters
    // for the modes that create an output file before they end.
    auto error_text = [&](const std::string& mode, std::string file = "v.mp4") {
        MediaEnv env(fake.env(mode));
        auto id = add_video(env, file, original);
        auto e = env.err("compress_video_asset", id_arg(id));
        EXPECT_EQ(read_file(env.sitepack / ".assets" / file).size(), original.size()) << mode;
        for (auto& f : fs::directory_iterator(env.sitepack / ".assets"))
            EXPECT_EQ(f.path().filename(), file) << "left behind: " << f.path();
        return e;
    };
    // A long output (banner, 150 KB of progress lines, the error) keeps the last lines that fit
    // in 600 characters: the ones that say what went wrong.
    auto long_err = error_text("fail");
    EXPECT_TRUE(long_err.starts_with("FFmpeg 压缩失败: ...line 010 of the encoder error\nline 011")) << long_err;
    EXPECT_TRUE(long_err.ends_with("\nline 029 of the encoder error")) << long_err;
    EXPECT_LE(long_err.size(), std::string("FFmpeg 压缩失败: ...").size() + 600);
    // The version, build and library lines at the top are dropped, so a short output starts with
    // the actual error.
    EXPECT_EQ(error_text("banner"), "FFmpeg 压缩失败: [mov @ 0x1] moov atom not found\nv.mp4: Invalid data found when processing input");
    // This mode also leaves an empty output file, yet the encoder's own message is reported: a
    // failing exit status takes precedence over the check for an empty result. The blanks around
    // the message are trimmed.
    EXPECT_EQ(error_text("short"), "FFmpeg 压缩失败: bad input");
    // Only the start is compared, because the message goes on after the colon.
    EXPECT_EQ(error_text("nooutput").rfind("压缩输出文件不存在: ", 0), 0u);
    EXPECT_EQ(error_text("empty"), "压缩结果为空文件，已取消覆盖");
}

TEST(Ffmpeg, RefusedAssets) {
    Fake fake;
    MediaEnv env(fake.env("ok"));
    auto image = add_video(env, "a.png", "png", "image");
    EXPECT_EQ(env.err("compress_video_asset", id_arg(image)), "仅支持对视频资产执行压缩");
    EXPECT_EQ(env.err("compress_video_asset", id_arg(999)), "资产不存在: Query returned no rows");

    // Stored paths that lead out of the media tree are never re-encoded or swapped.
    write_file(env.outside / "outside.mp4", std::string("keep me"));
    // The link itself lies inside the media tree and only its target is outside, so a check of the
    // path's text alone would let it through.
    fs::create_symlink(env.outside / "outside.mp4", env.sitepack / ".assets" / "link.mp4");
    // Three ways out of the tree: an absolute path, a path climbing with "..", and a symbolic
    // link. In the second, sitepack/../.. leads from the data directory to its parent, which is
    // why the rest is made relative to that parent.
    for (std::string path : {(env.outside / "outside.mp4").string(), std::string("/sitepack/../../") +
                                 fs::relative(env.outside / "outside.mp4", env.data.parent_path()).string(),
                             std::string("/sitepack/.assets/link.mp4")}) {
        SCOPED_TRACE(path);
        env.sql("INSERT INTO asset_library (asset_type, name, original_name, file_path) VALUES ('video', 'x', 'x', '" +
                path + "')");
        EXPECT_EQ(env.err("compress_video_asset", id_arg(last_asset_id(env))), "非法文件路径");
    }
    EXPECT_EQ(read_file(env.outside / "outside.mp4").size(), 7u);
    // The fake writes this file on every run, so its absence proves that none of the refusals
    // above got as far as starting the encoder. The check must stay ahead of any case that does
    // start it.
    EXPECT_FALSE(fs::exists(fake.args));

    auto missing = add_video(env, "gone.mp4");
    // The row stays while its file goes, so the lookup in the database succeeds and the missing
    // file is what gets reported.
    fs::remove(env.sitepack / ".assets" / "gone.mp4");
    EXPECT_EQ(env.err("compress_video_asset", id_arg(missing)),
              "视频文件不存在: " + (env.sitepack / ".assets" / "gone.mp4").string());

    // An executable that cannot be started.
    auto res = fresh_dir("badres");
    write_file(res / "ffmpeg", std::string("not a program"));
    // The file exists, so it passes the check for a missing ffmpeg, but without an execute bit the
    // system refuses to start it.
    fs::permissions(res / "ffmpeg", fs::perms::owner_read | fs::perms::owner_write);
    MediaEnv bad({{"LMV_RESOURCE_DIR", res.string()}});
    auto id = add_video(bad, "v.mp4");
    EXPECT_EQ(bad.err("compress_video_asset", id_arg(id)), "启动 ffmpeg 失败: Permission denied");
}

TEST(Ffmpeg, RealEncoderCompressesAClip) {
    auto res = fresh_dir("realres");
    std::error_code ec;
    fs::create_symlink("/usr/bin/ffmpeg", res / "ffmpeg", ec);
    if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg on this machine";
    auto clip = fresh_dir("clip") / "clip.mp4";
    // The clip is encoded as MPEG-4 Part 2, not H.264, so finding H.264 at the end proves that the
    // video was really encoded again.
    auto cmd = "/usr/bin/ffmpeg -v error -y -f lavfi -i testsrc=duration=1:size=320x240:rate=25 -f lavfi -i "
               "sine=duration=1 -c:v mpeg4 -q:v 2 -c:a aac -shortest '" + clip.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    MediaEnv env({{"LMV_RESOURCE_DIR", res.string()}});
    auto asset = env.ok("upload_asset_from_path", "{\"sourcePath\":" + q(clip.string()) + "}");
    ASSERT_EQ(asset["asset_type"], "video");
    auto r = env.ok("compress_video_asset", id_arg(asset["id"]));
    // The leading slash is cut off because joining an absolute path to env.data would discard
    // env.data and yield the absolute path alone.
    auto stored = env.data / std::string(asset["file_path"]).substr(1);
    EXPECT_EQ(r["id"], asset["id"]);
    EXPECT_EQ(r["file_path"], asset["file_path"]);
    EXPECT_EQ(r["old_size"], fs::file_size(clip));
    EXPECT_EQ(r["new_size"], fs::file_size(stored));
    EXPECT_EQ(r["ffmpeg_path"], (res / "ffmpeg").string());
    // The row must carry the new size too, not just the reply to the call.
    EXPECT_EQ(env.ok("list_assets")[0]["file_size"], r["new_size"]);
    size_t files = 0;
    for (auto& e : fs::directory_iterator(stored.parent_path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1u);
    // The result is H.264 in MP4.
    auto probe = "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 '" + stored.string() + "'";
    FILE* p = popen(probe.c_str(), "r");
    char buf[64] = {};
    if (p && fgets(buf, sizeof buf, p)) {
        // fgets keeps the line break that ends ffprobe's output, so the expected text includes it.
        EXPECT_EQ(std::string(buf), "h264\n");
    }
    if (p) pclose(p);
}
