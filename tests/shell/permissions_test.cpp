// The capability granted to the window, resolved: which built-in names the page may call, how
// many grants each carries, and the file-system scope.
#include <gtest/gtest.h>

#include <set>

#include "context/permissions.hpp"

namespace lmv::context {
namespace {

TEST(Permissions, ResolvedTableHoldsTheGrantedCommands) {
    const auto& t = resolved_commands();
    EXPECT_EQ(t.size(), 118u);

    // Counting by the text before the bar turns "plugin:fs|read_file" into one more for
    // "plugin:fs". A name without a bar would become a group of its own and fail the comparison
    // below.
    std::map<std::string, size_t> per_group;
    for (const auto& [name, grants] : t) {
        per_group[name.substr(0, name.find('|'))]++;
        // An empty list would pass the loop below without a single check, so it has to fail here.
        ASSERT_FALSE(grants.empty()) << name;
        for (const auto& g : grants) EXPECT_EQ(g.window, "main") << name;
    }
    // These counts add up to the 118 checked above, so a newly granted command means changing both
    // its group and the total. Comparing whole maps also catches a group that is missing or new.
    std::map<std::string, size_t> want = {
        {"plugin:app", 7},  {"plugin:dialog", 5},    {"plugin:event", 4}, {"plugin:fs", 24},
        {"plugin:image", 5}, {"plugin:menu", 22},    {"plugin:path", 8},  {"plugin:resources", 1},
        {"plugin:shell", 1}, {"plugin:tray", 11},    {"plugin:webview", 4}, {"plugin:window", 26},
    };
    EXPECT_EQ(per_group, want);

    for (const char* granted : {"plugin:fs|read_file", "plugin:fs|write_file", "plugin:fs|open", "plugin:fs|read",
                                "plugin:fs|write", "plugin:fs|seek", "plugin:fs|fstat", "plugin:fs|ftruncate",
                                "plugin:dialog|open", "plugin:dialog|save", "plugin:path|resolve_directory",
                                "plugin:resources|close", "plugin:window|is_fullscreen", "plugin:window|title",
                                "plugin:shell|open", "plugin:app|version", "plugin:menu|set_as_help_menu_for_nsapp",
                                "plugin:webview|internal_toggle_devtools", "plugin:event|emit_to"})
        EXPECT_TRUE(is_granted(granted, "main")) << granted;

    // The last three names are misspellings of granted commands, with a longer prefix, a shorter
    // one or none: a lookup must match the full name exactly.
    for (const char* refused :
         {"plugin:window|set_fullscreen", "plugin:window|close", "plugin:window|set_size", "plugin:window|show",
          "plugin:window|hide", "plugin:shell|execute", "plugin:shell|spawn", "plugin:shell|kill",
          "plugin:shell|stdin_write", "plugin:log|log", "plugin:fs|size", "plugin:app|app_hide",
          "plugin:webview|create_webview", "plugin:core:window|is_fullscreen", "fs|read_file", "read_file"}) {
        // Both lookups are asked, so the table and the yes-or-no answer cannot drift apart for a
        // refused name.
        EXPECT_EQ(grants_for(refused), nullptr) << refused;
        EXPECT_FALSE(is_granted(refused, "main")) << refused;
    }
}

TEST(Permissions, GrantCountsFollowTheContributingPermissions) {
    struct Case {
        const char* name;
        size_t grants;
    } cases[] = {
        {"plugin:fs|read_file", 3},
        {"plugin:fs|exists", 2},
        {"plugin:fs|mkdir", 2},
        {"plugin:fs|open", 2},
        {"plugin:fs|read_dir", 2},
        {"plugin:fs|read_text_file", 2},
        {"plugin:fs|read_text_file_lines", 2},
        {"plugin:fs|read_text_file_lines_next", 2},
        {"plugin:fs|write", 2},
        {"plugin:fs|write_file", 2},
        {"plugin:fs|read", 1},
        {"plugin:fs|seek", 1},
        {"plugin:fs|ftruncate", 1},
        {"plugin:fs|remove", 1},
        {"plugin:dialog|save", 1},
        {"plugin:window|is_fullscreen", 1},
    };
    // Each comparison adds 0 or 1, so this counts commands with several grants, not the grants
    // themselves: read_file with its three still adds one.
    size_t multi = 0;
    for (const auto& [name, grants] : resolved_commands()) multi += grants.size() > 1;
    EXPECT_EQ(multi, 10u) << "only the ten file-system commands above carry more than one grant";
    for (const auto& c : cases) {
        const auto* g = grants_for(c.name);
        // This has to be an ASSERT, since the pointer is dereferenced on the next line.
        ASSERT_NE(g, nullptr) << c.name;
        EXPECT_EQ(g->size(), c.grants) << c.name;
        // A set drops repeats, so equal sizes mean no permission contributed twice: the three
        // grants of read_file must name three different permissions.
        std::set<std::string> distinct;
        for (const auto& grant : *g) distinct.insert(grant.permission);
        EXPECT_EQ(distinct.size(), g->size()) << c.name << ": each grant comes from another permission";
    }
}

TEST(Permissions, GrantsApplyOnlyToTheMainWindow) {
    EXPECT_TRUE(is_granted("plugin:fs|read_file", "main"));
    EXPECT_FALSE(is_granted("plugin:fs|read_file", "other"));
    EXPECT_FALSE(is_granted("plugin:fs|read_file", ""));
    // Window labels are compared with case, so "Main" is another window than "main".
    EXPECT_FALSE(is_granted("plugin:fs|read_file", "Main"));
}

// The comparison is between vectors, so order and repeats count: the ten patterns must come as one
// complete run followed by a second, twenty entries in all. Removing duplicates or sorting the
// scope would fail here.
TEST(Permissions, FsScopeIsTheFiveApplicationTreesFromBothRecursiveSets) {
    const auto& p = fs_scope_patterns();
    std::vector<std::string> once = {"$APPCONFIG", "$APPCONFIG/**", "$APPDATA",  "$APPDATA/**",
                                     "$APPLOCALDATA", "$APPLOCALDATA/**", "$APPCACHE", "$APPCACHE/**",
                                     "$APPLOG", "$APPLOG/**"};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(p, twice);
}

}  // namespace
}  // namespace lmv::context
