// Small image fixtures made on the fly.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace lmv::test {

// An image of w × h with `bands` bands (3 RGB, 4 RGBA, 1 grey) written in the format that the
// file's extension names; a gradient, so resampling has something to do.
// `orientation` (1 to 8, as EXIF numbers it) is stored in the file's metadata; the pixels stay as
// laid out, as a camera writes them.
void write_image(const std::filesystem::path& file, int w, int h, int bands = 3, int orientation = 1);
// The first three bands of the pixel at (x, y), as the decoder reads it (no orientation applied).
std::vector<int> pixel_at(const std::filesystem::path& file, int x, int y);
// The size of an image file as the decoder reads it.
std::pair<int, int> image_size(const std::filesystem::path& file);
// Whether the file is a baseline (not progressive) JPEG with three components.
bool is_baseline_rgb_jpeg(const std::filesystem::path& file);
// A PNG holding only a header that declares w × h pixels and no image data.
std::vector<uint8_t> png_header_only(uint32_t w, uint32_t h);

std::vector<uint8_t> read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::vector<uint8_t>& data);
void write_file(const std::filesystem::path& file, const std::string& data);
// fileData as the user interface sends it: a JSON array of byte values.
std::string byte_array(const std::vector<uint8_t>& data);

}  // namespace lmv::test
