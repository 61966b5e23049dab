// Image thumbnails: JPEG, PNG or WebP in, an 8-bit RGB baseline JPEG at quality 75 out, scaled
// so that the longer side is at most 800 pixels with a three-lobe Lanczos filter.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "util/expected.hpp"

namespace lmv::media {

// Images whose header declares more pixels than this are not decoded at all: a small file can
// declare an enormous canvas.
inline constexpr uint64_t kMaxThumbnailPixels = 100'000'000;

// The thumbnail's size for a source of w × h: unchanged when the longer side is 800 or less,
// else each side multiplied by 800 / longer side (single precision), cut toward zero.
std::pair<uint32_t, uint32_t> thumbnail_size(uint32_t w, uint32_t h);

// Decodes `source` in the format that `ext` ("jpg", "jpeg", "png", "webp") names and gives the
// encoded thumbnail. Errors: "读取图片失败: " + decoder text, "保存缩略图失败: " + encoder text.
Result<std::vector<uint8_t>> render_thumbnail(const std::filesystem::path& source, const std::string& ext);

}  // namespace lmv::media
