// The application version read from the configuration text, and the text kept as written.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "context/config.hpp"

namespace lmv::context {
namespace {

TEST(ConfigVersion, ReadFromTheConfigurationText) {
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {R"({"version":"5.3.10"})", "5.3.10"},
        {"{\r\n  \"productName\": \"Lumivane\",\r\n  \"version\": \"2.0.1\"\r\n}\r\n", "2.0.1"},
        {R"({"version":" 5.3.10 "})", " 5.3.10 "},
        {R"({"version":"5.3.10-beta+1"})", "5.3.10-beta+1"},
        {R"({"version":""})", "1.0.0"},
        {R"({"version":"   "})", "1.0.0"},
        {"{\"version\":\"\\t\\u3000\\u00a0\\n\"}", "1.0.0"},  // Unicode blanks only
        {R"({"version":5})", "1.0.0"},
        {R"({"version":5.3})", "1.0.0"},
        {R"({"version":null})", "1.0.0"},
        {R"({"version":["5.3.10"]})", "1.0.0"},
        {R"({"productName":"Lumivane"})", "1.0.0"},
        {R"({"app":{"version":"9.9.9"}})", "1.0.0"},  // only the top-level member counts
        {R"(["5.3.10"])", "1.0.0"},
        {R"("5.3.10")", "1.0.0"},
        {R"({"version":"5.3.10",)", "1.0.0"},
        {"", "1.0.0"},
        {"not json", "1.0.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(config_version_of(c.text), c.want) << c.text;
}

TEST(ConfigVersion, EmbeddedTextIsTheDocumentByteForByte) {
    std::ifstream in(std::string(LMV_SOURCE_DIR) + "/ui/app-config.json", std::ios::binary);
    ASSERT_TRUE(in);
    std::string file((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(config_text(), file);
    EXPECT_NE(config_text().find("\r\n  \"version\": \"5.3.10\",\r\n"), std::string_view::npos);
    EXPECT_EQ(read_config_version(), "5.3.10");
    // Kept once: every caller sees the same text.
    EXPECT_EQ(&read_config_version(), &read_config_version());
}

}  // namespace
}  // namespace lmv::context
