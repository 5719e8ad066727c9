// The saved tabs of a project: the slug that names the file, the forms of one tab record, the
// file written and read back, and the files that list as no tabs at all.
#include "terminals/saved_tabs.hpp"

#include "support/temp_folder.hpp"
#include "support/files.hpp"

#include <fstream>
#include <gtest/gtest.h>

using namespace tbk;
using session::SessionInfo;

namespace {

using tbk::testing::read_text;
using tbk::testing::write_text;

} // namespace

TEST(PathSlug, ReplacesEveryOtherCharacterByOneDash)
{
    const struct {
        std::string_view path;
        std::string_view slug;
    } cases[] = {
        {R"(C:\Users\me\my_app)", "C--Users-me-my-app"},
        {"/home/me/app", "-home-me-app"},
        {R"(C:\Proj)", "C--Proj"},
        {R"(c:\proj)", "c--proj"},
        {R"(C:\a b)", "C--a-b"},
        {R"(C:\a-b)", "C--a-b"},
        {"", ""},
        // One dash per character whatever its length in bytes: two, three and four bytes.
        {"C:\\\xC3\xA9t\xC3\xA9", "C---t-"},
        {"/\xE6\x97\xA5\xE6\x9C\xAC/x", "----x"},
        {"a\xF0\x9F\x98\x80" "b", "a-b"},
        {"Az09.~", "Az09--"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(session::path_slug(c.path), c.slug);
    }
}

TEST(SessionsFile, IsTheSlugInTheSessionsFolder)
{
    const std::filesystem::path root = "/data";
    EXPECT_EQ(session::sessions_file(root, R"(C:\Proj)"), "/data/sessions/C--Proj.json");
    EXPECT_EQ(session::sessions_file(root, ""), "/data/sessions/.json");
}

struct TabFormCase {
    std::string_view name;
    std::string_view input;
    std::string_view written; ///< Empty when the input is refused.
    std::string_view error;   ///< The refusal's text.
};

class SessionInfoForms : public ::testing::TestWithParam<TabFormCase> {};

TEST_P(SessionInfoForms, ReadsTheObjectAndArrayForms)
{
    const auto& c = GetParam();
    SessionInfo info;
    const auto decoded = decode(Json::parse(c.input), info);
    if (c.written.empty()) {
        ASSERT_FALSE(decoded.has_value()) << encode(info).dump();
        EXPECT_EQ(decoded.error().text, c.error);
        return;
    }
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    // ordered_json compares members in order, so the key order is checked as well.
    EXPECT_EQ(encode(info), Json::parse(c.written)) << encode(info).dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionInfoForms,
    ::testing::ValuesIn(std::vector<TabFormCase>{
        {"ObjectAnyOrderExtraKeys", R"({"name":"Claude","extra":[1],"modified":7,"provider":"claude","uuid":"u"})",
         R"({"uuid":"u","provider":"claude","name":"Claude","modified":7})", ""},
        {"ObjectWithoutModified", R"({"uuid":"u","provider":"codex","name":"N"})",
         R"({"uuid":"u","provider":"codex","name":"N","modified":null})", ""},
        {"ObjectNullModified", R"({"uuid":"u","provider":"p","name":"N","modified":null})",
         R"({"uuid":"u","provider":"p","name":"N","modified":null})", ""},
        {"ArrayOfThree", R"(["u","claude","Claude"])", R"({"uuid":"u","provider":"claude","name":"Claude","modified":null})", ""},
        {"ArrayOfFour", R"(["u","claude","Claude",1700000000])",
         R"({"uuid":"u","provider":"claude","name":"Claude","modified":1700000000})", ""},
        {"ArrayOfTwo", R"(["u","claude"])", "", "invalid length 2, expected struct SessionInfo with 4 elements"},
        {"EmptyArray", "[]", "", "invalid length 0, expected struct SessionInfo with 4 elements"},
        {"ArrayOfFive", R"(["u","claude","Claude",1,2])", "", "invalid length 5, expected struct SessionInfo with 4 elements"},
        {"MissingName", R"({"uuid":"u","provider":"claude"})", "", "missing field `name`"},
        {"MissingUuid", R"({"provider":"claude","name":"N"})", "", "missing field `uuid`"},
        {"NegativeModified", R"({"uuid":"u","provider":"p","name":"N","modified":-1})", "",
         "invalid value: integer `-1`, expected u64 at `modified`"},
        {"FractionalModified", R"({"uuid":"u","provider":"p","name":"N","modified":1.5})", "",
         "invalid type: floating point `1.5`, expected u64 at `modified`"},
        {"NumberUuid", R"({"uuid":5,"provider":"p","name":"N"})", "", "invalid type: integer `5`, expected a string at `uuid`"},
        {"NotARecord", R"("u")", "", R"(invalid type: string "u", expected struct SessionInfo)"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SavedTabs, ListReturnsWhatWasSavedInOrder)
{
    tbk::testing::TempFolder root;
    const std::vector<SessionInfo> tabs = {
        {"b-uuid", "codex", "Codex", std::nullopt},
        {"a-uuid", "claude", "Claude Code", 1700000000},
    };
    // The first save creates the sessions folder.
    ASSERT_TRUE(session::save_sessions(root.path(), R"(C:\Proj)", tabs).has_value());
    EXPECT_EQ(session::list_sessions(root.path(), R"(C:\Proj)"), tabs);
    EXPECT_EQ(read_text(root / "sessions/C--Proj.json"), R"([
  {
    "uuid": "b-uuid",
    "provider": "codex",
    "name": "Codex",
    "modified": null
  },
  {
    "uuid": "a-uuid",
    "provider": "claude",
    "name": "Claude Code",
    "modified": 1700000000
  }
])");
    // Another letter case is another project; paths with the same slug share one file.
    EXPECT_TRUE(session::list_sessions(root.path(), R"(c:\proj)").empty());
    EXPECT_EQ(session::list_sessions(root.path(), "C:/Proj"), tabs);

    ASSERT_TRUE(session::save_sessions(root.path(), R"(C:\Proj)", {}).has_value());
    EXPECT_EQ(read_text(root / "sessions/C--Proj.json"), "[]");
    EXPECT_TRUE(session::list_sessions(root.path(), R"(C:\Proj)").empty());
}

TEST(SavedTabs, SavingAnEntryBackDropsItsExtraKeys)
{
    tbk::testing::TempFolder root;
    write_text(root / "sessions/-p.json", R"([{"uuid":"u","provider":"claude","name":"N","pinned":true}])");
    const auto tabs = session::list_sessions(root.path(), "/p");
    ASSERT_EQ(tabs.size(), 1u);
    ASSERT_TRUE(session::save_sessions(root.path(), "/p", tabs).has_value());
    EXPECT_EQ(Json::parse(read_text(root / "sessions/-p.json")),
              Json::parse(R"([{"uuid":"u","provider":"claude","name":"N","modified":null}])"));
}

TEST(SavedTabs, AFileThatCannotBeUsedInFullListsAsEmpty)
{
    const struct {
        std::string_view name;
        std::string_view bytes;
    } cases[] = {
        {"ByteOrderMark", "\xEF\xBB\xBF[{\"uuid\":\"u\",\"provider\":\"claude\",\"name\":\"N\"}]"},
        {"OneEntryWithoutName", R"([{"uuid":"u","provider":"claude","name":"N"},{"uuid":"v","provider":"codex"}])"},
        {"RepeatedKey", R"([{"uuid":"u","uuid":"v","provider":"claude","name":"N"}])"},
        {"NotJson", "[{"},
        {"NotAnArray", R"({"uuid":"u","provider":"claude","name":"N"})"},
        {"InvalidUtf8", "[{\"uuid\":\"\xFF\",\"provider\":\"claude\",\"name\":\"N\"}]"},
        {"Empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tbk::testing::TempFolder root;
        write_text(root / "sessions/-p.json", c.bytes);
        EXPECT_TRUE(session::list_sessions(root.path(), "/p").empty());
        // The whole file is set aside untouched, not repaired.
        EXPECT_EQ(read_text(root / "sessions/-p.json"), c.bytes);
    }
    tbk::testing::TempFolder empty;
    EXPECT_TRUE(session::list_sessions(empty.path(), "/p").empty());
}

TEST(SavedTabs, SaveFailsWithTheSystemTextWhenTheFolderCannotBeMade)
{
    tbk::testing::TempFolder root;
    // A file where the sessions folder should be.
    write_text(root / "sessions", "x");
    const auto saved = session::save_sessions(root.path(), "/p", {{"u", "claude", "N", std::nullopt}});
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().text.find("(os error "), std::string::npos) << saved.error().text;
    EXPECT_EQ(read_text(root / "sessions"), "x");
}
