#include "core/target.hpp"

#include <gtest/gtest.h>

using namespace tbk;

namespace {

struct TargetCase {
    const char* name;
    const char* json;
    std::optional<Target> expected; ///< Absent: refused.
};

class TargetForms : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetForms, AcceptedAndRefused)
{
    const auto& c = GetParam();
    Target target = WslTarget{"unchanged"};
    const auto decoded = decode(parse_json(c.json).value(), target);
    if (c.expected) {
        ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
        EXPECT_EQ(target, *c.expected);
    } else {
        ASSERT_FALSE(decoded.has_value());
        EXPECT_FALSE(decoded.error().text.empty());
        EXPECT_EQ(target, Target{WslTarget{"unchanged"}}) << "a refused form must not change the value";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TargetForms, ::testing::ValuesIn(std::vector<TargetCase>{
    {"Local", R"({"kind":"local"})", LocalTarget{}},
    {"LocalIgnoresDistro", R"({"kind":"local","distro":"Ubuntu"})", LocalTarget{}},
    {"Wsl", R"({"kind":"wsl","distro":"Ubuntu"})", WslTarget{"Ubuntu"}},
    {"WslFurtherKeys", R"({"distro":"Ubuntu-22.04","x":[1],"kind":"wsl"})", WslTarget{"Ubuntu-22.04"}},
    {"WslNameKeptAsReceived", R"({"kind":"wsl","distro":"my_Distro.v2"})", WslTarget{"my_Distro.v2"}},
    {"MissingKind", R"({"distro":"Ubuntu"})", std::nullopt},
    {"KindOtherCase", R"({"kind":"WSL","distro":"Ubuntu"})", std::nullopt},
    {"KindUnknown", R"({"kind":"moon"})", std::nullopt},
    {"KindNotText", R"({"kind":1})", std::nullopt},
    {"WslWithoutDistro", R"({"kind":"wsl"})", std::nullopt},
    {"WslDistroNotText", R"({"kind":"wsl","distro":5})", std::nullopt},
    {"NotAnObject", R"("local")", std::nullopt},
    // Names WSL cannot have never reach a wsl.exe argument or a share path.
    {"WslEmptyName", R"({"kind":"wsl","distro":""})", std::nullopt},
    {"WslNameWithSpace", R"({"kind":"wsl","distro":"Debian 11"})", std::nullopt},
    {"WslNameWithSeparator", R"({"kind":"wsl","distro":"Ubuntu\\..\\C$"})", std::nullopt},
    {"WslNameWithSlash", R"({"kind":"wsl","distro":"a/b"})", std::nullopt},
    {"WslNameWithNul", R"({"kind":"wsl","distro":"a\u0000b"})", std::nullopt},
}), [](const auto& info) { return std::string(info.param.name); });

TEST(TargetForms, EncodesKindFirstAndRoundTrips)
{
    EXPECT_EQ(to_compact_json(encode(Target{LocalTarget{}})), R"({"kind":"local"})");
    EXPECT_EQ(to_compact_json(encode(Target{WslTarget{"Ubuntu"}})), R"({"kind":"wsl","distro":"Ubuntu"})");
}

TEST(TargetForms, EqualityComparesNamesByteForByte)
{
    EXPECT_EQ(Target{LocalTarget{}}, Target{LocalTarget{}});
    EXPECT_NE(Target{WslTarget{"Ubuntu"}}, Target{WslTarget{"ubuntu"}});
    EXPECT_NE(Target{WslTarget{"Ubuntu"}}, Target{LocalTarget{}});
}

TEST(ProjectRefForms, PathRequiredTargetLocalByDefault)
{
    ProjectRef project;
    ASSERT_TRUE(decode(parse_json(R"({"path":"C:\\work\\app","extra":1})").value(), project).has_value());
    EXPECT_EQ(project, (ProjectRef{"C:\\work\\app", LocalTarget{}}));

    ASSERT_TRUE(decode(parse_json(R"({"path":"/home/dev","target":{"kind":"wsl","distro":"Ubuntu"}})").value(), project).has_value());
    EXPECT_EQ(project, (ProjectRef{"/home/dev", WslTarget{"Ubuntu"}}));
    EXPECT_EQ(to_compact_json(encode(project)), R"({"path":"/home/dev","target":{"kind":"wsl","distro":"Ubuntu"}})");

    const auto missing_path = decode(parse_json(R"({"target":{"kind":"local"}})").value(), project);
    ASSERT_FALSE(missing_path.has_value());
    EXPECT_EQ(missing_path.error().text, "missing field `path`");
    const auto bad_target = decode(parse_json(R"({"path":"/p","target":{"kind":"wsl"}})").value(), project);
    ASSERT_FALSE(bad_target.has_value());
    EXPECT_NE(bad_target.error().text.find("distro"), std::string::npos) << bad_target.error().text;
}

} // namespace
