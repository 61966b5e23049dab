// Background list, save and delete against a real database.
#include "fixture.hpp"
#include "library/backgrounds.hpp"

namespace lmv::library {
namespace {
using testing_support::LibraryTest;

using Backgrounds = LibraryTest;

// Saves, lists and deletes backgrounds through the library functions, then reads the table
// directly to see what was stored. An item from bg has no id, so saving it inserts a row; setting
// an id first turns the save into an update. Paths are stored in a portable form and made absolute
// again when listed, so the tests check both sides.
db::BackgroundItem bg(std::string name, std::string type, std::string src, std::optional<std::string> preview = {}) {
    db::BackgroundItem b;
    b.name = std::move(name);
    b.item_type = std::move(type);
    b.src_path = std::move(src);
    b.preview_path = std::move(preview);
    return b;
}

TEST_F(Backgrounds, PreviewFallsBackToTheSourceOnlyForImg) {
    struct Case {
        db::BackgroundItem item;
        const char* stored;  // preview_path|src_path as stored
    } cases[] = {
        {bg("a", "img", "bg\\a.png"), "bg/a.png|bg/a.png"},
        {bg("b", "img", "b.png", ""), "|b.png"},
        {bg("c", "img", "c.png", "c_prev.png"), "c_prev.png|c.png"},
        {bg("d", "video", "d.mp4"), "|d.mp4"},
        {bg("e", "IMG", "e.png"), "|e.png"},
        {bg("f", "img", (sitepack() / "x" / "f.png").string()), "/sitepack/x/f.png|/sitepack/x/f.png"},
    };
    for (auto& c : cases) {
        auto id = save_background(paths_, db(), c.item);
        ASSERT_TRUE(id) << id.error();
        // In SQL, || with a NULL gives NULL, so "|b.png" also shows that the preview is stored as
        // an empty string.
        EXPECT_EQ(one("SELECT preview_path || '|' || src_path FROM backgrounds WHERE id = " + std::to_string(*id)), c.stored)
            << c.item.name;
    }
    auto list = get_backgrounds(paths_, db());
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 6u);
    auto project = (sitepack()).string();
    EXPECT_EQ((*list)[0].preview_path, project + "/bg/a.png");
    EXPECT_EQ((*list)[0].src_path, project + "/bg/a.png");
    // A preview stored empty is listed as absent, not as the bare project folder.
    EXPECT_EQ((*list)[1].preview_path, std::nullopt);
    EXPECT_EQ((*list)[3].preview_path, std::nullopt);
    EXPECT_EQ((*list)[5].preview_path, (app_data_ / "sitepack/x/f.png").string());
}

TEST_F(Backgrounds, OrderUpdateUniqueNameAndDelete) {
    sql("INSERT INTO backgrounds (id, name, src_path, sort_order) VALUES (4, 'd', 'd.png', 1), (2, 'b', 'b.png', 1), "
        "(7, 'a', 'a.png', 0)");
    auto list = get_backgrounds(paths_, db());
    ASSERT_TRUE(list);
    std::vector<int64_t> ids;
    for (auto& b : *list) ids.push_back(*b.id);
    // Sorted by sort_order, then by id: 7 has order 0, and 2 precedes 4 although it was inserted
    // later.
    EXPECT_EQ(ids, (std::vector<int64_t>{7, 2, 4}));

    auto u = bg("renamed", "video", "v.mp4");
    u.id = 2;
    u.sort_order = 9;
    ASSERT_EQ(*save_background(paths_, db(), u), 2);
    EXPECT_EQ(one("SELECT name || '|' || preview_path || '|' || src_path || '|' || item_type || '|' || sort_order FROM "
                  "backgrounds WHERE id = 2"),
              "renamed||v.mp4|video|9");

    auto before = snapshot();
    u.id = 99;
    // Updating an unknown id still returns that id, but neither changes nor inserts a row.
    ASSERT_EQ(*save_background(paths_, db(), u), 99);
    EXPECT_EQ(snapshot(), before);
    // Row 7 holds the name "a", so this must run before that row is deleted below.
    auto dup = save_background(paths_, db(), bg("a", "img", "z.png"));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error(), "UNIQUE constraint failed: backgrounds.name");
    EXPECT_EQ(snapshot(), before);

    // Deleting an id that does not exist counts as success.
    ASSERT_TRUE(delete_background(db(), 99));
    EXPECT_EQ(snapshot(), before);
    ASSERT_TRUE(delete_background(db(), 7));
    EXPECT_EQ(rows("SELECT id FROM backgrounds ORDER BY id"), (std::vector<std::string>{"2", "4"}));
}

}  // namespace
}  // namespace lmv::library
