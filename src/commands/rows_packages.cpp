// Package export, import staging and the media-tree scan.
#include "commands/table.hpp"
#include "packages/export.hpp"
#include "packages/import_staging.hpp"
#include "packages/scan.hpp"

namespace lmv::commands {
namespace {

Answer export_full_package_cmd(Invocation& in) {
    LMV_ARG(auto output_path, in.text("outputPath"));
    LMV_TRY(auto root, in.app().path().app_data_dir());
    // Without the managed database (setup failed) the copy is taken on a connection of its own.
    auto db = in.db();
    return from(packages::export_full_package(root, output_path, db ? db->get() : nullptr));
}

Answer import_full_package_cmd(Invocation& in) {
    LMV_ARG(auto package_path, in.text("packagePath"));
    LMV_TRY(auto root, in.app().path().app_data_dir());
    return from(packages::import_full_package(root, package_path));
}

Answer scan_and_import(Invocation& in) {
    LMV_TRY(auto db, in.db());
    LMV_TRY(auto root, in.app().path().app_data_dir());
    return from(packages::scan_and_import(root, *db));
}

}  // namespace

LMV_COMMAND_ROWS({
    {"export_full_package_cmd", Run::call, export_full_package_cmd},
    {"import_full_package_cmd", Run::call, import_full_package_cmd},
    {"scan_and_import", Run::call, scan_and_import},
});

}  // namespace lmv::commands
