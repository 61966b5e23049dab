#include "db/settings.hpp"

namespace lmv::db {

std::filesystem::path get_project_dir_setting(Connection& c, const std::filesystem::path& app_data_dir) {
    std::string v = "sitepack";
    if (auto st = c.prepare("SELECT value FROM settings WHERE key = 'project_dir'")) {
        auto row = st->step();
        if (row && *row && !st->is_null(0)) v = st->column_text(0);
    }
    if (v.empty()) return app_data_dir / "";
    if (v.starts_with("/") || v.find(':') != std::string::npos) return std::filesystem::path(v);
    return app_data_dir / v;
}

}  // namespace lmv::db
