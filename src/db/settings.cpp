#include "db/settings.hpp"

namespace lmv::db {

std::filesystem::path get_project_dir_setting(Connection& c, const std::filesystem::path& app_data_dir) {
    auto st = c.prepare("SELECT value FROM settings WHERE key = 'project_dir'");
    if (st && *st->step() && !st->is_null(0)) {
        auto v = st->column_text(0);
        if (!v.empty()) return v;
    }
    return app_data_dir / "sitepack";
}

}  // namespace lmv::db
