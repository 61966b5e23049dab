#include "applog/applog.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace lmv::applog {
namespace fs = std::filesystem;
namespace {

std::mutex g_file_mu;  // app.log appends, trims and clears

std::string sys_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }
// A failed open of a log file: a FIFO or a device at the log's name is "not a regular file".
std::string open_error(int err) {
    return err == util::kNotRegularErr ? std::string(util::kNotRegularText) : sys_error(err);
}

// The last `cap` bytes of a log file (whole lines only), or false when it is missing or is no
// regular file: a FIFO at the log's name must not stall the reader, nor a device feed it without end.
bool read_file(const fs::path& p, std::string& out, uint64_t cap = util::kTextFileCap) {
    auto f = util::open_regular(p);
    if (!f) return false;
    bool cut = f->size() > cap;
    if (cut && ::lseek(f->fd.get(), static_cast<off_t>(f->size() - cap), SEEK_SET) < 0) return false;
    auto text = util::read_fd_capped(f->fd.get(), cap);
    if (!text) return false;
    out = std::move(*text);
    if (cut) out.erase(0, out.find('\n') == std::string::npos ? out.size() : out.find('\n') + 1);
    return true;
}

// Cuts the file to zero length when it exists; a missing file is no failure.
Status truncate_if_exists(const fs::path& p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return {};
    // Never blocks on a FIFO at the log's name, and cuts nothing but a regular file.
    int err = 0;
    util::Fd fd(util::open_regular_fd_with(p, O_WRONLY | O_CLOEXEC | O_NOFOLLOW, err));
    if (!fd) return fail(open_error(err));
    if (::ftruncate(fd.get(), 0) != 0) return fail(sys_error(errno));
    return {};
}

void trim(int fd, const fs::path& p) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) <= kTrimAbove) return;
    std::string text;
    if (!read_file(p, text)) return;
    auto lines = split_lines(text);
    size_t from = lines.size() > kKeepLines ? lines.size() - kKeepLines : 0;
    std::string out;
    out.reserve(text.size() - (from ? static_cast<size_t>(lines[from].data() - text.data()) : 0) + kKeepLines);
    for (size_t i = from; i < lines.size(); ++i) {
        out.append(lines[i]);
        out.push_back('\n');
    }
    // Rewritten whole or not at all, so a failed rewrite keeps the old log.
    (void)util::write_file_atomic(p, out);
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.push_back(text.substr(start));
            break;
        }
        size_t end = nl;
        if (end > start && text[end - 1] == '\r') --end;
        out.push_back(text.substr(start, end - start));
        start = nl + 1;
    }
    return out;
}

Result<IncomingLogEntry> incoming_entry_from_json(const json& j) {
    IncomingLogEntry e;
    if (j.is_array()) {
        if (j.size() != 3)
            return fail(fmt::format("invalid length {}, expected struct IncomingLogEntry with 3 elements", j.size()));
        if (!j[0].is_string()) return fail("invalid type for field `level`, expected a string");
        if (!j[1].is_string()) return fail("invalid type for field `message`, expected a string");
        if (!j[2].is_null() && !j[2].is_string()) return fail("invalid type for field `source`, expected a string");
        e.level = j[0].get<std::string>();
        e.message = j[1].get<std::string>();
        if (j[2].is_string()) e.source = j[2].get<std::string>();
        return e;
    }
    if (!j.is_object()) return fail("invalid type, expected struct IncomingLogEntry");
    auto lv = j.find("level");
    auto msg = j.find("message");
    if (lv == j.end()) return fail("missing field `level`");
    if (!lv->is_string()) return fail("invalid type for field `level`, expected a string");
    if (msg == j.end()) return fail("missing field `message`");
    if (!msg->is_string()) return fail("invalid type for field `message`, expected a string");
    e.level = lv->get<std::string>();
    e.message = msg->get<std::string>();
    if (auto s = j.find("source"); s != j.end() && !s->is_null()) {
        if (!s->is_string()) return fail("invalid type for field `source`, expected a string");
        e.source = s->get<std::string>();
    }
    return e;
}

Result<std::vector<IncomingLogEntry>> incoming_entries_from_json(const json& j) {
    if (!j.is_array()) return fail("invalid type, expected a sequence");
    std::vector<IncomingLogEntry> out;
    out.reserve(j.size());
    for (const auto& item : j) {
        LMV_TRY(auto e, incoming_entry_from_json(item));
        out.push_back(std::move(e));
    }
    return out;
}

Result<std::vector<IncomingLogEntry>> incoming_entries_from_text(std::string_view text) {
    // A field given twice in one entry makes it invalid; the document reader would silently
    // keep the last, so the keys of each entry object are watched while it is read.
    bool top_is_array = false;
    long element = -1;
    std::set<std::string> keys;
    std::optional<std::pair<long, std::string>> dup;
    auto watch = [&](int depth, json::parse_event_t ev, json& parsed) {
        using E = json::parse_event_t;
        if (depth == 0 && ev == E::array_start) top_is_array = true;
        if (!top_is_array) return true;
        if (depth == 1 && (ev == E::object_start || ev == E::array_start || ev == E::value)) {
            ++element;
            keys.clear();
        }
        if (depth == 2 && ev == E::key && !dup) {
            auto k = parsed.get<std::string>();
            if ((k == "level" || k == "message" || k == "source") && !keys.insert(k).second) dup.emplace(element, k);
        }
        return true;
    };
    if (!util::json_depth_ok(text)) return fail(util::kJsonTooDeepText);
    json doc;
    try {
        doc = json::parse(text.begin(), text.end(), watch);
    } catch (const json::exception& e) {
        return fail(e.what());
    }
    if (!doc.is_array()) return incoming_entries_from_json(doc);
    std::vector<IncomingLogEntry> out;
    out.reserve(doc.size());
    for (size_t i = 0; i < doc.size(); ++i) {
        if (dup && static_cast<long>(i) == dup->first) return fail(fmt::format("duplicate field `{}`", dup->second));
        LMV_TRY(auto e, incoming_entry_from_json(doc[i]));
        out.push_back(std::move(e));
    }
    return out;
}

ordered_json to_json(const LogEntry& e) {
    ordered_json j;
    j["timestamp"] = e.timestamp;
    j["level"] = e.level;
    j["message"] = e.message;
    j["source"] = e.source ? ordered_json(*e.source) : ordered_json(nullptr);
    return j;
}

Status append_log_entries(shell::App& app, const std::vector<IncomingLogEntry>& entries) {
    if (entries.empty()) return {};
    LMV_TRY(auto dir, app.path().app_data_dir());
    auto path = dir / "app.log";
    std::lock_guard lk(g_file_mu);
    int err = 0;
    struct stat st {};
    util::Fd owned(util::open_regular_fd_with(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, err, &st));
    if (!owned) return fail(open_error(err));
    const int fd = owned.get();
    // The batch goes out as one piece: every entry or, when the write fails part way (a full
    // disk), none, cut back off the file so no half line is left for the next entry to join.
    std::string text;
    char last = '\n';
    if (st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text = "\n";
    for (const auto& e : entries) {
        json line;  // keys in byte order: level, message, source, timestamp
        // Stored as received, but for secrets no log may hold (the media origin's token in a URL).
        line["level"] = log::redacted(e.level);
        line["message"] = log::redacted(e.message);
        line["source"] = e.source ? json(log::redacted(*e.source)) : json(nullptr);
        line["timestamp"] = util::local_timestamp_ms();
        text += util::dump(line);
        text += '\n';
    }
    Status result;
    if (int err = util::write_all_fd(fd, std::string_view(text)); err != 0) {
        (void)::ftruncate(fd, st.st_size);
        result = fail(sys_error(err));
    }
    if (result) trim(fd, path);
    return result;
}

std::optional<LogEntry> parse_native_line(std::string_view raw) {
    auto line = util::trim_unicode(raw);
    if (line.empty()) return std::nullopt;
    std::string_view first, second, rest;
    size_t a = line.find(' ');
    first = line.substr(0, a);
    if (a != std::string_view::npos) {
        size_t b = line.find(' ', a + 1);
        second = line.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
        if (b != std::string_view::npos) rest = line.substr(b + 1);
    }
    second = util::trim_unicode(second);
    rest = util::trim_unicode(rest);
    if (first.size() < 10) return std::nullopt;
    std::string word = util::ascii_upper(second);
    while (!word.empty() && word.back() == ':') word.pop_back();
    std::string level;
    if (word == "ERR" || word == "ERROR") level = "ERROR";
    else if (word == "WARN" || word == "WARNING") level = "WARN";
    else if (word == "INFO") level = "INFO";
    else if (word == "DEBUG" || word == "TRACE") level = "DEBUG";
    else return std::nullopt;
    std::string ts;
    for (char c : first) {
        if (c == 'Z') continue;
        ts += c == 'T' ? ' ' : c;
    }
    // Cut to 23 characters, not bytes.
    size_t chars = 0, cut = ts.size();
    for (size_t i = 0; i < ts.size(); ++i) {
        if ((static_cast<unsigned char>(ts[i]) & 0xC0) != 0x80) {
            if (chars == 23) { cut = i; break; }
            ++chars;
        }
    }
    ts.resize(cut);
    LogEntry e;
    e.timestamp = std::move(ts);
    e.level = std::move(level);
    if (auto sep = rest.find(": "); sep != std::string_view::npos) {
        e.source = std::string(kNativeTag) + std::string(rest.substr(0, sep));
        e.message = std::string(rest.substr(sep + 2));
    } else {
        e.source = std::string(kNativeTag) + kNativeDefaultSource;
        e.message = std::string(rest);
    }
    return e;
}

Result<std::vector<LogEntry>> read_log_entries(shell::App& app, uint64_t max_count) {
    LMV_TRY(auto dir, app.path().app_data_dir());
    std::vector<LogEntry> entries;
    std::string text;
    bool have;
    {
        std::lock_guard lk(g_file_mu);
        have = read_file(dir / "app.log", text);
    }
    if (have) {
        for (auto raw : split_lines(text)) {
            if (util::is_blank(raw)) continue;
            auto line = util::utf8_lossy(raw);
            if (!util::json_depth_ok(line)) continue;
            auto v = json::parse(line, nullptr, false);
            if (v.is_discarded()) continue;
            LogEntry e;
            e.level = "INFO";
            if (v.is_object()) {
                if (auto it = v.find("timestamp"); it != v.end() && it->is_string()) e.timestamp = *it;
                if (auto it = v.find("level"); it != v.end() && it->is_string()) e.level = *it;
                if (auto it = v.find("message"); it != v.end() && it->is_string()) e.message = *it;
                if (auto it = v.find("source"); it != v.end() && it->is_string())
                    e.source = "fe:" + it->get<std::string>();
            }
            entries.push_back(std::move(e));
        }
    }
    if (auto logdir = app.path().app_log_dir()) {
        // The file before the last rotation too, so that a rotation never leaves the screen with
        // only the few records written since.
        auto file = *logdir / log::kNativeLogFile;
        for (const auto& p : {log::rotated_log_file(file, 1), file}) {
            std::string native;
            if (!read_file(p, native)) continue;
            for (auto raw : split_lines(native)) {
                if (auto e = parse_native_line(util::utf8_lossy(raw))) entries.push_back(std::move(*e));
            }
        }
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const LogEntry& a, const LogEntry& b) { return a.timestamp < b.timestamp; });
    if (entries.size() > max_count) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(max_count));
    return entries;
}

Status clear_logs(shell::App& app) {
    LMV_TRY(auto dir, app.path().app_data_dir());
    {
        std::lock_guard lk(g_file_mu);
        LMV_TRY_VOID(truncate_if_exists(dir / "app.log"));
    }
    auto logdir = app.path().app_log_dir();
    if (!logdir) return {};
    auto file = *logdir / log::kNativeLogFile;
    LMV_TRY_VOID(truncate_if_exists(file));
    // What rotation kept of it goes too: cleared means nothing of it is left to read.
    for (int n = 1; n <= log::kRotatedLogsKept; ++n) {
        auto old = log::rotated_log_file(file, n);
        if (::unlink(old.c_str()) != 0 && errno != ENOENT) return fail(sys_error(errno));
    }
    return {};
}

}  // namespace lmv::applog
