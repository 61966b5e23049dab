/*
 * Answers `plugin:` calls for files, app directories and dialogs. handle_builtin passes such a
 * call to dispatch, which checks the grant for the command and window, parses the body into Args,
 * checks path arguments against the file-system scope and runs the handler found in a table.
 * Handlers return JSON text or an error, and that becomes the call's answer. Opened files live in
 * one Resources registry in the app's state and are named by numeric ids, so fs_open must come
 * before the calls that take a `rid`. Dialog picks widen the scopes that later path checks
 * consult.
 */
#include "shell/builtins.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "context/permissions.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace lmv::shell {
namespace {

using Bytes = std::vector<unsigned char>;

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// ---- arguments ----

struct Args {
    // A view into the call's name, as `obj` is a reference to the parsed body: both must outlive
    // the Args, which dispatch ensures by keeping them until the handler returns.
    std::string_view cmd;  // the command without its group, as error texts name it
    const json& obj;

    std::string invalid(std::string_view key, std::string_view why) const {
        return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) + "`: " + std::string(why);
    }
    // Names the command twice by design of the text: a `read` call without `rid` gives "invalid
    // args `rid` for command `read`: command read missing required key rid".
    std::string missing(std::string_view key) const {
        return invalid(key, "command " + std::string(cmd) + " missing required key " + std::string(key));
    }
    std::string wrong_type(std::string_view key, const json& v, std::string_view want) const {
        return invalid(key, "invalid type: " + std::string(v.type_name()) + ", expected " + std::string(want));
    }
    // An explicit null counts as absent, so {"len": null} takes the fallback or the missing-key
    // error, not the wrong-type one. The pointer refers into the body and lives as long as it
    // does.
    const json* find(std::string_view key) const {
        auto it = obj.find(key);
        return it == obj.end() || it->is_null() ? nullptr : &*it;
    }

    Result<std::string> string(std::string_view key) const {
        const json* v = find(key);
        if (!v) return fail(missing(key));
        if (!v->is_string()) return fail(wrong_type(key, *v, "a string"));
        return v->get<std::string>();
    }
    // With a `fallback` the key is optional, but a value of the wrong type still fails. The parser
    // stores non-negative integers as unsigned, so -1 and 1.0 are both refused.
    Result<uint64_t> u64(std::string_view key, std::optional<uint64_t> fallback = std::nullopt) const {
        const json* v = find(key);
        if (!v) {
            if (fallback) return *fallback;
            return fail(missing(key));
        }
        if (!v->is_number_unsigned()) return fail(wrong_type(key, *v, "a non-negative integer"));
        return v->get<uint64_t>();
    }
    Result<int64_t> i64(std::string_view key) const {
        const json* v = find(key);
        if (!v) return fail(missing(key));
        if (!v->is_number_integer()) return fail(wrong_type(key, *v, "an integer"));
        // is_number_integer also accepts unsigned values, and one above INT64_MAX, such as
        // 9223372036854775808, would turn negative in the conversion below.
        if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))
            return fail(invalid(key, "integer out of range"));
        return v->get<int64_t>();
    }
    // Lenient, unlike the other getters: a value that is not a boolean, such as "true" or 1,
    // counts as absent and gives `fallback`. It reads from `options`, which may be a nested object
    // instead of `obj`.
    bool flag(const json& options, std::string_view key, bool fallback) const {
        auto it = options.find(key);
        return it != options.end() && it->is_boolean() ? it->get<bool>() : fallback;
    }
    // A list of byte values (the page's Uint8Array sent through Array.from).
    Result<Bytes> bytes(std::string_view key) const {
        const json* v = find(key);
        if (!v) return fail(missing(key));
        if (!v->is_array()) return fail(wrong_type(key, *v, "a list of byte values"));
        Bytes out;
        out.reserve(v->size());
        for (const auto& b : *v) {
            // The range is checked before the cast, which would otherwise wrap 256 to 0. One bad
            // element fails the whole list.
            if (!b.is_number_unsigned() || b.get<uint64_t>() > 255)
                return fail(invalid(key, "expected a list of byte values (0 to 255)"));
            out.push_back(static_cast<unsigned char>(b.get<uint64_t>()));
        }
        return out;
    }
};

// Writes the JSON array directly instead of building a node per byte; {1, 255} becomes "[1,255]"
// and no bytes become "[]".
std::string bytes_json(const Bytes& b) {
    std::string out;
    // A byte takes at most three digits and a comma, plus the two brackets, so the string never
    // has to grow.
    out.reserve(b.size() * 4 + 2);
    out.push_back('[');
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) out.push_back(',');
        out += std::to_string(b[i]);
    }
    out.push_back(']');
    return out;
}

// ---- paths and the file-system scope ----

// The canonical form of an absolute path that may not exist yet: the longest existing prefix is
// resolved through its links and the missing rest appended as written. A missing tail holding
// "." or "..", or an entry that exists but cannot be resolved (a dangling link, say), resolves
// to nothing, so nothing outside the scope can be reached by creating through it.
std::optional<fs::path> resolve_lenient(const fs::path& p) {
    if (!p.is_absolute()) return std::nullopt;
    fs::path head = p;
    std::vector<fs::path> tail;
    for (;;) {
        std::error_code ec;
        auto c = fs::canonical(head, ec);
        if (!ec) {
            // The tail was gathered from the end, so it goes back in reverse. With only /data
            // existing, /data/new/a.txt collects a.txt, then new, and is rebuilt as
            // /data/new/a.txt.
            for (auto it = tail.rbegin(); it != tail.rend(); ++it) c /= *it;
            return c;
        }
        // Looks at the entry itself without following it, so a dangling link is seen as existing
        // and refused. Only a name that is truly absent may move to the tail.
        auto st = fs::symlink_status(head, ec);
        if (st.type() != fs::file_type::not_found) return std::nullopt;
        auto name = head.filename();
        // The parent of the root is the root itself, so the walk has to stop here or it would
        // never end.
        if (head == head.root_path()) return std::nullopt;
        // For "/data/new/" the last component is empty and the parent is "/data/new"; dropping the
        // separator keeps an empty name out of the tail.
        if (name.empty()) {  // trailing separator
            head = head.parent_path();
            continue;
        }
        if (name == "." || name == "..") return std::nullopt;
        tail.push_back(name);
        head = head.parent_path();
    }
}

using DirFn = Result<fs::path> (PathResolver::*)() const;
// Holds member pointers, not paths, so a directory is asked for at each match, from the resolver
// of the app at hand.
const std::map<std::string_view, DirFn>& scope_variables() {
    static const std::map<std::string_view, DirFn> m = {
        {"$APPCONFIG", &PathResolver::app_config_dir},   {"$APPDATA", &PathResolver::app_data_dir},
        {"$APPLOCALDATA", &PathResolver::app_local_data_dir}, {"$APPCACHE", &PathResolver::app_cache_dir},
        {"$APPLOG", &PathResolver::app_log_dir},
    };
    return m;
}

std::optional<ScopedPath> match_pattern(const PathResolver& paths, std::string_view pattern, const fs::path& resolved) {
    enum { self, children, tree } kind = self;
    if (pattern.ends_with("/**")) {
        kind = tree;
        pattern.remove_suffix(3);
    } else if (pattern.ends_with("/*")) {
        kind = children;
        pattern.remove_suffix(2);
    }
    auto it = scope_variables().find(pattern);
    if (it == scope_variables().end()) return std::nullopt;
    auto dir = (paths.*(it->second))();
    if (!dir) return std::nullopt;
    // The directory goes through the same resolution as the argument; otherwise a link on the way
    // to it would make equal places compare as different.
    auto base = resolve_lenient(*dir);
    if (!base) return std::nullopt;
    bool match = false;
    switch (kind) {
        case self: match = resolved == *base; break;
        // The second test matters when the base is "/", whose parent is "/" too: without it the
        // root would count as its own child.
        case children: match = resolved.parent_path() == *base && resolved != *base; break;
        case tree: match = util::is_within(resolved, *base); break;
    }
    if (!match) return std::nullopt;
    return scoped_under(*base, resolved);
}

std::optional<ScopedPath> locate_in_fs_scope(App& app, const fs::path& resolved) {
    // The configured patterns are tried first and the first match wins; the app's own scope, which
    // dialog picks add to, is the fallback.
    for (const auto& p : context::fs_scope_patterns())
        if (auto at = match_pattern(app.path(), p, resolved)) return at;
    return app.fs_scope().locate(resolved);
}

// A path argument as the scope allows it: resolved, and where it lies in the scope, so that it
// is opened from there down and never again by name.
struct ScopedArg {
    fs::path path;  // resolved, for messages
    ScopedPath at;
};

// Resolves a path argument and checks it against the scope.
Result<ScopedArg> scoped_path(App& app, const Args& a, std::string_view key) {
    LMV_TRY(auto text, a.string(key));
    auto r = resolve_lenient(fs::path(text));
    std::optional<ScopedPath> at;
    if (r) at = locate_in_fs_scope(app, *r);
    // An unresolvable path and one outside the scope get the same answer, with the text as it was
    // sent, so the error does not tell which of the two it was.
    if (!at) return fail("forbidden path: " + text);
    return ScopedArg{*r, *at};
}

// ---- open files ----

struct OpenFile {
    // Owned: the destructor closes it. The registry shares the object through shared_ptr, so the
    // descriptor closes when the last holder lets go.
    int fd;
    explicit OpenFile(int f) : fd(f) {}
    ~OpenFile() { ::close(fd); }
};

// Maps ids to open files for concurrent calls. The lock covers the map alone; reads and writes on
// a file run outside it, on the shared_ptr that get hands out.
class Resources {
public:
    uint64_t add(std::shared_ptr<OpenFile> f) {
        std::lock_guard lk(mu_);
        auto id = next_++;
        files_[id] = std::move(f);
        return id;
    }
    std::shared_ptr<OpenFile> get(uint64_t id) {
        std::lock_guard lk(mu_);
        auto it = files_.find(id);
        return it == files_.end() ? nullptr : it->second;
    }
    // Removes the id at once, while a call that already holds the file can finish with it. Returns
    // false for an unknown id, so closing the same id twice fails the second time.
    bool close(uint64_t id) {
        // Declared before the lock so that it is destroyed after it; swapping the two lines would
        // run ::close with the mutex held.
        std::shared_ptr<OpenFile> gone;  // closed outside the lock
        std::lock_guard lk(mu_);
        auto it = files_.find(id);
        if (it == files_.end()) return false;
        gone = std::move(it->second);
        files_.erase(it);
        return true;
    }

private:
    std::mutex mu_;
    // Ids start at 1 and only count up, so the id of a closed file is not handed to a later one.
    uint64_t next_ = 1;
    std::map<uint64_t, std::shared_ptr<OpenFile>> files_;
};

Resources& resources(App& app) {
    // Makes the lookup and the creation below one step; without it two first calls at once could
    // each make a registry, and an id from one would be unknown in the other.
    static std::mutex create;
    std::lock_guard lk(create);
    auto r = app.state().get<Resources>();
    if (!r) {
        r = std::make_shared<Resources>();
        app.state().manage(r);
    }
    return *r;  // the registry keeps it alive as long as the app
}

// Returns a shared_ptr that the handler keeps while it works, so a close arriving meanwhile cannot
// free the descriptor number for another file halfway through.
Result<std::shared_ptr<OpenFile>> open_resource(App& app, const Args& a) {
    LMV_TRY(auto rid, a.u64("rid"));
    auto f = resources(app).get(rid);
    if (!f) return fail("resource id " + std::to_string(rid) + " is invalid");
    return f;
}

Status write_all(int fd, const Bytes& data) {
    if (int err = util::write_all_fd(fd, std::span<const uint8_t>(data))) return fail(os_error(err));
    return {};
}

// Reads up to `limit` bytes (all of it when nullopt), growing the buffer only as data arrives.
Result<Bytes> read_up_to(int fd, std::optional<uint64_t> limit) {
    Bytes out;
    constexpr size_t kChunk = 1 << 16;
    for (;;) {
        size_t want = kChunk;
        if (limit) {
            if (out.size() >= *limit) break;
            // With a limit of 100000 the first request is for 65536 bytes and, if that is filled,
            // the next for 34464. Short reads just lead to another round.
            want = std::min<uint64_t>(want, *limit - out.size());
        }
        size_t at = out.size();
        out.resize(at + want);
        auto n = ::read(fd, out.data() + at, want);
        if (n < 0) {
            // Takes back the space added for this round, so a retry after EINTR starts at the same
            // offset and no zero bytes stay in the result.
            out.resize(at);
            if (errno == EINTR) continue;
            return fail(os_error(errno));
        }
        // Keeps only the bytes that arrived. At the end of the file n is 0, which removes the
        // whole addition before the loop ends.
        out.resize(at + size_t(n));
        if (n == 0) break;
    }
    return out;
}

// Whole milliseconds, cut and not rounded: 1 s and 999999 ns gives 1000.
int64_t millis(const struct timespec& t) { return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000; }

// Opens an allowed path with `flags` only when it is a regular file, and never blocks, so that a
// FIFO cannot stall the call worker nor a device such as /dev/zero be read without end; a folder
// counts as "not a regular file" too. No link is followed on the way from the scope's entry
// down, so one swapped in after the check leads nowhere. Gives the descriptor or -1 with `err` set.
int open_regular_only(const ScopedArg& arg, int flags, int& err) {
    int fd = open_scoped(arg.at, flags, err);
    // Opening a folder for writing fails with EISDIR; mapping it gives the caller the same "not a
    // regular file" text as for other kinds of file.
    if (fd < 0 && err == EISDIR) err = util::kNotRegularErr;
    return fd;
}

std::string open_error(const fs::path& path, int err) {
    return "failed to open file at path: " + util::path_text(path) + " with error: " +
           (err == util::kNotRegularErr ? std::string(util::kNotRegularText) : os_error(err));
}

// ---- the built-ins ----

Answer fs_read_file(App& app, const Args& a) {
    LMV_TRY(auto arg, scoped_path(app, a, "path"));
    const auto& path = arg.path;
    int err = 0;
    int fd = open_regular_only(arg, O_RDONLY | O_CLOEXEC, err);
    if (fd < 0) return fail(open_error(path, err));
    // Takes over the descriptor, so each return below closes it.
    OpenFile f(fd);
    auto data = read_up_to(fd, std::nullopt);
    if (!data) return fail("failed to read file at path: " + util::path_text(path) + " with error: " + data.error());
    return bytes_json(*data);
}

Answer fs_write_file(App& app, const Args& a) {
    LMV_TRY(auto arg, scoped_path(app, a, "path"));
    const auto& path = arg.path;
    LMV_TRY(auto data, a.bytes("data"));  // decoded before the file is touched
    int err = 0;
    // O_TRUNC empties an existing file as part of the open, so the scope check and the argument
    // decoding have to come earlier.
    int fd = open_regular_only(arg, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, err);
    if (fd < 0) return fail(open_error(path, err));
    OpenFile f(fd);
    if (auto st = write_all(fd, data); !st)
        return fail("failed to write file at path: " + util::path_text(path) + " with error: " + st.error());
    // Answers are JSON text, so a command without a result says "null".
    return std::string("null");
}

Answer fs_open(App& app, const Args& a) {
    LMV_TRY(auto arg, scoped_path(app, a, "path"));
    // Static so that `opts` can refer to it for the whole call when `options` is absent or not an
    // object; the defaults then open the file for reading.
    static const json kNone = json::object();
    const json* o = a.find("options");
    const json& opts = o && o->is_object() ? *o : kNone;
    bool write = a.flag(opts, "write", false), append = a.flag(opts, "append", false);
    // Reading is the default only when no kind of writing is asked for: {} reads, {"write": true}
    // only writes, and {"read": true, "write": true} does both.
    bool read = a.flag(opts, "read", !(write || append));
    bool truncate = a.flag(opts, "truncate", false), create = a.flag(opts, "create", false);
    bool create_new = a.flag(opts, "createNew", false);
    if (!read && !write && !append) return fail(a.invalid("options", "the file must be opened for reading or writing"));
    // POSIX leaves O_TRUNC together with O_RDONLY undefined, so such a combination is refused
    // before any flags are built.
    if ((truncate || create || create_new) && !(write || append))
        return fail(a.invalid("options", "creating or truncating a file needs write or append access"));
    int flags = O_CLOEXEC;
    flags |= read && (write || append) ? O_RDWR : (write || append) ? O_WRONLY : O_RDONLY;
    if (append) flags |= O_APPEND;
    if (truncate) flags |= O_TRUNC;
    // createNew takes precedence over create: O_EXCL makes the open fail when the name already
    // exists, where create alone would open the existing file.
    if (create_new) flags |= O_CREAT | O_EXCL;
    else if (create) flags |= O_CREAT;
    int err = 0;
    int fd = open_regular_only(arg, flags, err);
    if (fd < 0) return fail(open_error(arg.path, err));
    // From here the registry owns the descriptor, and it stays open until the id is closed or the
    // registry goes away.
    auto rid = resources(app).add(std::make_shared<OpenFile>(fd));
    return std::to_string(rid);
}

// Reads on from the file's current position and gathers until `len` bytes or the end, so fewer
// bytes than asked mean the end was reached, and "[]" means nothing was left.
Answer fs_read(App& app, const Args& a) {
    LMV_TRY(auto f, open_resource(app, a));
    LMV_TRY(auto len, a.u64("len"));
    LMV_TRY(auto data, read_up_to(f->fd, len));
    return bytes_json(data);
}

Answer fs_write(App& app, const Args& a) {
    LMV_TRY(auto f, open_resource(app, a));
    LMV_TRY(auto data, a.bytes("data"));
    LMV_TRY_VOID(write_all(f->fd, data));
    // write_all either writes everything or fails, so the count reported is the full length of the
    // data.
    return std::to_string(data.size());
}

Answer fs_seek(App& app, const Args& a) {
    LMV_TRY(auto f, open_resource(app, a));
    LMV_TRY(auto offset, a.i64("offset"));
    const json* w = a.find("whence");
    if (!w) return fail(a.missing("whence"));
    // -1 stands for an unrecognised value; a wrong string, a number above 2 and another type all
    // leave it and share the error below.
    int whence = -1;
    if (w->is_string()) {
        auto s = w->get<std::string>();
        whence = s == "Start" ? SEEK_SET : s == "Current" ? SEEK_CUR : s == "End" ? SEEK_END : -1;
    } else if (w->is_number_unsigned() && w->get<uint64_t>() <= 2) {
        whence = std::array{SEEK_SET, SEEK_CUR, SEEK_END}[w->get<uint64_t>()];
    }
    if (whence < 0) return fail(a.invalid("whence", "expected 0, 1, 2, \"Start\", \"Current\" or \"End\""));
    // A negative offset is fine with Current or End, so -10 from End lands ten bytes before the
    // end; a result before the start of the file makes lseek fail.
    auto pos = ::lseek(f->fd, off_t(offset), whence);
    if (pos < 0) return fail("failed to seek: " + os_error(errno));
    return std::to_string(pos);
}

Answer fs_fstat(App& app, const Args& a) {
    LMV_TRY(auto f, open_resource(app, a));
    struct stat st;
    if (::fstat(f->fd, &st) != 0) return fail("failed to stat: " + os_error(errno));
    // `readonly` comes from the mode bits alone: 0444 has no write bit for owner, group or others
    // and gives true, 0644 gives false. Times are milliseconds since the Unix epoch.
    json out = {
        {"size", uint64_t(st.st_size)},       {"isFile", S_ISREG(st.st_mode)},
        {"isDirectory", S_ISDIR(st.st_mode)}, {"isSymlink", S_ISLNK(st.st_mode)},
        {"readonly", (st.st_mode & 0222) == 0}, {"mode", uint32_t(st.st_mode)},
        {"mtime", millis(st.st_mtim)},        {"atime", millis(st.st_atim)},
    };
    return util::dump(out);
}

Answer fs_ftruncate(App& app, const Args& a) {
    LMV_TRY(auto f, open_resource(app, a));
    // Without `len` the file is cut to 0 bytes. A longer `len` extends it with zeros, and the read
    // and write position stays where it was in both cases.
    LMV_TRY(auto len, a.u64("len", 0));
    // off_t is signed, so a larger value would reach ftruncate as a negative length.
    if (len > uint64_t(INT64_MAX)) return fail(a.invalid("len", "integer out of range"));
    if (::ftruncate(f->fd, off_t(len)) != 0) return fail("failed to truncate: " + os_error(errno));
    return std::string("null");
}

Answer resources_close(App& app, const Args& a) {
    LMV_TRY(auto rid, a.u64("rid"));
    if (!resources(app).close(rid)) return fail("resource id " + std::to_string(rid) + " is invalid");
    return std::string("null");
}

Answer path_resolve_directory(App& app, const Args& a) {
    LMV_TRY(auto name, a.string("directory"));
    static const std::map<std::string_view, DirFn> dirs = {
        {"AppConfig", &PathResolver::app_config_dir}, {"AppData", &PathResolver::app_data_dir},
        {"AppLocalData", &PathResolver::app_local_data_dir}, {"AppCache", &PathResolver::app_cache_dir},
        {"AppLog", &PathResolver::app_log_dir},       {"Resource", &PathResolver::resource_dir},
    };
    auto it = dirs.find(name);
    if (it == dirs.end()) return fail(a.invalid("directory", "unknown directory " + name));
    LMV_TRY(auto dir, (app.path().*(it->second))());
    // An absent, empty or non-string `path` is ignored, and the bare directory is the answer.
    if (const json* p = a.find("path"); p && p->is_string() && !p->get<std::string>().empty())
        dir /= p->get<std::string>();
    return util::quote(util::path_text(dir));
}

}  // namespace

// What a dialog pick grants: the file (or the directory, and with `recursive` its tree) joins
// both scopes, so the page can read it and show it.
void widen_scopes(App& app, const std::string& picked, bool recursive) {
    // A save dialog may name a file that does not exist yet, which the lenient resolution accepts.
    // A pick that cannot be resolved widens nothing.
    auto r = resolve_lenient(fs::path(picked));
    if (!r) return;
    std::error_code ec;
    bool dir = fs::is_directory(*r, ec);
    for (PathScope* s : {&app.fs_scope(), &app.asset_scope()}) {
        // A missing path is not a directory, so a new file to be saved takes the allow_file
        // branch, as does a folder picked without `recursive`.
        if (dir && recursive)
            s->allow_directory(*r);
        else
            s->allow_file(*r);
    }
    LMV_INFO("app_lib", "[dialog] 已允许访问: {}", util::path_text(*r));
}

namespace {

// Accepts the options either nested under `options` or as the argument object itself; the
// reference points into the call's body.
const json& dialog_options(const Args& a) {
    const json* o = a.find("options");
    return o && o->is_object() ? *o : a.obj;
}

Answer dialog_open(App& app, const Args& a) {
    const json& opts = dialog_options(a);
    LMV_TRY(auto picked, app.dialog_open(opts));
    // Both a cancelled dialog and an empty pick answer null, and the check also guards the front()
    // below.
    if (!picked || picked->empty()) return std::string("null");
    bool recursive = a.flag(opts, "recursive", false);
    // The scopes grow before the answer goes out, so a call the page makes with the picked path
    // finds it already allowed.
    for (const auto& p : *picked) widen_scopes(app, p, recursive);
    if (a.flag(opts, "multiple", false)) return util::dump(json(*picked));
    return util::quote(picked->front());
}

Answer dialog_save(App& app, const Args& a) {
    const json& opts = dialog_options(a);
    LMV_TRY(auto picked, app.dialog_save(opts));
    if (!picked) return std::string("null");
    widen_scopes(app, *picked, false);
    return util::quote(*picked);
}

using Builtin = Answer (*)(App&, const Args&);
// The keys are full command names, group included, and must match the call's name exactly. A new
// built-in needs its entry here as well as a grant, since dispatch checks the grant first.
const std::map<std::string_view, Builtin>& builtins() {
    static const std::map<std::string_view, Builtin> m = {
        {"plugin:fs|read_file", fs_read_file},
        {"plugin:fs|write_file", fs_write_file},
        {"plugin:fs|open", fs_open},
        {"plugin:fs|read", fs_read},
        {"plugin:fs|write", fs_write},
        {"plugin:fs|seek", fs_seek},
        {"plugin:fs|fstat", fs_fstat},
        {"plugin:fs|ftruncate", fs_ftruncate},
        {"plugin:resources|close", resources_close},
        {"plugin:path|resolve_directory", path_resolve_directory},
        {"plugin:dialog|open", dialog_open},
        {"plugin:dialog|save", dialog_save},
    };
    return m;
}

// The path arguments the file-system group's commands carry.
constexpr std::string_view kPathKeys[] = {"path", "fromPath", "toPath", "oldPath", "newPath"};

// Runs the checks from the cheapest outwards: grant, window, body shape, path scope, then the
// handler. A command that is not granted therefore never has its body parsed.
Answer dispatch(App& app, const Call& call) {
    const std::string& name = call.name;
    // A call without a window is checked under the empty label.
    std::string label = call.window ? call.window->label() : std::string();
    if (!context::grants_for(name)) return fail(name + " not allowed. Command not found");
    if (!context::is_granted(name, label)) return fail(name + " not allowed on window " + label);

    auto bar = name.find('|');
    // "plugin:fs|read_file" has its bar at 9, so this gives "read_file". Without a bar npos + 1
    // wraps to 0 and the whole name is kept.
    std::string_view cmd = std::string_view(name).substr(bar + 1);
    if (call.bytes_payload) return fail("invalid args for command `" + std::string(cmd) + "`: expected a JSON object");
    // Byte lists that travelled beside the text are written back in: the built-ins read a
    // document, and their byte arguments are small.
    std::string written = call.binary.empty() ? std::string() : body_with_binary(call);
    std::string_view text = call.binary.empty() ? std::string_view(call.body) : std::string_view(written);
    // An empty body counts as {}, so commands without arguments need not send one.
    auto body = util::parse(text.empty() ? std::string_view("{}") : text);
    if (!body) return fail("invalid args for command `" + std::string(cmd) + "`: " + body.error());
    if (!body->is_object()) return fail("invalid args for command `" + std::string(cmd) + "`: expected a JSON object");
    Args args{cmd, *body};

    // The scope check comes before anything of the command runs.
    if (name.starts_with("plugin:fs|")) {
        // Covers keys that no handler in the table reads, such as oldPath, so a forbidden path is
        // reported before "is not supported". Handlers resolve `path` again to get the ScopedPath
        // they open from.
        for (auto key : kPathKeys)
            if (args.find(key)) LMV_TRY_VOID(scoped_path(app, args, key));
    }
    auto it = builtins().find(name);
    if (it == builtins().end()) return fail(name + " is not supported");
    return it->second(app, args);
}

}  // namespace

// Returns false, with the call untouched, for names outside `plugin:`. True means the call was
// answered here, be it with a result or an error.
bool handle_builtin(App& app, Call& call) {
    if (!call.name.starts_with("plugin:")) return false;
    Answer answer;
    // An exception from a handler becomes an error answer, so the call still gets its response and
    // the exception does not reach the caller.
    try {
        answer = dispatch(app, call);
    } catch (const std::exception& e) {
        LMV_ERROR("app_lib", "[panic] {} (in built-in `{}`)", e.what(), call.name);
        answer = fail("command " + call.name + " panicked: " + e.what());
    }
    if (!answer) LMV_WARN("app_lib", "[builtin] {}: {}", call.name, answer.error());
    call.respond(std::move(answer));
    return true;
}

}  // namespace lmv::shell
