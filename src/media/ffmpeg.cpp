#include "media/ffmpeg.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "media/files.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

extern char** environ;

namespace lmv::media {
namespace {

constexpr const char* kLog = "app_lib";

// Keeps what a diagnostic needs; the rest of a chatty encoder's output is drained and dropped.
constexpr size_t kStderrKeep = 64 * 1024;

std::string cut_chars(const std::string& s, size_t n) {
    // Counts characters, not bytes: the text is valid UTF-8 by now.
    size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        ++count;
    }
    if (i >= s.size()) return s;
    return s.substr(0, i) + "...";
}

}  // namespace

std::optional<std::pair<std::string, fs::path>> resolve_ffmpeg_path(shell::App& app) {
    std::vector<std::pair<std::string, fs::path>> candidates;
    if (auto r = app.path().resource_dir()) candidates.emplace_back("resource_dir", *r / kFfmpegName);
    if (auto e = app.path().exe_dir(); e && !e->empty()) candidates.emplace_back("exe_dir", *e / kFfmpegName);
    for (auto& c : candidates) {
        std::error_code ec;
        if (fs::exists(c.second, ec)) return c;
    }
    return std::nullopt;
}

db::FfmpegStatus get_ffmpeg_status(shell::App& app) {
    db::FfmpegStatus s;
    if (auto found = resolve_ffmpeg_path(app)) {
        s.exists = true;
        s.path = text_of(found->second);
        s.source = found->first;
        std::error_code ec;
        auto n = fs::file_size(found->second, ec);
        if (!ec) s.size = n;
        return s;
    }
    s.exists = false;
    s.source = "missing";
    auto r = app.path().resource_dir();
    s.path = r ? text_of(*r / kFfmpegName) : std::string("ffmpeg.exe");
    return s;
}

fs::path resolve_asset_file_path(std::string_view file_path, const fs::path& app_data_dir) {
    std::string t = util::replace_all(std::string(util::trim_unicode(file_path)), "\\", "/");
    return host_media_path(t, app_data_dir, app_data_dir);
}

std::vector<std::string> encoder_arguments(const std::string& ext) {
    if (ext == "webm")
        return {"-c:v", "libvpx-vp9", "-crf", "25", "-b:v", "0", "-deadline", "good", "-cpu-used", "4", "-c:a", "libopus"};
    std::vector<std::string> a{"-c:v", "libx264", "-preset", "medium", "-crf", "25", "-pix_fmt", "yuv420p",
                               "-c:a", "aac",     "-b:a",    "128k"};
    if (ext == "mp4" || ext == "mov") {
        a.push_back("-movflags");
        a.push_back("+faststart");
    }
    return a;
}

Result<ProcessOutcome> run_process(const fs::path& exe, const std::vector<std::string>& args) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(errno_text(errno));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return fail(errno_text(e));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);

    std::vector<std::string> argv_s;
    argv_s.push_back(exe.native());
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return fail(errno_text(rc));
    }

    ProcessOutcome o;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[16384];
    while (open_fds > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                if (i == 1 && o.stderr_text.size() < kStderrKeep)
                    o.stderr_text.append(buf, std::min<size_t>(size_t(n), kStderrKeep - o.stderr_text.size()));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            ::close(fds[i].fd);
            fds[i].fd = -1;
            --open_fds;
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

Result<db::VideoCompressionResult> compress_video_asset(shell::App& app, db::DbState& db, int64_t id) {
    auto ffmpeg = resolve_ffmpeg_path(app);
    if (!ffmpeg) return fail("未检测到 ffmpeg.exe，请先确认程序已打包 FFmpeg 资源");
    LMV_TRY(auto data_dir, app.path().app_data_dir());

    std::string asset_type, file_path;
    {
        LMV_TRY(auto g, db.lock());
        auto st = g->prepare("SELECT asset_type, file_path FROM asset_library WHERE id = ?1");
        if (!st) return fail("资产不存在: " + st.error());
        if (auto b = st->bind(1, db::integer(id)); !b) return fail("资产不存在: " + b.error());
        auto row = st->step();
        if (!row) return fail("资产不存在: " + row.error());
        if (!*row) return fail(std::string("资产不存在: ") + db::kNoRows);
        if (st->is_null(0) || st->is_null(1)) return fail("资产不存在: Invalid column type Null");
        asset_type = st->column_text(0);
        file_path = st->column_text(1);
    }
    if (asset_type != "video") return fail("仅支持对视频资产执行压缩");

    fs::path source = resolve_asset_file_path(file_path, data_dir);
    std::error_code ec;
    if (!fs::exists(source, ec)) return fail("视频文件不存在: " + text_of(source));
    // Only files of the media tree are re-encoded and swapped; a stored path that leads
    // elsewhere (through "..", a link or an absolute path) is refused before anything changes.
    auto canon = util::canonical_or_empty(source);
    auto site = util::canonical_or_empty(data_dir / "sitepack");
    if (canon.empty() || site.empty() || !within(canon, site) || canon == site || !fs::is_regular_file(canon, ec))
        return fail("非法文件路径");
    source = canon;

    std::string stem = "video", ext = "mp4";
    if (auto s = source.stem().native(); !s.empty() && util::is_valid_utf8(s)) stem = s;
    if (auto e = source.extension().native(); e.size() > 1 && util::is_valid_utf8(e.substr(1)))
        ext = util::ascii_lower(e.substr(1));
    auto dir = source.parent_path();
    auto tmp = dir / (stem + "_crf25_tmp." + ext);
    auto backup = dir / (stem + "_backup_before_crf25." + ext);
    fs::remove(tmp, ec);
    fs::remove(backup, ec);

    auto old_size = fs::file_size(source, ec);
    if (ec) return fail("读取原视频大小失败: " + ec.message());

    std::vector<std::string> args{"-y", "-i", source.native()};
    for (auto& a : encoder_arguments(ext)) args.push_back(a);
    args.push_back(tmp.native());

    LMV_INFO(kLog, "[compress_video_asset] 开始压缩视频资产 id={}, source={}, ffmpeg={}", id, text_of(source),
             text_of(ffmpeg->second));
    auto run = run_process(ffmpeg->second, args);
    if (!run) return fail("启动 ffmpeg 失败: " + run.error());
    if (run->exit_code != 0) {
        fs::remove(tmp, ec);
        std::string err = cut_chars(std::string(util::trim_unicode(util::utf8_lossy(run->stderr_text))), 600);
        LMV_ERROR(kLog, "[compress_video_asset] ffmpeg 执行失败 id={}: {}", id, err);
        return fail("FFmpeg 压缩失败: " + err);
    }
    auto new_size = fs::file_size(tmp, ec);
    if (ec) return fail("压缩输出文件不存在: " + ec.message());
    if (new_size == 0) {
        fs::remove(tmp, ec);
        return fail("压缩结果为空文件，已取消覆盖");
    }
    fs::rename(source, backup, ec);
    if (ec) return fail("备份原视频失败: " + ec.message());
    fs::rename(tmp, source, ec);
    if (ec) {
        std::string why = ec.message();
        std::error_code ig;
        fs::rename(backup, source, ig);
        fs::remove(tmp, ig);
        return fail("替换原视频失败: " + why);
    }
    fs::remove(backup, ec);

    {
        LMV_TRY(auto g, db.lock());
        auto r = db::execute(*g, "UPDATE asset_library SET file_size = ?1 WHERE id = ?2",
                             {db::integer(static_cast<int64_t>(new_size)), db::integer(id)});
        if (!r) return fail("更新资产大小失败: " + r.error());
    }
    LMV_INFO(kLog, "[compress_video_asset] 视频压缩完成 id={}, old_size={}, new_size={}", id, old_size, new_size);

    db::VideoCompressionResult res;
    res.id = id;
    res.file_path = file_path;
    res.old_size = static_cast<int64_t>(old_size);
    res.new_size = static_cast<int64_t>(new_size);
    res.ffmpeg_path = text_of(ffmpeg->second);
    return res;
}

}  // namespace lmv::media
