// Moving one annotation point: its row and the stored text change together or not at all.
#include "fixture.hpp"
#include "library/exhibit_config.hpp"

namespace lmv::library {
namespace {
using testing_support::LibraryTest;

// Checks save_tpoint_screen_pos, which writes a point's position both to its exhibit_plus_tpoints
// row and into config_json of its exhibit. SetUp adds exhibit 1 with the single point pt_01 to the
// shared fixture, store sets the starting text, and stored reads it back after the call. Refused
// and failed saves are compared with a snapshot taken before them.
class TpointScreenPos : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        sql("INSERT INTO exhibits (id, project_name) VALUES (1, 'p1');"
            "INSERT INTO exhibit_plus_tpoints (exhibit_id, point_key, screen_pos_x, screen_pos_y) VALUES (1, 'pt_01', 0.1, 0.2)");
    }
    void store(const std::optional<std::string>& text) {
        auto g = db().lock();
        ASSERT_TRUE(g);
        auto st = db::execute(g->conn(), "UPDATE exhibits SET config_json = ?1 WHERE id = 1", {db::opt_text(text)});
        ASSERT_TRUE(st) << st.error();
    }
    std::string stored() { return one("SELECT config_json FROM exhibits WHERE id = 1").value_or("NULL"); }
};

TEST_F(TpointScreenPos, TheStoredTextFollowsTheRow) {
    const std::string moved = R"({"plus_tpoints":{"pt_01":{"screenPos":{"x":0.25,"y":0.75}}}})";
    struct Case {
        std::optional<std::string> before;
        std::string after;
    } cases[] = {
        {std::nullopt, moved},
        {"not json {", moved},
        {"[1, 2]", moved},
        {"{}", moved},
        {R"({"plus_tpoints": 5})", moved},
        {R"({"plus_tpoints": {"pt_01": "x"}})", moved},
        {R"({ "b" : 1, "a": {"z": 1, "y": 2.50}, "plus_tpoints": {"pt_02": {}, "pt_01": {"name": "n",
             "screenPos": {"x": 0, "y": 0, "z": 9}, "labelFontSize": 14}}})",
         R"({"a":{"y":2.5,"z":1},"b":1,"plus_tpoints":{"pt_01":{"labelFontSize":14,"name":"n",)"
         R"("screenPos":{"x":0.25,"y":0.75}},"pt_02":{}}})"},
    };
    // Text that is missing, broken or not an object gives way to a new object, as does a
    // plus_tpoints or pt_01 value of the wrong kind. The last case keeps its other members, but
    // screenPos is replaced whole, so its z goes.
    for (const auto& c : cases) {
        store(c.before);
        auto st = save_tpoint_screen_pos(db(), 1, "pt_01", 0.25, 0.75);
        ASSERT_TRUE(st) << c.before.value_or("NULL") << ": " << st.error();
        EXPECT_EQ(stored(), c.after) << c.before.value_or("NULL");
        EXPECT_EQ(rows("SELECT screen_pos_x, screen_pos_y, typeof(screen_pos_x) FROM exhibit_plus_tpoints"),
                  std::vector<std::string>{"0.25|0.75|real"});
    }
}

TEST_F(TpointScreenPos, WholeNumbersStayFloatingAndTinyOnesExact) {
    ASSERT_TRUE(save_tpoint_screen_pos(db(), 1, "pt_01", 1, 0));
    EXPECT_EQ(stored(), R"({"plus_tpoints":{"pt_01":{"screenPos":{"x":1.0,"y":0.0}}}})");
    ASSERT_TRUE(save_tpoint_screen_pos(db(), 1, "pt_01", 1e-7, -2.5));
    // SQL compares the stored numbers themselves, so rounding in printed text cannot hide a lost
    // digit.
    EXPECT_EQ(one("SELECT screen_pos_x = 1e-7 AND screen_pos_y = -2.5 FROM exhibit_plus_tpoints"), "1");
}

TEST_F(TpointScreenPos, APointWithoutARowIsRefusedAndNothingChanges) {
    store(R"({"plus_tpoints":{"PT_01":{}}})");
    auto before = snapshot();
    // Keys have to match exactly, in case and spaces. PT_01 is in the stored text but has no row,
    // so the row decides.
    for (const char* key : {"PT_01", "pt_02", "", "pt_01 "}) {
        auto st = save_tpoint_screen_pos(db(), 1, key, 0.3, 0.3);
        ASSERT_FALSE(st) << key;
        EXPECT_EQ(st.error(), kPointNotStored);
    }
    auto other = save_tpoint_screen_pos(db(), 2, "pt_01", 0.3, 0.3);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), kPointNotStored);
    EXPECT_EQ(snapshot(), before);
}

TEST_F(TpointScreenPos, AFailedTextUpdateKeepsTheOldRowPosition) {
    store("{}");
    // The trigger aborts the text update, so a position already written to the row has to be
    // rolled back.
    sql("CREATE TRIGGER refuse_text BEFORE UPDATE OF config_json ON exhibits BEGIN SELECT RAISE(ABORT, 'text refused'); END;");
    auto before = snapshot();
    auto st = save_tpoint_screen_pos(db(), 1, "pt_01", 0.9, 0.9);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "text refused");
    EXPECT_EQ(snapshot(), before);
    sql("DROP TRIGGER refuse_text");
    EXPECT_TRUE(save_tpoint_screen_pos(db(), 1, "pt_01", 0.9, 0.9));  // no transaction was left open
}

}  // namespace
}  // namespace lmv::library
