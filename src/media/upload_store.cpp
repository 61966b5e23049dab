#include "media/upload_store.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <vector>
#include <sys/stat.h>
#include <fcntl.h>
#include <random>
#include <unistd.h>

#include <glib.h>

#include "media/files.hpp"
#include "media/thumbnail.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace lmv::media {
namespace {

constexpr const char* kLog = "app_lib::file_upload";

constexpr std::array<KindInfo, 4> kKinds{{
    {FileKind::Model, "Model", "model", "model", 314'572'800},
    {FileKind::Image, "Image", "preview", "image", 20'971'520},
    {FileKind::Video, "Video", "video", "video", 524'288'000},
    {FileKind::Audio, "Audio", "audio", "audio", 52'428'800},
}};

bool ext_in(std::string_view ext, std::initializer_list<std::string_view> list) {
    for (auto e : list)
        if (e == ext) return true;
    return false;
}

std::string quoted(const fs::path& p) {
    std::string out = "\"";
    for (char c : text_of(p)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

uint16_t random16() {
    thread_local std::mt19937 gen{std::random_device{}()};
    return static_cast<uint16_t>(gen() & 0xFFFF);
}

struct Target {
    fs::path folder;
    std::string folder_name;  // sanitised project name N
    const KindInfo* kind = nullptr;
    std::string ext;
    long long millis = 0;
    uint16_t random = 0;
    std::string file_name() const {
        return std::string(kind->prefix) + "_" + std::to_string(millis) + "_" + std::to_string(random) + "." + ext;
    }
    fs::path path() const { return folder / file_name(); }
    // Another random number for a name that is already taken.
    void redraw() { random = random16(); }
};

Result<Target> plan_upload_target(shell::App& app, std::string_view project_name, std::string_view original_name) {
    auto name = sanitize_project_name(project_name);
    if (!name) {
        LMV_ERROR(kLog, "[save_uploaded_file] {}", project_name.empty() ? "项目名称为空" : "项目名称无效");
        return fail(name.error());
    }
    Target t;
    t.folder_name = std::move(*name);
    t.ext = upload_extension(original_name);
    t.kind = kind_for_extension(t.ext);
    if (!t.kind) {
        LMV_ERROR(kLog, "[save_uploaded_file] 不支持的文件类型: {}", t.ext);
        return fail("不支持的文件类型: " + t.ext);
    }
    LMV_TRY(auto data_dir, app.path().app_data_dir());
    auto sitepack = data_dir / "sitepack";
    t.folder = sitepack / t.folder_name;
    LMV_INFO(kLog, "[save_uploaded_file] 项目目录: {}", quoted(t.folder));
    std::error_code ec;
    fs::create_directories(t.folder, ec);
    if (ec) {
        LMV_ERROR(kLog, "[save_uploaded_file] 创建目录失败: {}", ec.message());
        return fail("创建项目目录失败: " + ec.message());
    }
    // The folder (or sitepack itself) may be a link someone put there; files land only inside
    // the media tree.
    auto canon_folder = weak_canonical(t.folder);
    auto canon_site = weak_canonical(sitepack);
    if (!within(canon_folder, canon_site) || canon_folder == canon_site) {
        LMV_ERROR(kLog, "[save_uploaded_file] 项目目录不在 sitepack 内: {}", quoted(canon_folder));
        return fail("非法文件路径");
    }
    t.folder = canon_folder;
    auto ms = util::unix_millis();
    t.millis = ms < 0 ? 0 : ms;
    t.random = random16();
    return t;
}

// Stores a file whole or not at all: `fill` writes its bytes to a temporary in the target's
// folder (the error is the text to answer with), which is then renamed onto a name nobody holds
// yet. A name taken meanwhile (same millisecond, same random number) gets a new random number
// rather than replacing what is there. A failed or killed upload leaves no file under a
// final-looking name, only a temporary that the next start removes.
Status store_whole(Target& t, const char* create_text, const std::function<Status(int fd)>& fill) {
    for (int attempt = 0;; ++attempt) {
        std::error_code ec;
        while (attempt < 64 && fs::symlink_status(t.path(), ec).type() != fs::file_type::not_found) {
            t.redraw();
            ++attempt;
        }
        auto file = util::AtomicFile::create(t.path());
        if (!file) return fail(create_text + file.error());
        LMV_TRY_VOID(fill(file->fd()));
        auto done = file->commit(util::Replace::no, "upload-stored");
        if (done) return {};
        if (attempt >= 64 || done.error() != util::os_error_text(EEXIST)) return fail(create_text + done.error());
        t.redraw();
    }
}

std::optional<std::string> write_thumbnail(const Target& t, const fs::path& stored) {
    if (t.kind->kind != FileKind::Image) return std::nullopt;
    auto jpeg = render_thumbnail(stored, t.ext);
    if (!jpeg) {
        LMV_WARN(kLog, "生成缩略图失败: {}", jpeg.error());
        return std::nullopt;
    }
    // Named after the stored file, whose name is unique in the folder, and created exclusively
    // so that no earlier thumbnail is ever replaced.
    std::string base = "thumb_" + std::to_string(t.millis) + "_" + std::to_string(t.random);
    int err = 0;
    for (int n = 0; n < 64; ++n) {
        std::string name = base + (n ? "_" + std::to_string(n) : "") + ".jpg";
        auto path = t.folder / name;
        std::error_code ec;
        if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) continue;
        auto file = util::AtomicFile::create(path);
        if (!file) {
            err = EIO;
            break;
        }
        if (int e = util::write_all_fd(file->fd(), *jpeg)) {
            err = e;
            break;
        }
        auto done = file->commit(util::Replace::no);
        if (!done) {
            if (done.error() == util::os_error_text(EEXIST)) continue;
            err = EIO;
            break;
        }
        return "/sitepack/" + t.folder_name + "/" + name;
    }
    LMV_WARN(kLog, "生成缩略图失败: 保存缩略图失败: {}", errno_text(err));
    return std::nullopt;
}

UploadedFile make_record(const Target& t, std::string original_name, uint64_t size, std::optional<std::string> thumb) {
    UploadedFile f;
    f.file_name = t.file_name();
    f.original_name = std::move(original_name);
    f.relative_path = util::replace_all("/sitepack/" + t.folder_name + "/" + f.file_name, "\\", "/");
    f.absolute_path = util::replace_all(text_of(t.path()), "\\", "/");
    f.file_type = t.kind->file_type;
    f.file_size = size;
    f.thumbnail_path = std::move(thumb);
    return f;
}

}  // namespace

const KindInfo* kind_for_extension(std::string_view ext) {
    if (ext_in(ext, {"glb", "gltf", "obj", "fbx"})) return &kKinds[0];
    if (ext_in(ext, {"jpg", "jpeg", "png", "webp"})) return &kKinds[1];
    if (ext_in(ext, {"mp4", "mov", "webm"})) return &kKinds[2];
    if (ext_in(ext, {"mp3", "wav"})) return &kKinds[3];
    return nullptr;
}

std::string upload_extension(std::string_view name) {
    // The final component, a trailing separator ignored.
    while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
    auto cut = name.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
    if (last.empty() || last == "..") return "bin";
    auto dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "bin";
    std::string_view ext = last.substr(dot + 1);
    if (!util::is_valid_utf8(ext)) return "bin";
    gchar* low = g_utf8_strdown(ext.data(), static_cast<gssize>(ext.size()));
    std::string out = low ? low : "";
    g_free(low);
    return out;
}

Result<std::string> sanitize_project_name(std::string_view project_name) {
    if (project_name.empty()) return fail("项目名称不能为空");
    std::string out;
    out.reserve(project_name.size());
    for (char c : project_name) {
        switch (c) {
            case ' ': case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
                out += '_';
                break;
            default:
                out += c;
        }
    }
    // "." and ".." would name sitepack itself or its parent; NUL cannot be part of a file name. A
    // name that is not UTF-8 (an older library's folder name) cannot be carried by the paths the
    // answer gives: they would name another folder, and the file stored would be found by none.
    if (out == "." || out == ".." || out.find('\0') != std::string::npos || !util::is_valid_utf8(out))
        return fail("项目名称无效");
    return out;
}

Status check_upload_size(const KindInfo& kind, uint64_t size) {
    LMV_INFO(kLog, "[save_uploaded_file] 文件大小: {} bytes, 限制: {} bytes", size, kind.limit);
    if (size <= kind.limit) return {};
    LMV_ERROR(kLog, "[save_uploaded_file] 文件大小超过限制");
    return fail("文件大小超过限制: " + std::to_string(size / 1'048'576) + "MB > " + std::to_string(kind.limit / 1'048'576) +
                "MB");
}

Result<UploadedFile> save_uploaded_file(shell::App& app, std::string_view project_name, std::string_view original_name,
                                        std::span<const uint8_t> file_data) {
    LMV_INFO(kLog, "[save_uploaded_file] 开始处理: project_name={}, original_name={}, file_size={} bytes", project_name,
             original_name, file_data.size());
    LMV_TRY(auto t, plan_upload_target(app, project_name, original_name));
    LMV_INFO(kLog, "[save_uploaded_file] 文件类型: {}", t.kind->variant);
    LMV_TRY_VOID(check_upload_size(*t.kind, file_data.size()));

    LMV_TRY_VOID(store_whole(t, "创建文件失败: ", [&](int fd) -> Status {
        if (int e = util::write_all_fd(fd, file_data)) return fail("写入文件失败: " + errno_text(e));
        return {};
    }));

    auto thumb = write_thumbnail(t, t.path());
    auto rec = make_record(t, std::string(original_name), file_data.size(), std::move(thumb));
    LMV_INFO(kLog, "[save_uploaded_file] 上传成功: file_name={}, relative_path={}", rec.file_name, rec.relative_path);
    return rec;
}

Result<UploadedFile> save_uploaded_file_from_path(shell::App& app, std::string_view project_name,
                                                  std::string_view source_path) {
    // The operator picks the source in a file dialog: an absolute path without "." or ".."
    // components. Anything else is refused before the file system is looked at.
    if (!is_plain_absolute_path(source_path)) return fail("无效的文件路径");
    fs::path src{std::string(source_path)};
    std::error_code ec;
    auto st = fs::status(src, ec);
    if (ec || !fs::exists(st)) return fail("源文件不存在: " + std::string(source_path));

    std::string original_name = "upload.bin";
    if (auto fn = src.filename(); !fn.empty() && fn != "." && fn != ".." && util::is_valid_utf8(fn.native()))
        original_name = fn.native();

    // Opened once and examined on the open descriptor: what is checked is what is copied, and
    // only a regular file is read (a directory, FIFO or device is refused).
    auto source = util::open_regular(src);
    if (!source) return fail("读取源文件失败: " + source.error());
    const uint64_t size = source->size();

    LMV_INFO(kLog, "[save_uploaded_file_from_path] 开始处理: project_name={}, source_path={}, original_name={}, file_size={} bytes",
             project_name, source_path, original_name, size);
    LMV_TRY(auto t, plan_upload_target(app, project_name, original_name));
    LMV_INFO(kLog, "[save_uploaded_file_from_path] 文件类型: {}", t.kind->variant);
    LMV_TRY_VOID(check_upload_size(*t.kind, size));

    // Exactly the checked length is copied; a source that changes meanwhile (grows, shrinks, is
    // written to) is refused rather than stored torn or beyond the size limit.
    LMV_TRY_VOID(store_whole(t, "复制文件失败: ", [&](int out) -> Status {
        int in = source->fd.get();
        std::vector<char> buf(1 << 20);
        for (uint64_t left = size; left > 0;) {
            ssize_t n = ::read(in, buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail("复制文件失败: " + errno_text(errno));
            if (n == 0) return fail(std::string("复制文件失败: ") + kSourceChangedText);
            if (int e = util::write_all_fd(out, std::string_view(buf.data(), static_cast<size_t>(n))))
                return fail("复制文件失败: " + errno_text(e));
            left -= static_cast<uint64_t>(n);
        }
        char extra;
        ssize_t more = ::read(in, &extra, 1);
        struct stat now {};
        if (more != 0 || ::fstat(in, &now) != 0 || static_cast<uint64_t>(now.st_size) != size ||
            now.st_mtim.tv_sec != source->st.st_mtim.tv_sec || now.st_mtim.tv_nsec != source->st.st_mtim.tv_nsec)
            return fail(std::string("复制文件失败: ") + kSourceChangedText);
        return {};
    }));

    auto thumb = write_thumbnail(t, t.path());
    auto rec = make_record(t, std::move(original_name), size, std::move(thumb));
    LMV_INFO(kLog, "[save_uploaded_file_from_path] 上传成功: file_name={}, relative_path={}", rec.file_name,
             rec.relative_path);
    return rec;
}

}  // namespace lmv::media
