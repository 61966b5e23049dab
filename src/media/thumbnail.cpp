#include "media/thumbnail.hpp"

#include <algorithm>
#include <mutex>

#include <vips/vips.h>

namespace lmv::media {
namespace {

void init_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        vips_init("lumivane");
        // Every upload has a fresh name; caching operations would only keep files open.
        vips_cache_set_max(0);
    });
}

std::string take_vips_error() {
    std::string e = vips_error_buffer();
    vips_error_clear();
    while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
    return e.empty() ? "unknown error" : e;
}

struct Img {
    VipsImage* p = nullptr;
    Img() = default;
    explicit Img(VipsImage* i) : p(i) {}
    Img(const Img&) = delete;
    Img& operator=(Img&& o) noexcept {
        std::swap(p, o.p);
        return *this;
    }
    ~Img() {
        if (p) g_object_unref(p);
    }
};

enum class Format { jpeg, png, webp };

// Sequential access decodes in one pass with little memory; turning a picture needs its rows in
// another order, so a picture that is to be turned is read for random access.
int load(Format f, const char* file, VipsImage** out, int shrink, VipsAccess access = VIPS_ACCESS_SEQUENTIAL) {
    switch (f) {
        case Format::jpeg:
            return vips_jpegload(file, out, "shrink", shrink, "access", access, nullptr);
        case Format::png:
            return vips_pngload(file, out, "access", access, nullptr);
        case Format::webp:
            return vips_webpload(file, out, "access", access, nullptr);
    }
    return -1;
}

}  // namespace

std::pair<uint32_t, uint32_t> thumbnail_size(uint32_t w, uint32_t h) {
    float s = 800.0f / static_cast<float>(std::max(w, h));
    if (s >= 1.0f) return {w, h};
    return {static_cast<uint32_t>(static_cast<float>(w) * s), static_cast<uint32_t>(static_cast<float>(h) * s)};
}

Result<std::vector<uint8_t>> render_thumbnail(const std::filesystem::path& source, const std::string& ext) {
    init_vips();
    Format fmt;
    if (ext == "jpg" || ext == "jpeg") fmt = Format::jpeg;
    else if (ext == "png") fmt = Format::png;
    else if (ext == "webp") fmt = Format::webp;
    else return fail("读取图片失败: unsupported image format " + ext);

    const char* file = source.c_str();
    const auto read_failed = [] { return fail("读取图片失败: " + take_vips_error()); };

    // The header alone first: the declared size decides whether decoding happens at all.
    Img head;
    if (load(fmt, file, &head.p, 1) != 0) return read_failed();
    uint32_t w = static_cast<uint32_t>(vips_image_get_width(head.p));
    uint32_t h = static_cast<uint32_t>(vips_image_get_height(head.p));
    if (uint64_t(w) * h > kMaxThumbnailPixels)
        return fail("读取图片失败: image too large (" + std::to_string(w) + "x" + std::to_string(h) + ")");
    // A photo taken with the camera turned stores its pixels as the sensor saw them and says how
    // to turn them upright (EXIF orientation): the thumbnail shows the upright picture, and the
    // size rule applies to its width and height.
    const bool turned = vips_image_get_orientation(head.p) != 1;
    if (vips_image_get_orientation_swap(head.p)) std::swap(w, h);
    auto [tw, th] = thumbnail_size(w, h);
    if (tw == 0 || th == 0) return fail("保存缩略图失败: thumbnail would be empty");

    // JPEG can be decoded at 1/2, 1/4 or 1/8 scale; keep at least twice the target size so that
    // the Lanczos step does the real reduction.
    int shrink = 1;
    if (fmt == Format::jpeg)
        for (int f : {8, 4, 2})
            if (w / f >= 2 * tw && h / f >= 2 * th) {
                shrink = f;
                break;
            }
    Img img;
    if (shrink == 1 && !turned) img = std::move(head);
    else if (load(fmt, file, &img.p, shrink, turned ? VIPS_ACCESS_RANDOM : VIPS_ACCESS_SEQUENTIAL) != 0)
        return read_failed();
    if (turned) {
        Img t;
        if (vips_autorot(img.p, &t.p, nullptr) != 0) return read_failed();
        img = std::move(t);
    }

    // 8-bit RGB, alpha dropped.
    if (vips_image_hasalpha(img.p)) {
        Img t;
        if (vips_extract_band(img.p, &t.p, 0, "n", img.p->Bands - 1, nullptr) != 0) return read_failed();
        img = std::move(t);
    }
    if (vips_image_get_interpretation(img.p) != VIPS_INTERPRETATION_sRGB || img.p->Bands != 3 ||
        img.p->BandFmt != VIPS_FORMAT_UCHAR) {
        Img t;
        if (vips_colourspace(img.p, &t.p, VIPS_INTERPRETATION_sRGB, nullptr) != 0) return read_failed();
        img = std::move(t);
        if (img.p->Bands > 3) {
            Img b;
            if (vips_extract_band(img.p, &b.p, 0, "n", 3, nullptr) != 0) return read_failed();
            img = std::move(b);
        }
        if (img.p->BandFmt != VIPS_FORMAT_UCHAR) {
            Img c;
            if (vips_cast_uchar(img.p, &c.p, nullptr) != 0) return read_failed();
            img = std::move(c);
        }
    }

    uint32_t cw = static_cast<uint32_t>(img.p->Xsize), ch = static_cast<uint32_t>(img.p->Ysize);
    if (cw != tw || ch != th) {
        Img t;
        double hs = double(tw) / cw, vs = double(th) / ch;
        if (vips_resize(img.p, &t.p, hs, "vscale", vs, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0)
            return read_failed();
        img = std::move(t);
        // Rounding inside the resampler may land one pixel off; trim or pad to the exact size.
        if (uint32_t(img.p->Xsize) != tw || uint32_t(img.p->Ysize) != th) {
            Img e;
            if (vips_gravity(img.p, &e.p, VIPS_COMPASS_DIRECTION_NORTH_WEST, int(tw), int(th), "extend",
                             VIPS_EXTEND_COPY, nullptr) != 0)
                return read_failed();
            img = std::move(e);
        }
    }

    void* buf = nullptr;
    size_t len = 0;
    if (vips_jpegsave_buffer(img.p, &buf, &len, "Q", 75, "interlace", FALSE, "optimize_coding", FALSE, "strip",
                             TRUE, nullptr) != 0)
        return fail("保存缩略图失败: " + take_vips_error());
    std::vector<uint8_t> out(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
    g_free(buf);
    return out;
}

}  // namespace lmv::media
