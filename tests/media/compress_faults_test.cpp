// Video compression under faults: kill -9 at every step of the swap and of the core itself, a
// deletion racing the compression, and sources that are not the videos they are named as.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "db/schema.hpp"
#include "db/state.hpp"
#include "fixture.hpp"
#include "images.hpp"
#include "media/assets.hpp"
#include "media/ffmpeg.hpp"
#include "media/project_files.hpp"
#include "support/faults.hpp"

using namespace lmv::test;
using nlohmann::json;

namespace {

// A fake encoder: "ok" writes its output at once; "gate" first writes its PID and then waits for
// a line on the FIFO FAKE_FFMPEG_GATE (a shell built-in wait: no child process of its own).
const char* kFake = R"(#!/bin/sh
for out; do :; done
if [ "$FAKE_FFMPEG_MODE" = gate ]; then
  echo $$ > "$FAKE_FFMPEG_PID.tmp"; mv "$FAKE_FFMPEG_PID.tmp" "$FAKE_FFMPEG_PID"
  read line < "$FAKE_FFMPEG_GATE"
fi
printf 'compressed' > "$out"
)";

struct Fake {
    fs::path res = fresh_dir("res");
    fs::path pid_file = res / "pid", gate = res / "gate";
    Fake() {
        write_file(res / "ffmpeg", std::string(kFake));
        fs::permissions(res / "ffmpeg", fs::perms::owner_all);
        make_fifo(gate);
    }
    std::map<std::string, std::string> env(const std::string& mode, std::string crash_at = {}) const {
        std::map<std::string, std::string> e{{"LMV_RESOURCE_DIR", res.string()},
                                             {"FAKE_FFMPEG_MODE", mode},
                                             {"FAKE_FFMPEG_PID", pid_file.string()},
                                             {"FAKE_FFMPEG_GATE", gate.string()}};
        if (!crash_at.empty()) e["LMV_TEST_CRASH_AT"] = crash_at;
        return e;
    }
    // Waits until the encoder runs; its PID.
    pid_t started() const {
        for (int i = 0; i < 1000 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(pid_file);
        pid_t pid = -1;
        in >> pid;
        return pid;
    }
    void open_gate() const {
        int fd = ::open(gate.c_str(), O_WRONLY);
        (void)!::write(fd, "\n", 1);
        ::close(fd);
    }
};

// A process that is gone, or a zombie nobody reaps: either way it runs no more.
bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

int64_t add_video(MediaEnv& env, const std::string& name, const std::string& content) {
    fs::create_directories(env.sitepack / ".assets");
    write_file(env.sitepack / ".assets" / name, content);
    env.sql("INSERT INTO asset_library (asset_type, name, original_name, file_path, file_size) VALUES ('video', 'v', '" +
            name + "', '/sitepack/.assets/" + name + "', " + std::to_string(content.size()) + ")");
    auto c = lmv::db::Connection::open(env.data / "lmv.db");
    auto st = c->prepare("SELECT max(id) FROM asset_library");
    (void)st->step();
    return st->column_int(0);
}

std::string id_arg(int64_t id) { return "{\"id\":" + std::to_string(id) + "}"; }

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string content(const fs::path& p) {
    auto b = read_file(p);
    return {b.begin(), b.end()};
}

}  // namespace

// kill -9 at each step: the next start finds the video whole under its own name (the old or the
// new one), the row giving that video's size, and neither the temporary, the backup nor the
// intent record remains; also where the application data directory's path is not UTF-8, which no
// record written as text can name as it is.
TEST(CompressFaults, KilledAtAnyStepLeavesTheVideoWhole) {
    Fake fake;
    struct Case {
        const char* point;
        const char* after;
    } cases[] = {
        {"compress:encoded", "original video"},
        {"compress:backed-up", "original video"},
        {"compress:swapped", "compressed"},
    };
    for (bool plain_home : {true, false})
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.point) + (plain_home ? "" : ", data directory not UTF-8"));
        MediaEnv env(fake.env("ok", c.point), plain_home ? fs::path() : fresh_dir("home") / "data\xff\xfe");
        auto id = add_video(env, "v.mp4", "original video");
        EXPECT_FALSE(env.call("compress_video_asset", id_arg(id)).ok);
        env.restart(fake.env("ok"));
        ASSERT_TRUE(env.call("get_hdri_list").ok);  // setup has run
        EXPECT_EQ(content(env.sitepack / ".assets" / "v.mp4"), c.after);
        EXPECT_EQ(names_in(env.sitepack / ".assets"), std::vector<std::string>{"v.mp4"});
        for (auto& n : names_in(env.data)) EXPECT_EQ(n.find("intent"), std::string::npos) << n;
        auto listed = env.ok("list_assets", "{}");
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0]["file_size"], std::string(c.after).size());
        // And the asset compresses normally afterwards.
        EXPECT_EQ(env.ok("compress_video_asset", id_arg(id))["new_size"], 10);
    }
}

// A record the start finds names the files of one swap only: whatever else it says, the start
// touches no file but the video's own temporary and backup, so a record planted or damaged in the
// data directory cannot remove or rename the exhibits' files.
TEST(CompressFaults, ARecordNamesNoFileButItsVideosOwn) {
    struct Case {
        const char* name;
        const char* source;
    } cases[] = {{"the source there", ".assets/v.mp4"}, {"the source gone", "lion/gone.glb"}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        MediaEnv env;
        auto id = add_video(env, "v.mp4", "original video");
        fs::create_directories(env.sitepack / "lion");
        write_file(env.sitepack / "lion" / "a.glb", std::string("model"));
        write_file(env.sitepack / "lion" / "b.mp4", std::string("video"));
        write_file(env.data / ("compress-" + std::to_string(id) + ".intent.json"),
                   json{{"id", id}, {"file_path", "/sitepack/.assets/v.mp4"}, {"source", c.source},
                        {"tmp", "lion/a.glb"}, {"backup", "lion/b.mp4"}}
                       .dump());
        env.restart();
        ASSERT_TRUE(env.call("get_hdri_list").ok);  // setup has run
        EXPECT_EQ(names_in(env.sitepack / "lion"), (std::vector<std::string>{"a.glb", "b.mp4"}));
        EXPECT_EQ(content(env.sitepack / "lion" / "a.glb"), "model");
        EXPECT_EQ(content(env.sitepack / ".assets" / "v.mp4"), "original video");
        for (auto& n : names_in(env.data)) EXPECT_EQ(n.find("intent"), std::string::npos) << n;
    }
}

// The encoder does not outlive a core that is killed, and the next start finds the source as it was.
TEST(CompressFaults, TheEncoderDiesWithTheCore) {
    Fake fake;
    MediaEnv env(fake.env("gate"));
    auto id = add_video(env, "v.mp4", "original video");
    ASSERT_TRUE(env.inv->send("compress_video_asset " + id_arg(id)));
    pid_t encoder = fake.started();
    ASSERT_GT(encoder, 0);
    env.inv->kill9();
    bool gone = false;
    for (int i = 0; i < 500 && !(gone = process_gone(encoder)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone) << "encoder " << encoder << " still runs";
    if (!gone) ::kill(encoder, SIGKILL);
    env.restart(fake.env("ok"));
    ASSERT_TRUE(env.call("get_hdri_list").ok);
    EXPECT_EQ(content(env.sitepack / ".assets" / "v.mp4"), "original video");
    EXPECT_EQ(names_in(env.sitepack / ".assets"), std::vector<std::string>{"v.mp4"});
}

namespace {
class FakeApp final : public lmv::shell::App {
public:
    lmv::shell::Window* get_window(std::string_view) override { return nullptr; }
    void exit(int) override {}
};
}  // namespace

// A library driven from this process, with a compression of the video asset v.mp4 running in a
// worker thread and its encoder waiting at the gate.
struct RunningCompression {
    Fake fake;
    MediaEnv env{fake.env("gate")};
    int64_t id = add_video(env, "v.mp4", "original video");
    FakeApp app;
    std::optional<lmv::db::DbState> db;
    lmv::Result<lmv::db::VideoCompressionResult> compressed = lmv::unexpected(std::string("not run"));
    std::thread worker;

    RunningCompression() {
        auto home = env.inv->data_home();
        env.inv->finish();  // this process works on the library directly now
        ::setenv("XDG_DATA_HOME", home.c_str(), 1);
        for (auto& [k, v] : fake.env("gate")) ::setenv(k.c_str(), v.c_str(), 1);
        auto conn = lmv::db::init_db(env.data / "lmv.db");
        EXPECT_TRUE(conn) << conn.error();
        db.emplace(std::move(*conn));
        worker = std::thread([this] { compressed = lmv::media::compress_video_asset(app, *db, id); });
        EXPECT_GT(fake.started(), 0);
    }
    void let_it_finish() {
        fake.open_gate();
        worker.join();
    }
};

// A deletion of an asset under compression is refused until the compression is done (it would
// otherwise leave the encoded file behind, with no row); afterwards it removes everything.
TEST(CompressFaults, DeletionWaitsForTheCompressionOfItsAsset) {
    RunningCompression run;
    auto refused = lmv::media::delete_asset(run.app, *run.db, run.id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), lmv::media::kAssetBusyText);
    EXPECT_TRUE(fs::exists(run.env.sitepack / ".assets" / "v.mp4"));
    run.let_it_finish();
    ASSERT_TRUE(run.compressed) << run.compressed.error();
    EXPECT_EQ(content(run.env.sitepack / ".assets" / "v.mp4"), "compressed");
    EXPECT_TRUE(lmv::media::delete_asset(run.app, *run.db, run.id));
    EXPECT_EQ(names_in(run.env.sitepack / ".assets"), std::vector<std::string>{});
}

// The file of an asset under compression removed through remove_project_file meanwhile: the
// encoder's output goes with it instead of staying behind as a file no row names (which every
// later export would pack), and the removed video does not come back.
TEST(CompressFaults, RemovingTheFileDuringTheCompressionLeavesNothing) {
    RunningCompression run;
    ASSERT_TRUE(lmv::media::delete_project_file(run.app, "/sitepack/.assets/v.mp4"));
    run.let_it_finish();
    ASSERT_FALSE(run.compressed);
    EXPECT_EQ(run.compressed.error(), "视频文件不存在: " + (run.env.sitepack / ".assets" / "v.mp4").string());
    EXPECT_EQ(names_in(run.env.sitepack / ".assets"), std::vector<std::string>{});
}

// Files that carry a video's name but are playlists: the input is read as the container its
// extension names, through the local file protocol only, so the encoder neither reads the file
// the playlist names nor waits on a FIFO; the compression fails and the asset keeps its bytes.
TEST(CompressFaults, APlaylistNamedAsAVideoReadsNothingElse) {
    if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no ffmpeg on this machine";
    auto res = fresh_dir("realres");
    fs::create_symlink("/usr/bin/ffmpeg", res / "ffmpeg");
    MediaEnv env({{"LMV_RESOURCE_DIR", res.string()}});
    auto clip = env.outside / "elsewhere.mp4";
    auto cmd = "/usr/bin/ffmpeg -v error -y -f lavfi -i testsrc=duration=1:size=64x48:rate=5 -c:v libx264 " +
               clip.string() + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    make_fifo(env.outside / "pipe.ts");
    struct Case {
        const char* name;
        fs::path named;
    } cases[] = {
        {"a clip outside the media tree", clip},
        {"a FIFO", env.outside / "pipe.ts"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\nfile://" +
                               c.named.string() + "\n#EXT-X-ENDLIST\n";
        auto id = add_video(env, std::string("list-") + std::to_string(&c - cases) + ".mp4", playlist);
        auto e = env.err("compress_video_asset", id_arg(id));
        EXPECT_EQ(e.rfind("FFmpeg 压缩失败: ", 0), 0u) << e;
        EXPECT_EQ(content(env.sitepack / ".assets" / (std::string("list-") + std::to_string(&c - cases) + ".mp4")),
                  playlist);
    }
}
