/*
 * Makes test image files with libvips gradients, reads pixels and sizes back, and builds or scans
 * PNG and JPEG bytes by hand where a decoder would hide the detail. The functions that use libvips
 * go through ensure_vips first and turn its failures into exceptions carrying its error text. The
 * PNG path is plain byte work: be32 and chunk append to a growing vector, with crc32 closing each
 * chunk.
 */
#include "images.hpp"

#include <fstream>
#include <stdexcept>

#include <vips/vips.h>

namespace lmv::test {
namespace fs = std::filesystem;

namespace {
// The static's initialiser runs once per process, on the first call; later calls cost nothing.
void ensure_vips() {
    static bool done = [] { return vips_init("lmv-test") == 0; }();
    (void)done;
}
uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // The subtraction gives an all-ones mask when the low bit is set and zero otherwise, so
        // the polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}
void be32(std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}
// The length counts the data alone, while the CRC covers type and data. Thirteen data bytes
// therefore make a chunk of 4 + 4 + 13 + 4 = 25 bytes.
void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    be32(out, uint32_t(data.size()));
    std::vector<uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    be32(out, crc32(body.data(), body.size()));
}
}  // namespace

void write_image(const fs::path& file, int w, int h, int bands, int orientation) {
    ensure_vips();
    VipsImage *x = nullptr, *img = nullptr;
    if (vips_xyz(&x, w, h, nullptr)) throw std::runtime_error(vips_error_buffer());
    // Bands: x, y and (x+y) scaled into 0..255.
    VipsImage* parts[4] = {};
    VipsImage *xb = nullptr, *yb = nullptr;
    vips_extract_band(x, &xb, 0, nullptr);
    vips_extract_band(x, &yb, 1, nullptr);
    VipsImage *xs = nullptr, *ys = nullptr, *sum = nullptr;
    // The scaled ramp stays below 255: with w = 4 the last column is 3 * 63.75 = 191.25, stored as
    // 191.
    vips_linear1(xb, &xs, 255.0 / std::max(1, w), 0, "uchar", TRUE, nullptr);
    vips_linear1(yb, &ys, 255.0 / std::max(1, h), 0, "uchar", TRUE, nullptr);
    vips_add(xs, ys, &sum, nullptr);
    VipsImage* sumc = nullptr;
    // The sum of two uchar bands can pass 255, and the cast clips it: 200 + 100 becomes 255.
    vips_cast_uchar(sum, &sumc, nullptr);
    parts[0] = xs;
    parts[1] = ys;
    parts[2] = sumc;
    parts[3] = ys;
    // The extra reference balances the release loop below, which unrefs both xs and img although
    // they are one object here.
    if (bands == 1) img = (g_object_ref(xs), xs);
    else if (vips_bandjoin(parts, &img, bands, nullptr)) throw std::runtime_error(vips_error_buffer());
    if (bands >= 3) vips_image_set_int(img, "interpretation", VIPS_INTERPRETATION_sRGB);
    if (orientation != 1) vips_image_set_int(img, VIPS_META_ORIENTATION, orientation);
    if (vips_image_write_to_file(img, file.c_str(), nullptr)) throw std::runtime_error(vips_error_buffer());
    for (auto* o : {x, xb, yb, xs, ys, sum, sumc, img}) g_object_unref(o);
}

std::vector<int> pixel_at(const fs::path& file, int x, int y) {
    ensure_vips();
    VipsImage* img = vips_image_new_from_file(file.c_str(), nullptr);
    if (!img) throw std::runtime_error(vips_error_buffer());
    double* v = nullptr;
    int n = 0;
    if (vips_getpoint(img, &v, &n, x, y, nullptr)) throw std::runtime_error(vips_error_buffer());
    std::vector<int> out;
    // A grey image yields one value; a fourth band is dropped.
    for (int i = 0; i < std::min(n, 3); ++i) out.push_back(static_cast<int>(v[i]));
    g_free(v);
    g_object_unref(img);
    return out;
}

std::pair<int, int> image_size(const fs::path& file) {
    ensure_vips();
    VipsImage* img = vips_image_new_from_file(file.c_str(), nullptr);
    if (!img) throw std::runtime_error(vips_error_buffer());
    std::pair<int, int> r{vips_image_get_width(img), vips_image_get_height(img)};
    g_object_unref(img);
    return r;
}

bool is_baseline_rgb_jpeg(const fs::path& file) {
    auto d = read_file(file);
    if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
    // Starts after the two-byte start marker; the bound keeps d[i + 9], the component count, in
    // range.
    for (size_t i = 2; i + 9 < d.size();) {
        if (d[i] != 0xFF) return false;
        uint8_t m = d[i + 1];
        size_t len = (size_t(d[i + 2]) << 8) | d[i + 3];
        if (m == 0xC0) return d[i + 9] == 3;  // SOF0: baseline; component count
        if (m == 0xC2) return false;          // progressive
        // The length includes its own two bytes but not the marker's: at i = 2, a length of 16
        // leads to 20.
        i += 2 + len;
    }
    return false;
}

// The result is 65 bytes whatever w and h claim, so huge dimensions cost nothing to declare.
std::vector<uint8_t> png_header_only(uint32_t w, uint32_t h) {
    std::vector<uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    be32(ihdr, w);
    be32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});  // an empty zlib stream
    chunk(out, "IEND", {});
    return out;
}

// A file that cannot be opened gives an empty vector.
std::vector<uint8_t> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void write_file(const fs::path& file, const std::vector<uint8_t>& data) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}
void write_file(const fs::path& file, const std::string& data) {
    std::ofstream out(file, std::ios::binary);
    out << data;
}
std::string byte_array(const std::vector<uint8_t>& data) {
    std::string s = "[";
    // Three digits and a comma at most per byte, plus the brackets.
    s.reserve(data.size() * 4 + 2);
    for (size_t i = 0; i < data.size(); ++i) {
        if (i) s += ',';
        s += std::to_string(data[i]);
    }
    return s + "]";
}

}  // namespace lmv::test
