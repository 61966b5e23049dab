#include "media/ffmpeg.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>

#include "media/files.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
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

std::vector<std::string> input_arguments(const std::string& ext, const std::string& source) {
    static const std::pair<const char*, const char*> kFormats[] = {
        {"mp4", "mov"}, {"mov", "mov"}, {"m4v", "mov"},        {"3gp", "mov"}, {"webm", "matroska"},
        {"mkv", "matroska"}, {"avi", "avi"}, {"flv", "flv"},
    };
    for (auto& [e, format] : kFormats)
        if (ext == e) return {"-y", "-protocol_whitelist", "file", "-f", format, "-i", "file:" + source};
    return {};
}

namespace {
std::mutex g_claims_mu;
std::set<int64_t> g_claims;
}  // namespace

AssetClaim::AssetClaim(int64_t id) : id_(id) {
    std::lock_guard lk(g_claims_mu);
    held_ = g_claims.insert(id).second;
}

AssetClaim::~AssetClaim() {
    if (!held_) return;
    std::lock_guard lk(g_claims_mu);
    g_claims.erase(id_);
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
    // Reports a failed exec: the child writes its errno here; the pipe closes on a successful exec.
    int exec_pipe[2];
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
        int e = errno;
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
        return fail(errno_text(e));
    }

    std::vector<std::string> argv_s;
    argv_s.push_back(exe.native());
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_s) argv.push_back(s.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the core ended before the line above
        ::setpgid(0, 0);
        int in = ::open("/dev/null", O_RDONLY);
        if (in >= 0) ::dup2(in, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        ::execve(exe.c_str(), argv.data(), environ);
        int e = errno;
        (void)!::write(exec_pipe[1], &e, sizeof e);
        ::_exit(127);
    }
    int fork_err = pid < 0 ? errno : 0;
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::close(exec_pipe[1]);
    int exec_err = 0;
    if (pid > 0) {
        ssize_t n;
        while ((n = ::read(exec_pipe[0], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
        }
        if (n != static_cast<ssize_t>(sizeof exec_err)) exec_err = 0;
    }
    ::close(exec_pipe[0]);
    if (fork_err || exec_err) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        if (pid > 0)
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        return fail(errno_text(fork_err ? fork_err : exec_err));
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

namespace {

constexpr std::string_view kIntentPrefix = "compress-";
constexpr std::string_view kIntentSuffix = ".intent.json";

struct SwapFiles {
    fs::path source, tmp, backup;
};

// The video's stem and lower-case extension as the swap uses them; "video" and "mp4" stand in for
// what is no text.
struct VideoName {
    std::string stem = "video", ext = "mp4";
};

VideoName video_name(const fs::path& source) {
    VideoName n;
    if (auto s = source.stem().native(); !s.empty() && util::is_valid_utf8(s)) n.stem = s;
    if (auto e = source.extension().native(); e.size() > 1 && util::is_valid_utf8(e.substr(1)))
        n.ext = util::ascii_lower(e.substr(1));
    return n;
}

// The files of one swap, all named after the video: its encoded temporary and its backup lie
// beside it. A record is read back through this too, so it can name no other file.
SwapFiles swap_files_for(const fs::path& source) {
    auto [stem, ext] = video_name(source);
    auto dir = source.parent_path();
    return {source, dir / (stem + "_crf25_tmp." + ext), dir / (stem + "_backup_before_crf25." + ext)};
}

// Puts the folder back into the "source video only" state: the source from the backup when the
// source is gone (the only rename that replaces it is atomic, so a present source is whole), the
// temporary and the backup removed.
void settle(const SwapFiles& f) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(f.source, ec)) && fs::is_regular_file(fs::symlink_status(f.backup, ec)))
        fs::rename(f.backup, f.source, ec);
    fs::remove(f.tmp, ec);
    fs::remove(f.backup, ec);
    (void)util::sync_directory(f.source.parent_path());
}

// Makes the backup as a second name of the source (a copy where the file system has no hard
// links): the source itself stays in place until one rename replaces it.
Status make_backup(const fs::path& source, const fs::path& backup) {
    if (::link(source.c_str(), backup.c_str()) == 0) return {};
    if (errno != EPERM && errno != EXDEV && errno != EMLINK && errno != ENOTSUP) return fail(errno_text(errno));
    if (auto e = copy_regular_file(source, backup, Create::exclusive)) {
        std::error_code ig;
        fs::remove(backup, ig);
        return fail(errno_text(e.err));
    }
    return {};
}

// The encoder's output is on disk before it takes the source's name.
int flush_file(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno;
    int r = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return r;
}

}  // namespace

void recover_interrupted_compressions(const fs::path& app_data_dir, db::Connection& c) {
    auto site = util::canonical_or_empty(app_data_dir / "sitepack");
    std::error_code ec;
    for (auto it = fs::directory_iterator(app_data_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        auto name = it->path().filename().string();
        if (!name.starts_with(kIntentPrefix) || !name.ends_with(kIntentSuffix)) continue;
        auto text = util::read_file_capped(it->path());
        auto doc = text ? util::parse(*text) : Result<json>(fail("unreadable"));
        // Only the source is taken from the record: the temporary and the backup are named after
        // it, as the compression named them.
        SwapFiles f;
        bool usable = doc && doc->is_object();
        if (usable) {
            auto v = doc->find("source");
            usable = v != doc->end() && v->is_string();
            if (usable) {
                // Recorded relative to the media tree (a record of an earlier version holds the
                // full path).
                fs::path source(v->get<std::string>());
                if (source.is_relative() && !site.empty()) source = site / source;
                f = swap_files_for(source);
                // Only files of the media tree are ever touched, whatever the record says.
                auto parent = util::canonical_or_empty(source.parent_path());
                usable = !site.empty() && !parent.empty() && within(parent, site) && source.is_absolute() &&
                         source.has_filename();
            }
        }
        if (usable) {
            LMV_WARN(kLog, "[compress_video_asset] 上次压缩被中断, 已恢复: {}", text_of(f.source));
            settle(f);
            // The kill may have come after the swap and before the size update: the row gets the
            // size of whatever video now lies at the source, the compressed one or the original.
            // The row is matched by its stored path too, so a library restored at this start
            // since the kill is left alone.
            auto id = doc->find("id");
            auto stored = doc->find("file_path");
            struct stat st {};
            if (id != doc->end() && id->is_number_integer() && stored != doc->end() && stored->is_string() &&
                ::stat(f.source.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                (void)db::execute(c, "UPDATE asset_library SET file_size = ?1 WHERE id = ?2 AND file_path = ?3",
                                  {db::integer(static_cast<int64_t>(st.st_size)), db::integer(id->get<int64_t>()),
                                   db::text(stored->get<std::string>())});
        }
        fs::remove(it->path(), ec);
        ec.clear();
    }
}

Result<db::VideoCompressionResult> compress_video_asset(shell::App& app, db::DbState& db, int64_t id) {
    auto ffmpeg = resolve_ffmpeg_path(app);
    if (!ffmpeg) return fail("未检测到 ffmpeg.exe，请先确认程序已打包 FFmpeg 资源");
    LMV_TRY(auto data_dir, app.path().app_data_dir());
    AssetClaim claim(id);
    if (!claim) return fail(kAssetBusyText);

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

    const std::string ext = video_name(source).ext;
    auto input = input_arguments(ext, source.native());
    if (input.empty()) return fail("不支持压缩此格式的视频: ." + ext);
    auto dir = source.parent_path();
    SwapFiles files = swap_files_for(source);
    fs::remove(files.tmp, ec);
    fs::remove(files.backup, ec);

    auto old_size = fs::file_size(source, ec);
    if (ec) return fail("读取原视频大小失败: " + ec.message());

    // From here until the folder is settled again a kill leaves a record the next start acts on.
    // It names the files relative to the media tree: the application data directory's own path
    // need not be text (a record holds text only), and the start knows where the tree lies.
    const auto intent = data_dir / (std::string(kIntentPrefix) + std::to_string(id) + std::string(kIntentSuffix));
    json record{{"id", id}, {"file_path", file_path}};
    for (auto [key, file] : {std::pair{"source", &files.source}, {"tmp", &files.tmp}, {"backup", &files.backup}}) {
        auto rel = file->lexically_relative(site).native();
        if (!util::is_valid_utf8(rel)) return fail("无法记录压缩任务: 文件名不是有效的 UTF-8: " + text_of(*file));
        record[key] = rel;
    }
    if (auto st = util::write_file_atomic(intent, util::dump(record)); !st) return fail("无法记录压缩任务: " + st.error());
    struct DropIntent {
        const fs::path& file;
        ~DropIntent() { ::unlink(file.c_str()); }
    } drop_intent{intent};

    std::vector<std::string> args = input;
    for (auto& a : encoder_arguments(ext)) args.push_back(a);
    args.push_back(files.tmp.native());

    LMV_INFO(kLog, "[compress_video_asset] 开始压缩视频资产 id={}, source={}, ffmpeg={}", id, text_of(source),
             text_of(ffmpeg->second));
    auto run = run_process(ffmpeg->second, args);
    if (!run) return fail("启动 ffmpeg 失败: " + run.error());
    if (run->exit_code != 0) {
        fs::remove(files.tmp, ec);
        std::string err = encoder_error_text(run->stderr_text);
        LMV_ERROR(kLog, "[compress_video_asset] ffmpeg 执行失败 id={}: {}", id, err);
        return fail("FFmpeg 压缩失败: " + err);
    }
    util::crash_point("compress:encoded");
    auto new_size = fs::file_size(files.tmp, ec);
    if (ec) return fail("压缩输出文件不存在: " + ec.message());
    if (new_size == 0) {
        fs::remove(files.tmp, ec);
        return fail("压缩结果为空文件，已取消覆盖");
    }
    if (int e = flush_file(files.tmp)) {
        fs::remove(files.tmp, ec);
        return fail("替换原视频失败: " + errno_text(e));
    }
    {
        // The source may have been removed while it was being encoded: its output then goes too,
        // instead of staying behind as a file no row names (or taking the removed file's place).
        std::lock_guard lock(media_file_lock());
        if (!fs::exists(fs::symlink_status(source, ec))) {
            fs::remove(files.tmp, ec);
            return fail("视频文件不存在: " + text_of(source));
        }
        if (auto st = make_backup(source, files.backup); !st) {
            fs::remove(files.tmp, ec);
            return fail("备份原视频失败: " + st.error());
        }
        util::crash_point("compress:backed-up");
        // One rename replaces the source: at every moment the source's name holds a whole video.
        if (::rename(files.tmp.c_str(), source.c_str()) != 0) {
            std::string why = errno_text(errno);
            settle(files);
            return fail("替换原视频失败: " + why);
        }
        (void)util::sync_directory(dir);
    }
    util::crash_point("compress:swapped");
    fs::remove(files.backup, ec);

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
