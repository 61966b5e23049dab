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

// Keeps what a diagnostic needs: the end of the output, where the encoder names the error; the
// rest of a chatty encoder's output (banner, progress lines) is drained and dropped.
constexpr size_t kStderrKeep = 64 * 1024;

size_t utf8_step(unsigned char c) { return c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4; }

// Counts characters, not bytes: the text is valid UTF-8 by now.
size_t char_count(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size(); i += utf8_step(static_cast<unsigned char>(s[i]))) ++n;
    return n;
}

// The last `n` characters of `s`.
std::string last_chars(std::string_view s, size_t n) {
    size_t total = char_count(s);
    size_t i = 0;
    for (size_t skip = total > n ? total - n : 0; skip > 0; --skip) i += utf8_step(static_cast<unsigned char>(s[i]));
    return std::string(s.substr(std::min(i, s.size())));
}

// The banner an encoder opens with: "ffmpeg version ..." and the indented lines under it
// (build, configuration, library versions). It names no error.
size_t banner_lines(const std::vector<std::string_view>& lines, const std::vector<std::string_view>& raw) {
    if (lines.empty() || !lines[0].starts_with("ffmpeg version")) return 0;
    size_t i = 1;
    while (i < lines.size() && !raw[i].empty() && (raw[i][0] == ' ' || raw[i][0] == '\t')) ++i;
    return i;
}

}  // namespace

std::string encoder_error_text(std::string_view stderr_bytes) {
    std::string text = util::utf8_lossy(stderr_bytes);
    // Progress lines end in a carriage return; each counts as a line of its own.
    std::vector<std::string_view> raw, lines;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t end = rest.find_first_of("\r\n");
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (util::is_blank(line)) continue;
        raw.push_back(line);
        lines.push_back(util::trim_unicode(line));
    }
    size_t first = banner_lines(lines, raw);
    if (first == lines.size()) first = 0;  // nothing but the banner: it is all there is to show
    std::string all;
    for (size_t i = first; i < lines.size(); ++i) {
        if (!all.empty()) all += '\n';
        all += lines[i];
    }
    if (char_count(all) <= kErrorChars) return all;
    // Too long: the encoder names the error last, so the last whole lines that fit are kept.
    std::string tail;
    size_t used = 0;
    for (size_t i = lines.size(); i-- > first;) {
        size_t n = char_count(lines[i]) + (tail.empty() ? 0 : 1);
        if (used + n > kErrorChars) break;
        tail = std::string(lines[i]) + (tail.empty() ? "" : "\n") + tail;
        used += n;
    }
    if (tail.empty()) tail = last_chars(lines.back(), kErrorChars);
    return "..." + tail;
}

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
                if (i == 1) {
                    o.stderr_text.append(buf, size_t(n));
                    if (o.stderr_text.size() > 2 * kStderrKeep) o.stderr_text.erase(0, o.stderr_text.size() - kStderrKeep);
                }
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
    if (o.stderr_text.size() > kStderrKeep) o.stderr_text.erase(0, o.stderr_text.size() - kStderrKeep);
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
        std::string err = encoder_error_text(run->stderr_text);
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
