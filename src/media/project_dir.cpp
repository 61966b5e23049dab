#include "media/project_dir.hpp"

#include <cmath>
#include <functional>
#include <unordered_set>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "db/records.hpp"
#include "db/settings.hpp"
#include "db/sqlite.hpp"
#include "media/files.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace lmv::media {
namespace {

constexpr const char* kLog = "app_lib";

struct Env {
    fs::path data_dir;
    db::Connection conn;
};

// The project-directory commands use a connection of their own for the length of the call.
Result<Env> open_env(shell::App& app) {
    LMV_TRY(auto data_dir, app.path().app_data_dir());
    LMV_TRY(auto conn, db::Connection::open(data_dir / "lmv.db"));
    return Env{std::move(data_dir), std::move(conn)};
}

Status store_project_dir(db::Connection& c, const std::string& value) {
    auto r = db::execute(c, "INSERT OR REPLACE INTO settings (key, value) VALUES ('project_dir', ?1)", {db::text(value)});
    if (!r) return fail(r.error());
    return {};
}

// One entry of a walk, as the folder listing gives it.
struct WalkEntry {
    const fs::path& path;
    bool is_dir;   // a folder (a link to one is a link)
    bool is_link;  // a symbolic link, never followed
};

// The walk of `dir`: every entry below it, each folder before its content, links not followed. The
// kind of each entry comes from the listing, so no entry is looked at on its own. A folder that
// cannot be entered or listed (no permission, a path longer than a path may be) ends the walk with
// a text that names that folder, so the operator knows what stands in the way.
Status walk_tree(const fs::path& dir, const std::function<Status(const WalkEntry&)>& visit) {
    auto failed = [](const fs::path& at, const std::error_code& ec) {
        return fail(fmt::format("无法读取目录 {}: {}", text_of(at), ec.message()));
    };
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, ec), end;
    if (ec) return failed(dir, ec);
    while (it != end) {
        const bool link = it->is_symlink(ec);
        const bool folder = !ec && !link && it->is_directory(ec);
        if (ec) return failed(it->path().parent_path(), ec);
        LMV_TRY_VOID(visit({it->path(), folder, link}));
        // What the next step reads: this folder's listing when it is one, else its parent's.
        fs::path reading = folder ? it->path() : it->path().parent_path();
        it.increment(ec);
        if (ec) return failed(reading, ec);
    }
    return {};
}

// Whether two paths name one folder, whatever paths reach it.
bool same_folder(const fs::path& a, const fs::path& b) {
    auto x = util::folder_id(a);
    return x && x == util::folder_id(b);
}

// Either lies in the other, by path or by the folders themselves.
bool nested_either_way(const fs::path& a, const fs::path& b) {
    return within(a, b) || within(b, a) || util::within_on_disk(a, b) || util::within_on_disk(b, a);
}

// Why a directory must not be removed: it would take the media tree or the application's own
// data with it, or the whole disk or home directory, or the new tree the library now names
// (reached by another path). Nothing when it may go. The text is shown to the operator, who asked
// for the removal and has to learn that the files are still there.
std::optional<std::string> removal_refusal(const fs::path& old_canon, const fs::path& data_canon,
                                           const fs::path& site_canon, const fs::path& new_dir) {
    if (util::is_root_or_home(old_canon)) return "根目录和主目录受保护，文件已保留在原处";
    if (nested_either_way(old_canon, data_canon) || nested_either_way(old_canon, site_canon))
        return "应用数据目录和其中的默认项目目录受保护，文件已保留在原处";
    if (util::within_on_disk(new_dir, old_canon)) return "新目录位于旧目录中，文件已保留在原处";
    return std::nullopt;
}

// Makes `dir` (with its missing parents) when it lies inside the new directory `new_c` with
// every link on the way resolved: a link planted in the new directory would otherwise lead
// the copies somewhere else. True when `dir` is then a folder inside it. Folders already
// made and checked in this copy are remembered, so a folder of many files is checked once.
class FolderMaker {
public:
    explicit FolderMaker(fs::path new_c) : new_c_(std::move(new_c)) {}
    bool make(const fs::path& dir) {
        if (made_.count(dir.native())) return true;
        if (!within(weak_canonical(dir), new_c_)) return false;
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return false;
        if (!fs::is_directory(fs::symlink_status(dir, ec)) || !within(weak_canonical(dir), new_c_)) return false;
        made_.insert(dir.native());
        return true;
    }

private:
    fs::path new_c_;
    std::unordered_set<std::string> made_;
};

// Copies a regular file into the batch: under a temporary name in the target's folder, named as
// the target only when the whole batch is on disk. A full disk leaves no cut-short copy, and
// whatever sat at the target (a FIFO, a link) is replaced, never opened or followed. A source that
// changes while it is copied (its length or its modification time) is refused: the copy could mix
// two versions, and the old tree, which holds a whole one, is about to go.
Status copy_into(util::AtomicBatch& batch, const fs::path& src, const fs::path& target, struct stat& copied_st) {
    LMV_TRY(auto in, util::open_regular(src, {.follow_links = false}));
    copied_st = in.st;
    const mode_t mode = in.st.st_mode & 07777;
    LMV_TRY(auto out, batch.create(target, mode));
    if (auto e = copy_fd(in.fd.get(), out.fd())) return fail(util::os_error_text(e.err));
    struct stat after {}, copied {};
    if (::fstat(in.fd.get(), &after) != 0 || ::fstat(out.fd(), &copied) != 0 || after.st_size != in.st.st_size ||
        copied.st_size != in.st.st_size || after.st_mtim.tv_sec != in.st.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != in.st.st_mtim.tv_nsec)
        return fail(kSourceChangedText);
    (void)::fchmod(out.fd(), mode);
    return batch.add(std::move(out));
}

// Whether a relative link text, read in a folder `depth` levels below the top of the tree, stays
// inside the tree all the way (it never climbs above the top): it then means the same in a copy of
// the tree wherever that lies.
bool stays_inside(const fs::path& text, size_t depth) {
    for (const auto& c : text) {
        if (c == "..") {
            if (depth == 0) return false;
            --depth;
        } else if (!c.empty() && c != ".") {
            ++depth;
        }
    }
    return true;
}

// Re-creates the link `src` at `target` (under a temporary name, renamed with the batch). Relative
// links that stay inside the tree come over unchanged; a link that leads to a place inside the old
// tree any other way (a full path, a relative one that climbs out and back) leads to the same
// place inside the new tree; a relative link that leads out of the tree names its target by full
// path, since the same text would lead elsewhere from the new tree's depth.
Status recreate_link(util::AtomicBatch& batch, const fs::path& src, const fs::path& rel, const fs::path& target,
                     const fs::path& old_c, const fs::path& new_dir) {
    std::error_code ec;
    auto to = fs::read_symlink(src, ec);
    if (ec) return fail(util::os_error_text(ec.value()));
    fs::path text = to;
    size_t depth = 0;
    for (const auto& c : rel.parent_path())
        if (!c.empty()) ++depth;
    if (to.is_absolute() || !stays_inside(to, depth)) {
        auto lands = link_lands(to.is_absolute() ? to : src.parent_path() / to);
        if (within(lands, old_c))
            text = new_dir / lands.lexically_relative(old_c);
        else if (!to.is_absolute())
            text = lands;
    }
    auto tmp = util::temp_path_for(target);
    if (::symlink(text.c_str(), tmp.c_str()) != 0) return fail(util::os_error_text(errno));
    return batch.adopt(std::move(tmp), target);
}

// An entry of the old tree as it was carried over: the folders, and each file or link as it was
// when it was copied. The path is kept as its bytes: a path value also holds each of its
// components, several times the room, and a tree may hold a hundred thousand files.
struct Carried {
    std::string path;
    bool is_dir = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {};
};

bool unchanged_since_copied(const Carried& c, const struct stat& now) {
    return now.st_dev == c.dev && now.st_ino == c.ino && now.st_size == c.size && now.st_mtim.tv_sec == c.mtime.tv_sec &&
           now.st_mtim.tv_nsec == c.mtime.tv_nsec;
}

// Removes from the old tree what came over, and nothing else: a file that arrived or changed after
// the walk (another program saving into the tree meanwhile) has no copy, so it stays, and with it
// the folders that hold it. Links are removed as links. `carried` holds the folders in walk order
// before the files, so going through it backwards empties each folder before it is removed. The
// text of what stays, if anything does.
std::optional<std::string> remove_carried(const std::vector<Carried>& carried, const fs::path& root) {
    std::optional<std::string> kept;
    auto keep = [&](std::string why) {
        if (!kept) kept = std::move(why);
    };
    for (auto it = carried.rbegin(); it != carried.rend(); ++it) {
        if (it->is_dir) {
            if (::rmdir(it->path.c_str()) != 0 && errno != ENOENT)
                keep(errno == ENOTEMPTY || errno == EEXIST ? "迁移期间旧目录中新增或改动的文件未被复制"
                                                           : util::os_error_text(errno));
            continue;
        }
        struct stat now {};
        if (::lstat(it->path.c_str(), &now) != 0) {
            if (errno != ENOENT) keep(util::os_error_text(errno));
            continue;
        }
        if (!unchanged_since_copied(*it, now)) {
            keep("迁移期间旧目录中新增或改动的文件未被复制");
            continue;
        }
        if (::unlink(it->path.c_str()) != 0 && errno != ENOENT) keep(util::os_error_text(errno));
    }
    if (::rmdir(root.c_str()) != 0 && errno != ENOENT)
        keep(errno == ENOTEMPTY || errno == EEXIST ? "迁移期间旧目录中新增或改动的文件未被复制"
                                                   : util::os_error_text(errno));
    return kept;
}

// The setting and every exhibit's media paths change in one transaction: all of them or none,
// and a row that cannot be written fails the whole step.
Status switch_and_rewrite(db::Connection& c, const std::string& dir_to_save, std::string_view old_text,
                          std::string_view new_text) {
    LMV_TRY_VOID(c.exec("BEGIN IMMEDIATE"));
    auto steps = [&]() -> Status {
        LMV_TRY_VOID(store_project_dir(c, dir_to_save));
        auto st = c.prepare(db::kExhibitMediaPathsSql);
        if (!st) return {};  // a library without exhibits has no paths to rewrite
        std::vector<db::ExhibitMediaPathRow> rows;
        for (;;) {
            LMV_TRY(bool more, st->step());
            if (!more) break;
            LMV_TRY(auto row, db::exhibit_media_paths_from_row(*st));
            rows.push_back(std::move(row));
        }
        st = {};
        auto rw = [&](const std::optional<std::string>& p) -> db::Value {
            if (!p) return db::Value::null();
            return db::text(rewrite_media_path(*p, old_text, new_text));
        };
        for (const auto& row : rows) {
            auto u = db::execute(c,
                                 "UPDATE exhibits SET preview_path = ?1, model_path = ?2, video_path = ?3, audio_path = ?4 "
                                 "WHERE id = ?5",
                                 {rw(row.preview_path), rw(row.model_path), rw(row.video_path), rw(row.audio_path),
                                  db::integer(row.id)});
            if (!u) return fail(u.error());
            util::crash_point("migrate:row");
        }
        return {};
    };
    Status done = steps();
    if (done) done = c.exec("COMMIT");
    if (!done) (void)c.exec("ROLLBACK");
    return done;
}

}  // namespace

std::string invalid_dir_text(std::string_view dir) { return "无效的目录路径: " + util::utf8_lossy(dir); }

ordered_json to_json(const MigrationResult& r) {
    ordered_json j;
    j["old_dir"] = r.old_dir;
    j["new_dir"] = r.new_dir;
    j["total_files"] = r.total_files;
    j["copied_files"] = r.copied_files;
    j["failed_files"] = r.failed_files;
    j["old_dir_deleted"] = r.old_dir_deleted;
    j["dir_to_save"] = r.dir_to_save;
    j["old_dir_kept_reason"] = r.old_dir_kept_reason ? ordered_json(*r.old_dir_kept_reason) : ordered_json(nullptr);
    return j;
}

ordered_json to_json(const MigrationPreview& p) {
    ordered_json j;
    j["old_dir"] = p.old_dir;
    j["new_dir"] = p.new_dir;
    j["file_count"] = p.file_count;
    j["dir_count"] = p.dir_count;
    j["total_size_bytes"] = p.total_size_bytes;
    j["total_size_mb"] = p.total_size_mb;
    j["target_exists"] = p.target_exists;
    j["target_has_content"] = p.target_has_content;
    j["can_migrate"] = p.can_migrate;
    return j;
}

Result<std::string> get_project_directory(shell::App& app) {
    LMV_TRY(auto env, open_env(app));
    return util::slash_text(db::get_project_dir_setting(env.conn, env.data_dir));
}

Status set_project_directory(shell::App& app, const std::string& dir) {
    LMV_TRY(auto env, open_env(app));
    if (!is_plain_absolute_path(dir)) return fail(invalid_dir_text(dir));
    std::error_code ec;
    fs::path p{dir};
    auto st = fs::symlink_status(p, ec);
    if (ec || !fs::exists(st)) {
        ec.clear();
        fs::create_directories(p, ec);
        if (ec) return fail("创建目录失败: " + ec.message());
    }
    return store_project_dir(env.conn, dir);
}

std::string rewrite_media_path(std::string_view path, std::string_view old_dir, std::string_view new_dir) {
    // A trailing separator on the directory does not change where the boundary is.
    while (old_dir.size() > 1 && old_dir.back() == '/') old_dir.remove_suffix(1);
    while (new_dir.size() > 1 && new_dir.back() == '/') new_dir.remove_suffix(1);
    if (old_dir.empty() || !path.starts_with(old_dir)) return std::string(path);
    std::string_view rest = path.substr(old_dir.size());
    bool boundary = rest.empty() || rest.front() == '/' || old_dir.back() == '/';
    if (!boundary) return std::string(path);
    std::string out(new_dir);
    if (!rest.empty() && rest.front() != '/' && (out.empty() || out.back() != '/')) out += '/';
    if (!rest.empty() && rest.front() == '/' && !out.empty() && out.back() == '/') rest.remove_prefix(1);
    out += rest;
    return out;
}

Result<MigrationResult> migrate_project_directory(shell::App& app, const std::string& new_dir_text, bool delete_old) {
    LMV_TRY(auto env, open_env(app));
    fs::path old_dir = db::get_project_dir_setting(env.conn, env.data_dir);
    if (!is_plain_absolute_path(new_dir_text)) return fail(invalid_dir_text(new_dir_text));
    fs::path new_dir{new_dir_text};

    // Every containment test is made on canonical paths, so "..", "." and links cannot get a
    // directory past them.
    auto old_c = weak_canonical(old_dir);
    auto new_c = weak_canonical(new_dir);
    auto data_c = weak_canonical(env.data_dir);
    auto site_c = weak_canonical(env.data_dir / "sitepack");
    // And by the folders themselves: another path to the same folder (a bind mount, the drive
    // mounted twice) passes every comparison of paths, and the old tree's removal would then take
    // the copy with it.
    if (old_c == new_c || same_folder(old_dir, new_dir)) return fail("新目录与当前目录相同");
    if (within(new_c, old_c) || util::within_on_disk(new_dir, old_dir)) return fail("不能迁移到当前目录的子目录");
    if (within(old_c, new_c) || util::within_on_disk(old_dir, new_dir)) return fail("不能迁移到当前目录的上级目录");
    if (within(data_c, new_c) || util::within_on_disk(env.data_dir, new_dir))
        return fail("不能迁移到应用数据目录或其上级目录");

    std::error_code ec;
    if (!fs::exists(new_dir, ec)) {
        ec.clear();
        fs::create_directories(new_dir, ec);
        if (ec) return fail("创建新目录失败: " + ec.message());
    }
    new_c = weak_canonical(new_dir);
    const auto intent = env.data_dir / kMigrationIntentName;
    if (auto st = util::write_file_atomic(intent, util::dump(json{{"new_dir", new_dir.string()}})); !st)
        return fail("无法记录迁移: " + st.error());
    struct DropIntent {
        const fs::path& file;
        ~DropIntent() { ::unlink(file.c_str()); }
    } drop_intent{intent};
    // Copies an earlier attempt left unfinished when it was killed.
    util::remove_temp_leftovers(new_dir, /*recursive=*/true);

    MigrationResult r;
    r.old_dir = text_of(old_dir);
    r.new_dir = text_of(new_dir);
    bool old_exists = fs::is_directory(old_dir, ec);
    const std::string old_text = text_of(old_dir);

    // Files and links alike are what the tree holds: a tree of links only is not empty. Every
    // copy goes into one batch that lands whole after the walk, flushed to disk together.
    util::AtomicBatch batch;
    std::vector<Carried> carried;
    FolderMaker folders(new_c);
    if (old_exists) {
        // The folders are taken from this walk, files or none: the ones a removal may take away.
        LMV_TRY_VOID(walk_tree(old_dir, [&](const WalkEntry& e) -> Status {
            if (!e.is_dir) ++r.total_files;
            else carried.push_back({e.path.native(), true});
            return {};
        }));
    }
    if (old_exists && r.total_files != 0) {
        carried.reserve(carried.size() + static_cast<size_t>(r.total_files));
        LMV_TRY_VOID(walk_tree(old_dir, [&](const WalkEntry& e) -> Status {
            const auto& src = e.path;
            auto rel = src.lexically_relative(old_dir);
            if (rel.empty()) return fail("计算相对路径失败");
            auto target = new_dir / rel;
            if (e.is_dir) {
                // Only the folder's parent is made here; the folder itself appears when a file is
                // copied into it, so a folder that holds no file is not carried over.
                if (target.has_parent_path()) (void)folders.make(target.parent_path());
                return {};
            }
            auto not_copied = [&](const std::string& why) {
                LMV_WARN(kLog, "复制失败 {}: {}", text_of(src), why);
                r.failed_files.push_back(text_of(src));
                return Status{};
            };
            if (!folders.make(target.parent_path())) return not_copied("目标文件夹不在新目录中或无法创建");
            // No rename puts a file in a folder's place: found now, before anything lands, rather
            // than after the batch has replaced other files of the new directory.
            std::error_code ec;
            if (fs::is_directory(fs::symlink_status(target, ec)))
                return not_copied("目标位置已有同名文件夹: " + text_of(target));
            // Exhibits may use a link: it comes over as a link, or the old tree stays.
            struct stat was {};
            Status st;
            if (!e.is_link) {
                st = copy_into(batch, src, target, was);
            } else if (::lstat(src.c_str(), &was) != 0) {
                st = fail(util::os_error_text(errno));
            } else {
                st = recreate_link(batch, src, rel, target, old_c, new_dir);
            }
            if (!st) return not_copied(st.error());
            carried.push_back({src.native(), false, was.st_dev, was.st_ino, was.st_size, was.st_mtim});
            return {};
        }));
    }

    // With a file missing in the new tree the library stays where it is, complete: no exhibit may
    // end up pointing at a file that is not there. Nothing of the batch lands then.
    if (!r.failed_files.empty())
        return fail(fmt::format("迁移未完成: {} 个文件未能复制, 项目目录未更改 (如 {})", r.failed_files.size(),
                                r.failed_files.front()));
    if (auto st = batch.commit("migrate:file"); !st)
        return fail(fmt::format("迁移未完成: 复制的文件无法写入磁盘, 项目目录未更改 ({})", st.error()));
    r.copied_files = static_cast<int64_t>(batch.size());
    util::crash_point("migrate:copied");

    // Inside the application data directory the setting is kept relative to it, so the tree
    // can be restored elsewhere.
    r.dir_to_save = within(new_c, data_c) ? text_of(new_c.lexically_relative(data_c)) : new_dir_text;
    LMV_TRY_VOID(switch_and_rewrite(env.conn, r.dir_to_save, old_text, new_dir_text));
    util::crash_point("migrate:committed");

    // Only now, with the library naming the new tree, may the old one go.
    if (delete_old && !old_exists) {
        r.old_dir_kept_reason = "旧目录不存在";
    } else if (delete_old) {
        auto old_now = util::canonical_or_empty(old_dir);
        auto refusal = old_now.empty() ? std::optional<std::string>("无法确定旧目录的位置，文件已保留在原处")
                                       : removal_refusal(old_now, data_c, site_c, new_dir);
        if (refusal) {
            LMV_WARN(kLog, "删除旧目录失败: 受保护的目录不会被删除: {}", text_of(old_now.empty() ? old_dir : old_now));
            r.old_dir_kept_reason = std::move(refusal);
        } else if (auto stays = remove_carried(carried, old_now)) {
            LMV_WARN(kLog, "删除旧目录失败: {}", *stays);
            r.old_dir_kept_reason = "删除旧目录失败: " + *stays + "，未删除的文件仍在原处";
        } else {
            r.old_dir_deleted = true;
        }
    }
    return r;
}

void recover_interrupted_migration(const fs::path& app_data_dir) {
    const auto intent = app_data_dir / kMigrationIntentName;
    auto text = util::read_file_capped(intent);
    if (!text) return;  // no migration was under way
    auto doc = util::parse(*text);
    if (doc && doc->is_object() && (*doc)["new_dir"].is_string()) {
        fs::path dir{(*doc)["new_dir"].get<std::string>()};
        if (dir.is_absolute()) {
            size_t n = util::remove_temp_leftovers(dir, /*recursive=*/true);
            LMV_INFO(kLog, "中断的项目目录迁移: 已清理 {} 个临时文件: {}", n, text_of(dir));
        }
    }
    ::unlink(intent.c_str());
}

Result<MigrationPreview> get_migration_preview(shell::App& app, const std::string& new_dir_text) {
    LMV_TRY(auto env, open_env(app));
    fs::path old_dir = db::get_project_dir_setting(env.conn, env.data_dir);
    if (!is_plain_absolute_path(new_dir_text)) return fail(invalid_dir_text(new_dir_text));
    fs::path new_dir{new_dir_text};
    if (weak_canonical(old_dir) == weak_canonical(new_dir) || same_folder(old_dir, new_dir))
        return fail("新目录与当前目录相同");

    MigrationPreview p;
    p.old_dir = text_of(old_dir);
    p.new_dir = text_of(new_dir);
    std::error_code ec;
    bool old_exists = fs::is_directory(old_dir, ec);
    if (old_exists) {
        p.dir_count = 1;
        LMV_TRY_VOID(walk_tree(old_dir, [&](const WalkEntry& e) -> Status {
            if (e.is_dir) {
                ++p.dir_count;
                return {};
            }
            // A link is carried over as a link: it counts as something to migrate, but its
            // target's size is not what the copy moves.
            ++p.file_count;
            struct stat sb {};
            if (!e.is_link && ::lstat(e.path.c_str(), &sb) == 0) p.total_size_bytes += static_cast<uint64_t>(sb.st_size);
            return {};
        }));
    }
    p.total_size_mb = std::round(double(p.total_size_bytes) / 1024.0 / 1024.0 * 100.0) / 100.0;
    p.target_exists = fs::exists(new_dir, ec);
    if (p.target_exists) {
        // Content is what the copy could land on: any entry inside, a link included. An empty
        // folder has none; something that is no folder at all is in the way as a whole.
        if (!fs::is_directory(new_dir, ec)) {
            p.target_has_content = true;
        } else {
            // A folder that cannot be listed may hold anything.
            fs::directory_iterator it(new_dir, ec);
            p.target_has_content = ec || it != fs::directory_iterator();
        }
    }
    p.can_migrate = old_exists && p.file_count != 0;
    return p;
}

}  // namespace lmv::media
