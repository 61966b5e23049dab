// The uploaded-file store: one media file into sitepack/<project>/ of the application data
// directory, with a generated name, the kind's size limit and, for images, a JPEG thumbnail.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/records.hpp"
#include "shell/app.hpp"
#include "util/expected.hpp"

namespace lmv::media {

using db::UploadedFile;

enum class FileKind { Model, Image, Video, Audio };

struct KindInfo {
    FileKind kind;
    const char* variant;  // as logs write it
    const char* prefix;   // of the stored file's name
    const char* file_type;
    uint64_t limit;
};

// The kind for a lower-cased extension, or nullptr.
const KindInfo* kind_for_extension(std::string_view ext);

// The extension of a file name as uploads read it: after the last "." of the final component
// ("/" and "\" both separate), lower-cased; "bin" when there is none or it is not text.
std::string upload_extension(std::string_view original_name);

// Project name → folder name: blank " * / : < > ? \ | become "_". Names that are empty are
// refused with "项目名称不能为空"; ".", "..", names holding NUL and names that are not UTF-8 with
// "项目名称无效".
Result<std::string> sanitize_project_name(std::string_view project_name);

// "文件大小超过限制: 20MB > 20MB" for a size above the kind's limit.
Status check_upload_size(const KindInfo& kind, uint64_t size);

Result<UploadedFile> save_uploaded_file(shell::App& app, std::string_view project_name, std::string_view original_name,
                                        std::span<const uint8_t> file_data);
Result<UploadedFile> save_uploaded_file_from_path(shell::App& app, std::string_view project_name,
                                                  std::string_view source_path);

}  // namespace lmv::media

namespace lmv::db {
class DbState;
}
namespace lmv::media {
// Stores a file in the folder of one exhibit (its folder_name, else its project_name).
Result<UploadedFile> upload_file(shell::App& app, db::DbState& db, int64_t exhibit_id, std::string_view original_name,
                                 std::span<const uint8_t> file_data);
}  // namespace lmv::media
