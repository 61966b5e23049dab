// Thumbnails from real encoded files: exact sizes, 8-bit RGB baseline JPEG, and refusals.
#include <gtest/gtest.h>

#include "images.hpp"
#include "media/thumbnail.hpp"
#include "support/invoke_client.hpp"

namespace fs = std::filesystem;
using namespace lmv::media;
using namespace lmv::test;

TEST(Thumbnails, ExactSizesFromEveryFormat) {
    auto dir = fresh_dir("thumb");
    struct Case {
        const char* name;
        int w, h, bands;
    } cases[] = {
        {"a.jpg", 1600, 1200, 3}, {"b.png", 640, 480, 4},  {"c.webp", 1000, 10, 3}, {"d.png", 1200, 900, 1},
        {"e.jpeg", 6000, 4000, 3}, {"f.jpg", 5003, 3331, 3}, {"g.jpg", 3301, 17, 3},  {"h.webp", 801, 2400, 4},
        {"i.jpg", 802, 801, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto src = dir / c.name;
        write_image(src, c.w, c.h, c.bands);
        auto ext = src.extension().string().substr(1);
        auto jpeg = render_thumbnail(src, ext);
        ASSERT_TRUE(jpeg) << jpeg.error();
        auto out = dir / (std::string(c.name) + ".thumb.jpg");
        write_file(out, *jpeg);
        auto [tw, th] = thumbnail_size(c.w, c.h);
        EXPECT_EQ(image_size(out), std::make_pair(int(tw), int(th)));
        EXPECT_TRUE(is_baseline_rgb_jpeg(out));
    }
}

TEST(Thumbnails, Refusals) {
    auto dir = fresh_dir("thumb-bad");
    // A tiny file whose header declares 400 megapixels is never decoded.
    write_file(dir / "bomb.png", png_header_only(20000, 20000));
    // Content that is not what the extension names.
    write_file(dir / "fake.png", std::string("definitely not an image"));
    write_image(dir / "real.png", 64, 64);
    fs::copy_file(dir / "real.png", dir / "png-named.jpg");
    for (auto [file, ext] : {std::pair{"bomb.png", "png"}, {"fake.png", "png"}, {"png-named.jpg", "jpg"}}) {
        SCOPED_TRACE(file);
        auto r = render_thumbnail(dir / file, ext);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with("读取图片失败: ")) << r.error();
    }
    auto bomb = render_thumbnail(dir / "bomb.png", "png");
    EXPECT_NE(bomb.error().find("20000x20000"), std::string::npos) << bomb.error();
}

// A photo taken with the camera turned keeps its pixels as the sensor saw them and says in its
// metadata how to turn them upright: the thumbnail is the upright picture, with the size rule
// applied to the upright width and height. The source's gradients tell where each corner went
// (red grows to the right of the stored pixels, green downwards).
TEST(Thumbnails, PhotosTakenTurnedComeOutUpright) {
    auto dir = fresh_dir("thumb-turned");
    struct Case {
        int orientation, w, h;
        std::pair<int, int> thumb;
        bool red_top_left, green_top_left;
    } cases[] = {
        {1, 1600, 1200, {800, 600}, false, false},
        {6, 1600, 1200, {600, 800}, false, true},  // turned a quarter clockwise to be upright
        {3, 1600, 1200, {800, 600}, true, true},   // upside down
        {8, 1600, 1200, {600, 800}, true, false},  // a quarter the other way
        {6, 640, 480, {480, 640}, false, true},    // small enough to keep its size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.orientation) + " " + std::to_string(c.w));
        auto src = dir / ("o" + std::to_string(c.orientation) + "-" + std::to_string(c.w) + ".jpg");
        write_image(src, c.w, c.h, 3, c.orientation);
        auto jpeg = render_thumbnail(src, "jpg");
        ASSERT_TRUE(jpeg) << jpeg.error();
        auto out = dir / (src.filename().string() + ".thumb.jpg");
        write_file(out, *jpeg);
        EXPECT_EQ(image_size(out), c.thumb);
        auto px = pixel_at(out, 2, 2);
        ASSERT_EQ(px.size(), 3u);
        EXPECT_EQ(px[0] > 128, c.red_top_left) << px[0];
        EXPECT_EQ(px[1] > 128, c.green_top_left) << px[1];
    }
}
