// Units and outputs: enumeration of each source kind, rendering, output paths, the done check,
// the next pending unit, progress with abandoned units and the UUID form.
#include "heartbeat/units.hpp"

#include "support/temp_folder.hpp"

#include <fstream>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <regex>

using namespace tbk;
using namespace tbk::spool;

namespace {

void make_file(const std::filesystem::path& file, std::string_view text = "")
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

Campaign campaign_of(const tbk::testing::TempFolder& project, UnitSource source, std::string kind = "file")
{
    Campaign campaign;
    campaign.id = "c1";
    campaign.project = project.path().string();
    campaign.source = std::move(source);
    campaign.output = OutputConvention{"out", "{unit}.md", ".part", std::move(kind), std::nullopt, std::nullopt};
    return campaign;
}

std::vector<std::string> names(const std::vector<Unit>& units)
{
    std::vector<std::string> out;
    for (const auto& unit : units) out.push_back(unit.name);
    return out;
}

using Names = std::vector<std::string>;

TEST(UnitEnumeration, GlobListsMatchingFilesSortedByStem)
{
    tbk::testing::TempFolder project;
    for (const auto* name : {"b.md", "a.md", "notes.txt", "A.MD", "report-01.md", "report-1.md", "x.tar.md"})
        make_file(project / ("docs/" + std::string(name)));
    std::filesystem::create_directories(project / "docs/c.md");
    // A link to a file counts; a link to a folder does not.
    std::filesystem::create_symlink(project / "docs/a.md", project / "docs/l.md");
    std::filesystem::create_directory_symlink(project / "docs/c.md", project / "docs/d.md");

    const auto units = enumerate_units(campaign_of(project, GlobSource{"docs", "*.md"}));
    EXPECT_EQ(names(units), (Names{"a", "b", "l", "report-01", "report-1", "x.tar"}));
    ASSERT_FALSE(units.empty());
    EXPECT_EQ(units[0].path, (project / "docs/a.md").string());
    EXPECT_EQ(units[0].brief, std::nullopt);

    EXPECT_EQ(names(enumerate_units(campaign_of(project, GlobSource{"docs", "report-??.md"}))), (Names{"report-01"}));
    // An absolute root is used as it is; a folder that is gone gives nothing.
    EXPECT_EQ(names(enumerate_units(campaign_of(project, GlobSource{(project / "docs").string(), "?.MD"}))), (Names{"A"}));
    EXPECT_TRUE(enumerate_units(campaign_of(project, GlobSource{"gone", "*"})).empty());
}

TEST(UnitEnumeration, GlobKeepsDotFilesAndInvalidNames)
{
    tbk::testing::TempFolder project;
    make_file(project / "d/.env");
    EXPECT_EQ(names(enumerate_units(campaign_of(project, GlobSource{"d", "*"}))), (Names{".env"}));
    // A name that is not UTF-8 is shown with replacement characters and still matches "?".
    make_file(project / "e/\xFF.txt");
    const auto units = enumerate_units(campaign_of(project, GlobSource{"e", "?.txt"}));
    EXPECT_EQ(names(units), (Names{"\xEF\xBF\xBD"}));
}

TEST(GlobPattern, MatchesWholeNamesByCharacter)
{
    struct Case {
        std::string pattern;
        std::string name;
        bool matches;
    };
    for (const auto& c : std::vector<Case>{
             {"*", "", true},
             {"*.md", ".md", true},
             {"*.md", "a.mdx", false},
             {"a*b*c", "aXbYbZc", true},
             {"a*b*c", "aXbYc", true},
             {"a*b*c", "acb", false},
             {"?", "\xC3\xA9", true}, // one character, two bytes
             {"??", "\xC3\xA9", false},
             {"[ab]", "a", false},    // no character classes
             {"[ab]", "[ab]", true},
             {"\\*", "\\x", true},    // no escapes
         }) {
        SCOPED_TRACE(c.pattern + " / " + c.name);
        EXPECT_EQ(glob_matches(c.pattern, c.name), c.matches);
    }
}

TEST(UnitEnumeration, FileGivesOneUnitPerTrimmedLine)
{
    tbk::testing::TempFolder project;
    make_file(project / "units.txt", "  alpha  \n\nbeta\r\nalpha\n   \n");
    EXPECT_EQ(names(enumerate_units(campaign_of(project, FileSource{"units.txt"}))), (Names{"alpha", "beta", "alpha"}));
    make_file(project / "bad.txt", "ok\n\xC3(\n");
    EXPECT_TRUE(enumerate_units(campaign_of(project, FileSource{"bad.txt"})).empty());
    EXPECT_TRUE(enumerate_units(campaign_of(project, FileSource{"missing.txt"})).empty());
    // A folder where the file should be gives nothing.
    std::filesystem::create_directory(project / "folder.txt");
    EXPECT_TRUE(enumerate_units(campaign_of(project, FileSource{"folder.txt"})).empty());
}

TEST(UnitEnumeration, StopsAtTheUnitLimit)
{
    tbk::testing::TempFolder project;
    std::string lines;
    for (int line = 0; line <= 100'000; ++line) lines += "u" + std::to_string(line) + "\n";
    make_file(project / "many.txt", lines);
    const auto units = enumerate_units(campaign_of(project, FileSource{"many.txt"}));
    ASSERT_EQ(units.size(), 100'000u);
    EXPECT_EQ(units.back().name, "u99999");

    const auto range = enumerate_units(campaign_of(project, RangeSource{0, std::numeric_limits<std::uint64_t>::max(), 0}));
    EXPECT_EQ(range.size(), 100'000u);

    std::string brief = "# Units\n";
    for (int section = 0; section <= 100'000; ++section) brief += "## u" + std::to_string(section) + "\n";
    make_file(project / "brief.md", brief);
    EXPECT_EQ(enumerate_units(campaign_of(project, BriefSource{"brief.md"})).size(), 100'000u);

    std::filesystem::create_directory(project / "folder");
    for (int file = 0; file <= 100'000; ++file) std::ofstream(project / fmt::format("folder/u{:06}.md", file));
    EXPECT_EQ(enumerate_units(campaign_of(project, GlobSource{"folder", "*.md"})).size(), 100'000u);
}

TEST(UnitEnumeration, RangeCountsUpZeroPadded)
{
    tbk::testing::TempFolder project;
    EXPECT_EQ(names(enumerate_units(campaign_of(project, RangeSource{8, 11, 3}))), (Names{"008", "009", "010", "011"}));
    EXPECT_EQ(names(enumerate_units(campaign_of(project, RangeSource{99, 101, 0}))), (Names{"99", "100", "101"}));
    EXPECT_TRUE(enumerate_units(campaign_of(project, RangeSource{5, 4, 0})).empty());
    const auto top = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(names(enumerate_units(campaign_of(project, RangeSource{top, top, 0}))),
              (Names{"18446744073709551615"}));
}

TEST(UnitEnumeration, BriefSectionsBecomeUnits)
{
    tbk::testing::TempFolder project;
    make_file(project / "brief.md", "Intro text\n## Outside\nignored\n"
                                "# Units\nbefore any unit\n"
                                "## First task\r\n  line one  \n### Detail\nline two\n\n"
                                "  ## Second!!\n"
                                "# Notes\n## Not a unit\nmore text\n"
                                "# unit list\n## \xC3\x89tape 2 : donn\xC3\xA9\x65s\nbody");
    const auto units = enumerate_units(campaign_of(project, BriefSource{"brief.md"}));
    ASSERT_EQ(names(units), (Names{"first-task", "second", "\xC3\xA9tape-2-donn\xC3\xA9\x65s"}));
    EXPECT_EQ(units[0].brief, "line one  \n### Detail\nline two");
    EXPECT_EQ(units[1].brief, "");
    EXPECT_EQ(units[2].brief, "body");
    EXPECT_EQ(units[0].path, (project / "brief.md").string());

    make_file(project / "flat.md", "## One\n## Two\n# Overview\n## Three\n");
    EXPECT_TRUE(enumerate_units(campaign_of(project, BriefSource{"flat.md"})).empty());
    make_file(project / "none.md", "# Units\nno sections at all\n");
    EXPECT_TRUE(enumerate_units(campaign_of(project, BriefSource{"none.md"})).empty());
    make_file(project / "dup.md", "# Unités\n## A\n## a\n");
    EXPECT_EQ(names(enumerate_units(campaign_of(project, BriefSource{"dup.md"}))), (Names{"a", "a"}));
}

TEST(HeadingSlug, LowerCasesLettersAndJoinsTheRestWithDashes)
{
    struct Case {
        std::string heading;
        std::string slug;
    };
    for (const auto& c : std::vector<Case>{{"Fix the login page!", "fix-the-login-page"},
                                           {"\xC3\x89tape 2 : donn\xC3\xA9\x65s", "\xC3\xA9tape-2-donn\xC3\xA9\x65s"},
                                           {"  --Lead", "lead"},
                                           {"!!!", "unit"},
                                           {"", "unit"},
                                           {"a__b", "a-b"},
                                           {"\xC2\xBD cup", "\xC2\xBD-cup"}, // a fraction is a number
                                           {"\xC4\xB0", "i\xCC\x87"}}) {   // İ lower-cases to two characters
        SCOPED_TRACE(c.heading);
        EXPECT_EQ(heading_slug(c.heading), c.slug);
    }
}

TEST(UnitRendering, FillsNameBriefAndPath)
{
    EXPECT_EQ(render_unit_vars("{unit}|{brief}|{unit_path}|{unit}", Unit{"u", "/p/u.md", "  do it \n"}),
              "u|do it|/p/u.md|u");
    EXPECT_EQ(render_unit_vars("{unit}|{brief}|{unit_path}", Unit{"u", std::nullopt, std::nullopt}), "u||u");
    tbk::testing::TempFolder project;
    // A unit the source does not list is bare, so its path renders as its name.
    const auto unit = find_unit(campaign_of(project, RangeSource{1, 2, 0}), "zz");
    EXPECT_EQ(render_unit_vars("{unit_path}", unit), "zz");
}

TEST(UnitOutputs, PathsFollowTheConvention)
{
    tbk::testing::TempFolder project;
    auto campaign = campaign_of(project, RangeSource{1, 1, 0}, "ack_or_file");
    const Unit unit{"7", std::nullopt, std::nullopt};
    EXPECT_EQ(unit_output_path(campaign, unit), project / "out/7.md");
    EXPECT_EQ(unit_ack_path(campaign, unit), project / "out/ack/7.ok");
    campaign.output.ack_template = "acks/{unit}.done";
    EXPECT_EQ(unit_ack_path(campaign, unit), project / "out/acks/7.done");
    campaign.output.dir = "/abs/out";
    EXPECT_EQ(unit_output_path(campaign, unit), std::filesystem::path("/abs/out/7.md"));
    campaign.output.name_template = "/elsewhere/{unit}.md";
    EXPECT_EQ(unit_output_path(campaign, unit), std::filesystem::path("/elsewhere/7.md"));
    campaign.output.kind = "file";
    EXPECT_EQ(unit_ack_path(campaign, unit), std::nullopt);
}

TEST(UnitOutputs, EnsureOutputDirsCreatesTheTemplateFolders)
{
    tbk::testing::TempFolder project;
    auto campaign = campaign_of(project, RangeSource{1, 1, 0}, "ack_or_file");
    campaign.output.dir = ".tbk/heartbeat";
    campaign.output.name_template = "report/hb7-{unit}.md";
    campaign.output.decisions_template = "decisions/{unit}/d.md";
    ASSERT_TRUE(ensure_output_dirs(campaign).has_value());
    for (const auto* folder : {".tbk/heartbeat/report", ".tbk/heartbeat/ack", ".tbk/heartbeat/decisions/{unit}"})
        EXPECT_TRUE(std::filesystem::is_directory(project / folder)) << folder;

    // A file standing where a folder must go: the OS message comes back.
    make_file(project / "blocked");
    campaign.output.dir = "blocked/out";
    const auto error = ensure_output_dirs(campaign);
    ASSERT_FALSE(error.has_value());
    EXPECT_NE(error.error().text.find("os error"), std::string::npos) << error.error().text;

    // A "file" campaign creates the output folder only.
    tbk::testing::TempFolder other;
    auto plain = campaign_of(other, RangeSource{1, 1, 0}, "file");
    plain.output.name_template = "sub/{unit}.md";
    ASSERT_TRUE(ensure_output_dirs(plain).has_value());
    EXPECT_TRUE(std::filesystem::is_directory(other / "out"));
    EXPECT_FALSE(std::filesystem::exists(other / "out/sub"));
}

TEST(UnitDone, ChecksTheResultByKind)
{
    tbk::testing::TempFolder project;
    const Unit unit{"u", std::nullopt, std::nullopt};
    auto ack = campaign_of(project, RangeSource{1, 1, 0}, "ack_or_file");
    EXPECT_FALSE(unit_is_done(ack, unit));
    make_file(project / "out/u.md.part", "half");
    EXPECT_FALSE(unit_is_done(ack, unit));
    make_file(project / "out/ack/u.ok");
    EXPECT_TRUE(unit_is_done(ack, unit));

    auto file = campaign_of(project, RangeSource{1, 1, 0}, "file");
    EXPECT_FALSE(unit_is_done(file, unit)); // the acknowledgement counts only for ack_or_file
    std::filesystem::create_directories(project / "out/u.md");
    EXPECT_FALSE(unit_is_done(file, unit)); // a folder is no report
    std::filesystem::remove(project / "out/u.md");
    make_file(project / "out/u.md");
    EXPECT_TRUE(unit_is_done(file, unit));

    auto dir = campaign_of(project, RangeSource{1, 1, 0}, "dir");
    dir.output.name_template = "{unit}-dir";
    std::filesystem::create_directories(project / "out/u-dir");
    EXPECT_FALSE(unit_is_done(dir, unit));
    make_file(project / "out/u-dir/x");
    EXPECT_TRUE(unit_is_done(dir, unit));
    auto other_kind = campaign_of(project, RangeSource{1, 1, 0}, "File");
    EXPECT_TRUE(unit_is_done(other_kind, unit));
}

TEST(UnitProgress, SkipsClaimedFailedAbandonedAndDoneUnits)
{
    tbk::testing::TempFolder project;
    auto campaign = campaign_of(project, FileSource{"u.txt"});
    make_file(project / "u.txt", "u1\nu2\nu3\nu4\nu5\n");
    campaign.abandoned = {"u2"};
    EXPECT_EQ(campaign_progress(campaign), (Progress{4, 0}));
    EXPECT_EQ(next_pending_unit(campaign, {})->name, "u1");
    EXPECT_EQ(next_pending_unit(campaign, {"u1"})->name, "u3");
    campaign.failed_units = {"u3"};
    make_file(project / "out/u4.md");
    EXPECT_EQ(next_pending_unit(campaign, {"u1"})->name, "u5");
    EXPECT_EQ(next_pending_unit(campaign, {"u1", "u5"}), std::nullopt);
    EXPECT_EQ(campaign_progress(campaign), (Progress{4, 1}));
    // An abandoned unit that got done anyway counts in both.
    make_file(project / "out/u2.md");
    EXPECT_EQ(campaign_progress(campaign), (Progress{5, 2}));
    EXPECT_TRUE(is_unit_done(campaign, "u2"));
    EXPECT_FALSE(is_unit_done(campaign, "nope"));

    auto empty = campaign_of(project, RangeSource{3, 2, 0});
    empty.abandoned = {"x"};
    EXPECT_EQ(campaign_progress(empty), (Progress{0, 0}));
}

TEST(SessionUuid, HasTheVersionFourFormAndNeverRepeats)
{
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int count = 0; count < 1000; ++count) {
        const auto uuid = new_uuid_v4();
        EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
        EXPECT_TRUE(seen.insert(uuid).second) << uuid;
    }
    // Same millisecond, next sequence value: different texts.
    EXPECT_NE(uuid_v4_from(1'700'000'000'000, 5), uuid_v4_from(1'700'000'000'000, 6));
    // n = 1, a = 0: V = the golden-ratio constant, laid out lowest byte first.
    EXPECT_EQ(uuid_v4_from(0, 1), "157c4a7f-b979-479e-8000-000000000000");
}

TEST(SpoolLookups, FindTheWorkerCampaignAndTheCampaign)
{
    Spool spool;
    spool.workers.replace({Worker{.id = "w1", .campaign_id = "c1"}, Worker{.id = "w2", .campaign_id = "c2"}});
    Campaign first;
    first.id = "c2";
    first.label = "first";
    Campaign second = first;
    second.label = "second";
    spool.campaigns.replace({first, second});
    EXPECT_EQ(campaign_id_for_session(spool, "w2"), "c2");
    EXPECT_EQ(campaign_id_for_session(spool, "w3"), std::nullopt);
    EXPECT_EQ(find_campaign(spool.campaigns, "c2")->label, "first");
    EXPECT_EQ(find_campaign(spool.campaigns, "c9"), std::nullopt);
}

} // namespace
