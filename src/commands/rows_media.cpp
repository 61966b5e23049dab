// Project directory, uploads, project files, the asset library, video compression and the HDR
// image list.
#include "commands/table.hpp"
#include "db/records.hpp"
#include "media/assets.hpp"
#include "media/ffmpeg.hpp"
#include "media/hdri.hpp"
#include "media/project_dir.hpp"
#include "media/project_files.hpp"
#include "media/upload_store.hpp"

namespace lmv::commands {
namespace {

// The status is serialised directly, with no failure branch at this level.
Answer get_ffmpeg_status(Invocation& in) { return ok_json(db::to_json(media::get_ffmpeg_status(in.app()))); }

Answer get_project_directory(Invocation& in) {
    LMV_TRY(auto dir, media::get_project_directory(in.app()));
    return ok_json(json(dir));
}

// Passes on just the new path. Moving existing content is a separate command,
// migrate_project_directory, which also takes the choice about the old directory.
Answer set_project_directory(Invocation& in) {
    LMV_ARG(auto dir, in.text("dir"));
    return from(media::set_project_directory(in.app(), dir));
}

Answer migrate_project_directory(Invocation& in) {
    LMV_ARG(auto new_dir, in.text("newDir"));
    LMV_ARG(bool delete_old, in.boolean("deleteOld"));
    LMV_TRY(auto r, media::migrate_project_directory(in.app(), new_dir, delete_old));
    return ok_json(media::to_json(r));
}

// Takes the same newDir as the migration but no deleteOld, so a caller can ask for the preview
// before making that choice.
Answer get_migration_preview(Invocation& in) {
    LMV_ARG(auto new_dir, in.text("newDir"));
    LMV_TRY(auto p, media::get_migration_preview(in.app(), new_dir));
    return ok_json(media::to_json(p));
}

// Uses neither the call nor the application, hence the unnamed parameter.
Answer get_hdri_list(Invocation&) { return ok_json(json(media::get_hdri_list())); }

// Mind the argument order: media::upload_file takes the name before the bytes, while
// media::upload_asset takes the bytes first.
Answer upload_file(Invocation& in) {
    LMV_ARG(auto db, in.db());
    LMV_ARG(int64_t exhibit_id, in.i64("exhibitId"));
    LMV_ARG(auto data, in.bytes("fileData"));
    LMV_ARG(auto original_name, in.text("originalName"));
    LMV_TRY(auto rec, media::upload_file(in.app(), *db, exhibit_id, original_name, data));
    return ok_json(db::to_json(rec));
}

// The command name differs from the function it reaches, media::delete_project_file. As a task
// outside leaves_media_alone it waits while an export takes its snapshot.
Answer remove_project_file(Invocation& in) {
    LMV_ARG(auto path, in.text("filePath"));
    return from(media::delete_project_file(in.app(), path));
}

// Listed by name in leaves_media_alone (invoke.cpp), so it runs without the media hold. Renaming
// the row means changing that list too.
Answer get_project_file_info(Invocation& in) {
    LMV_ARG(auto path, in.text("filePath"));
    return from(media::get_project_file_info(in.app(), path));
}

// Name and tags are optional and are handed on as received, so any default for them is chosen
// below this layer.
Answer upload_asset(Invocation& in) {
    LMV_ARG(auto db, in.db());
    LMV_ARG(auto data, in.bytes("fileData"));
    LMV_ARG(auto original_name, in.text("originalName"));
    LMV_ARG(auto name, in.opt_text("name"));
    LMV_ARG(auto tags, in.opt_text_list("tags"));
    LMV_TRY(auto a, media::upload_asset(in.app(), *db, data, original_name, name, tags));
    return ok_json(media::to_json(a));
}

// Variant of upload_asset that receives a path instead of the content, so the file's bytes do not
// travel inside the call.
Answer upload_asset_from_path(Invocation& in) {
    LMV_ARG(auto db, in.db());
    LMV_ARG(auto source, in.text("sourcePath"));
    LMV_ARG(auto name, in.opt_text("name"));
    LMV_ARG(auto tags, in.opt_text_list("tags"));
    LMV_TRY(auto a, media::upload_asset_from_path(in.app(), *db, source, name, tags));
    return ok_json(media::to_json(a));
}

// The type filter and the search text are independent; either, both or neither may be given.
Answer list_assets(Invocation& in) {
    LMV_ARG(auto db, in.db());
    LMV_ARG(auto type, in.opt_text("assetType"));
    LMV_ARG(auto search, in.opt_text("search"));
    LMV_TRY(auto items, media::list_assets(*db, type, search));
    // Written straight to text, as the exhibit list is.
    return db::list_json(items);
}

// Gets the database but not the application, in contrast to delete_asset.
Answer rename_asset(Invocation& in) {
    LMV_ARG(auto db, in.db());
    LMV_ARG(int64_t id, in.i64("id"));
    LMV_ARG(auto name, in.text("name"));
    return from(media::rename_asset(*db, id, name));
}

Answer delete_asset(Invocation& in) {
    LMV_ARG(auto db, in.db());
    LMV_ARG(int64_t id, in.i64("id"));
    return from(media::delete_asset(in.app(), *db, id));
}

// The row is Run::call, so the answer is sent only after media::compress_video_asset has returned
// its record.
Answer compress_video_asset(Invocation& in) {
    LMV_ARG(auto db, in.db());
    LMV_ARG(int64_t id, in.i64("id"));
    LMV_TRY(auto r, media::compress_video_asset(in.app(), *db, id));
    return ok_json(db::to_json(r));
}

}  // namespace

// The Run::task rows are posted to the task runner. Apart from get_project_file_info they hold a
// media change for as long as the body runs, and release it before the answer goes out. The
// Run::call rows take no such hold. Changing a row's kind therefore changes both its thread and
// how it interacts with an export.
LMV_COMMAND_ROWS({
    {"get_ffmpeg_status", Run::call, get_ffmpeg_status},
    {"get_project_directory", Run::call, get_project_directory},
    {"set_project_directory", Run::call, set_project_directory},
    {"migrate_project_directory", Run::call, migrate_project_directory},
    {"get_migration_preview", Run::call, get_migration_preview},
    {"get_hdri_list", Run::call, get_hdri_list},
    {"upload_file", Run::task, upload_file},
    {"remove_project_file", Run::task, remove_project_file},
    {"get_project_file_info", Run::task, get_project_file_info},
    {"upload_asset", Run::task, upload_asset},
    {"upload_asset_from_path", Run::task, upload_asset_from_path},
    {"list_assets", Run::call, list_assets},
    {"rename_asset", Run::call, rename_asset},
    {"delete_asset", Run::task, delete_asset},
    {"compress_video_asset", Run::call, compress_video_asset},
});

}  // namespace lmv::commands
