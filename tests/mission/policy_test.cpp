// Policy rules and mc/policies.json: the accepted JSON forms, the one written form, a full file
// that survives a load and a save, and the files that load as an empty list.
#include "mission/policy.hpp"

// The temporary data root and file helpers are shared with the heartbeat store tests.
#include "heartbeat/store_files.hpp"

#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::policy;
using namespace tbk::store_files;

namespace {

TEST(PoliciesPath, IsUnderTheMissionControlFolder)
{
    EXPECT_EQ(policies_path("/data/root"), std::filesystem::path("/data/root/mc/policies.json"));
}

TEST(PolicyFile, SavesWhatItLoadedByteForByte)
{
    TempRoot root;
    const auto original = case_file("mission", "policies.json");
    write_text(policies_path(root.path()), original);

    ::testing::internal::CaptureStderr();
    const auto policies = load_policies(root.path());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(policies.size(), Json::parse(original).size());

    // Every matcher type, scope kind, effect and origin is in the case file.
    ASSERT_TRUE(save_policies(root.path(), policies).has_value());
    EXPECT_EQ(read_text(policies_path(root.path())), original);
}

TEST(PolicyFile, SaveCreatesTheFolderAndWritesAnEmptyArray)
{
    TempRoot root;
    ASSERT_TRUE(save_policies(root.path(), {}).has_value());
    EXPECT_EQ(read_text(policies_path(root.path())), "[]");
    EXPECT_TRUE(load_policies(root.path()).empty());
    EXPECT_EQ(entry_names(root.path() / "mc"), std::vector<std::string>{"policies.json"});
}

TEST(PolicyFile, MissingFileLoadsEmptyAndCreatesNothing)
{
    TempRoot root;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(load_policies(root.path()).empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(entry_names(root.path()).empty());
}

struct PolicyFormCase {
    std::string_view name;
    std::string_view input;
    std::string_view written;
};

class PolicyForms : public ::testing::TestWithParam<PolicyFormCase> {};

TEST_P(PolicyForms, ReadsTheFormAndWritesTheCanonicalOne)
{
    const auto& c = GetParam();
    Policy policy;
    const auto decoded = decode(Json::parse(c.input), policy);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    // ordered_json compares members in order: the key order is checked too.
    EXPECT_EQ(encode(policy), Json::parse(c.written)) << encode(policy).dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyForms,
    ::testing::ValuesIn(std::vector<PolicyFormCase>{
        {"ObjectWithDefaults",
         R"({"effect":"allow","matcher":{"type":"action_exact","value":"Bash ls"},"scope":{"kind":"global"},"id":"p1"})",
         R"({"id":"p1","scope":{"kind":"global"},"provider":null,"matcher":{"type":"action_exact","value":"Bash ls"},
             "effect":"allow","created_at":0,"origin":"user","enabled":true})"},
        {"UnknownKeysDropped",
         R"({"id":"p1","scope":{"kind":"project","path":"/a","label":"x"},"provider":null,
             "matcher":{"value":"git ","type":"action_prefix","weight":2},"effect":"deny","note":"n"})",
         R"({"id":"p1","scope":{"kind":"project","path":"/a"},"provider":null,"matcher":{"type":"action_prefix","value":"git "},
             "effect":"deny","created_at":0,"origin":"user","enabled":true})"},
        {"GlobalScopeIgnoresPath", R"({"id":"p","scope":{"path":"/a","kind":"global"},
             "matcher":{"type":"path_glob","value":"*"},"effect":"ask"})",
         R"({"id":"p","scope":{"kind":"global"},"provider":null,"matcher":{"type":"path_glob","value":"*"},
             "effect":"ask","created_at":0,"origin":"user","enabled":true})"},
        {"ArrayOfFive", R"(["p",["project","/a"],null,["command_regex","^rm"],"deny"])",
         R"({"id":"p","scope":{"kind":"project","path":"/a"},"provider":null,"matcher":{"type":"command_regex","value":"^rm"},
             "effect":"deny","created_at":0,"origin":"user","enabled":true})"},
        {"ArrayOfSixWithNegativeTime", R"(["p",["global"],"codex",["action_prefix",""],"allow",-5])",
         R"({"id":"p","scope":{"kind":"global"},"provider":"codex","matcher":{"type":"action_prefix","value":""},
             "effect":"allow","created_at":-5,"origin":"user","enabled":true})"},
        {"ArrayOfSevenWithLargestTime", R"(["p",{"kind":"global"},null,{"type":"path_glob","value":"*"},"deny",9223372036854775807,"user"])",
         R"({"id":"p","scope":{"kind":"global"},"provider":null,"matcher":{"type":"path_glob","value":"*"},
             "effect":"deny","created_at":9223372036854775807,"origin":"user","enabled":true})"},
        {"ChoiceKindAsUnitVariantObject", R"({"id":"p","scope":["global"],"matcher":["signature_kind",{"reject":null}],"effect":"deny"})",
         R"({"id":"p","scope":{"kind":"global"},"provider":null,"matcher":{"type":"signature_kind","value":"reject"},
             "effect":"deny","created_at":0,"origin":"user","enabled":true})"},
        {"ArrayOfEightWithEnumObjects",
         R"(["p",["global"],"claude",["signature_kind","approve"],{"ask":null},5,{"learned_from_triage":null},false])",
         R"({"id":"p","scope":{"kind":"global"},"provider":"claude","matcher":{"type":"signature_kind","value":"approve"},
             "effect":"ask","created_at":5,"origin":"learned_from_triage","enabled":false})"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

Json policy_without(Json record, std::string_view key)
{
    record.erase(std::string(key));
    return record;
}

Json policy_with(Json record, std::string_view key, Json value)
{
    record[std::string(key)] = std::move(value);
    return record;
}

const Json policy = Json::parse(
    R"({"id":"p1","scope":{"kind":"global"},"matcher":{"type":"action_exact","value":"x"},"effect":"allow"})");

std::string policies_file_of(const Json& record)
{
    return Json::array({record}).dump();
}

struct PolicyInvalidCase {
    std::string_view name;
    std::string text;
};

class PolicyFileRefused : public ::testing::TestWithParam<PolicyInvalidCase> {};

TEST_P(PolicyFileRefused, LoadsEmptyAndKeepsTheFileAside)
{
    const auto& c = GetParam();
    TempRoot root;
    const auto file = policies_path(root.path());
    write_text(file, c.text);

    ::testing::internal::CaptureStderr();
    const auto policies = load_policies(root.path());
    const auto message = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(policies.empty());
    EXPECT_EQ(read_text(file), c.text) << "the file itself stays as it was";
    const auto copies = invalid_copies(file);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_text(copies.front()), c.text);
    EXPECT_TRUE(message.starts_with("mc: policies.json ")) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PolicyFileRefused,
    ::testing::ValuesIn(std::vector<PolicyInvalidCase>{
        // Not one JSON array of policies.
        {"NotArray", policy.dump()},
        {"TrailingText", "[]x"},
        {"ByteOrderMark", "\xEF\xBB\xBF[]"},
        {"NotUtf8", "[\"\xC3\"]"},
        {"DuplicateKey", "[{\"effect\":\"deny\"," + policy.dump().substr(1) + "]"},
        {"OneBadAmongGood", Json::array({policy, policy_without(policy, "effect"), policy}).dump()},
        // Required members.
        {"MissingId", policies_file_of(policy_without(policy, "id"))},
        {"MissingScope", policies_file_of(policy_without(policy, "scope"))},
        {"MissingMatcher", policies_file_of(policy_without(policy, "matcher"))},
        {"MissingEffect", policies_file_of(policy_without(policy, "effect"))},
        // Wrong values.
        {"EffectCapitalised", policies_file_of(policy_with(policy, "effect", "Allow"))},
        {"EffectUnknown", policies_file_of(policy_with(policy, "effect", "maybe"))},
        {"EffectObjectWithValue", policies_file_of(policy_with(policy, "effect", Json::parse(R"({"allow":1})")))},
        {"EffectObjectWithTwoKeys", policies_file_of(policy_with(policy, "effect", Json::parse(R"({"allow":null,"deny":null})")))},
        {"OriginUnknown", policies_file_of(policy_with(policy, "origin", "imported"))},
        {"EnabledNull", policies_file_of(policy_with(policy, "enabled", nullptr))},
        {"CreatedAtText", policies_file_of(policy_with(policy, "created_at", "1700000000000"))},
        {"ProviderNumber", policies_file_of(policy_with(policy, "provider", 7))},
        {"ScopeProjectWithoutPath", policies_file_of(policy_with(policy, "scope", Json::parse(R"({"kind":"project"})")))},
        {"ScopeUnknownKind", policies_file_of(policy_with(policy, "scope", Json::parse(R"({"kind":"folder","path":"/a"})")))},
        {"ScopeMissingKind", policies_file_of(policy_with(policy, "scope", Json::parse(R"({"path":"/a"})")))},
        {"ScopeBareString", policies_file_of(policy_with(policy, "scope", "global"))},
        {"ScopeArrayWithExtraValue", policies_file_of(policy_with(policy, "scope", Json::parse(R"(["global","/a"])")))},
        {"MatcherUnknownType", policies_file_of(policy_with(policy, "matcher", Json::parse(R"({"type":"exact","value":"x"})")))},
        {"MatcherMissingValue", policies_file_of(policy_with(policy, "matcher", Json::parse(R"({"type":"action_exact"})")))},
        {"MatcherMissingType", policies_file_of(policy_with(policy, "matcher", Json::parse(R"({"value":"x"})")))},
        {"MatcherValueNotText", policies_file_of(policy_with(policy, "matcher", Json::parse(R"({"type":"action_exact","value":5})")))},
        {"MatcherSignatureKindUnknown",
         policies_file_of(policy_with(policy, "matcher", Json::parse(R"({"type":"signature_kind","value":"approve_once"})")))},
        {"MatcherArrayOfThree", policies_file_of(policy_with(policy, "matcher", Json::parse(R"(["action_exact","x","y"])")))},
        {"MatcherValueNull", policies_file_of(policy_with(policy, "matcher", Json::parse(R"({"type":"action_exact","value":null})")))},
        {"SignatureKindObjectWithValue",
         policies_file_of(policy_with(policy, "matcher", Json::parse(R"({"type":"signature_kind","value":{"approve":1}})")))},
        {"IdNull", policies_file_of(policy_with(policy, "id", nullptr))},
        {"EnabledNumber", policies_file_of(policy_with(policy, "enabled", 1))},
        // Integer ranges: created_at is a signed 64-bit integer.
        {"CreatedAtBeyondSigned64", "[" + policy.dump().substr(0, policy.dump().size() - 1) + R"(,"created_at":9223372036854775808}])"},
        {"CreatedAtFraction", policies_file_of(policy_with(policy, "created_at", 1.5))},
        // Names are compared exactly.
        {"OriginCapitalised", policies_file_of(policy_with(policy, "origin", "User"))},
        {"ScopeKindCapitalised", policies_file_of(policy_with(policy, "scope", Json::parse(R"({"kind":"Global"})")))},
        {"MatcherTypeCapitalised", policies_file_of(policy_with(policy, "matcher", Json::parse(R"({"type":"Action_exact","value":"x"})")))},
        {"SignatureKindCapitalised",
         policies_file_of(policy_with(policy, "matcher", Json::parse(R"({"type":"signature_kind","value":"Approve"})")))},
        // A key given twice, at any depth.
        {"DuplicatePathInScope", R"([{"id":"p","scope":{"kind":"project","path":"/a","path":"/b"},)"
                                 R"("matcher":{"type":"action_exact","value":"x"},"effect":"allow"}])"},
        {"DuplicateValueInMatcher", R"([{"id":"p","scope":{"kind":"global"},)"
                                    R"("matcher":{"type":"action_exact","value":"x","value":"y"},"effect":"allow"}])"},
        // Array form: five to eight values.
        {"ArrayOfFour", R"([["p",["global"],null,["action_exact","x"]]])"},
        {"ArrayOfNine", R"([["p",["global"],null,["action_exact","x"],"allow",0,"user",true,1]])"},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PolicyFile, MinimalPolicyOfTheInvalidCasesLoads)
{
    TempRoot root;
    write_text(policies_path(root.path()), policies_file_of(policy));
    const auto policies = load_policies(root.path());
    ASSERT_EQ(policies.size(), 1u);
    EXPECT_EQ(policies.front().id, "p1");
    EXPECT_EQ(policies.front().matcher, Matcher{ActionExact{"x"}});
}

// A file that could not be read leaves a copy aside, so that the rewrite of the first change
// cannot take the user's rules with it.
TEST(PolicyFile, TheSaveAfterARefusedFileKeepsTheRulesItCouldNotRead)
{
    TempRoot root;
    const auto file = policies_path(root.path());
    const auto original = case_file("mission", "policies.json");
    // One bad rule among the user's good ones.
    auto broken = Json::parse(original);
    broken.push_back(policy_without(policy, "effect"));
    write_text(file, broken.dump(2));

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(load_policies(root.path()).empty());
    (void)::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(save_policies(root.path(), {Policy{.id = "p9", .scope = GlobalScope{}, .matcher = ActionExact{"Bash(ls)"}}}).has_value());
    EXPECT_EQ(Json::parse(read_text(file)).size(), 1u);
    const auto copies = invalid_copies(file);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(read_text(copies.front()), broken.dump(2));
    // The good rules of the copy are all there to recover.
    EXPECT_EQ(Json::parse(read_text(copies.front())).size(), Json::parse(original).size() + 1);
}

} // namespace
