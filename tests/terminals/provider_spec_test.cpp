// The launch options of every provider as the page receives them, and how option values become
// arguments and environment pairs.
#include "terminals/provider_spec.hpp"

#include <gtest/gtest.h>

using namespace tbk;
using namespace tbk::provider_spec;

namespace {

// One field as the provider tables give it. `flag` is the flag, or for a toggle its one
// argument; `placeholder` is the full dictionary key ("" when none); `choices` lists an enum's
// values with a "!" after the dangerous ones.
struct TableRow {
    std::string key;
    std::string kind;
    std::string flag;
    std::string emit;
    bool dangerous;
    std::string placeholder;
    std::vector<std::string> choices;
};

const std::map<std::string, std::vector<TableRow>>& tables()
{
    static const std::map<std::string, std::vector<TableRow>> rows = {
        {"claude",
         {
             {"model", "text", "--model", "space", false, "spec.claude.model.ph", {}},
             {"effort", "enum", "--effort", "space", false, "", {"low", "medium", "high", "xhigh", "max"}},
             {"permissionMode", "enum", "--permission-mode", "space", true, "",
              {"default", "plan", "acceptEdits!", "auto!", "dontAsk", "bypassPermissions!"}},
             {"dangerous", "toggle", "--dangerously-skip-permissions", "space", true, "", {}},
             {"addDir", "list", "--add-dir", "repeat", false, "spec.common.addDir.ph", {}},
             {"allowedTools", "list", "--allowedTools", "comma", false, "spec.claude.allowedTools.ph", {}},
             {"disallowedTools", "list", "--disallowedTools", "comma", false, "spec.claude.disallowedTools.ph", {}},
             {"mcpConfig", "list", "--mcp-config", "repeat", false, "spec.claude.mcpConfig.ph", {}},
             {"appendSystemPrompt", "text", "--append-system-prompt", "space", false, "spec.claude.appendSystemPrompt.ph", {}},
             {"ide", "toggle", "--ide", "space", false, "", {}},
             {"verbose", "toggle", "--verbose", "space", false, "", {}},
         }},
        {"codex",
         {
             {"model", "text", "--model", "space", false, "spec.codex.model.ph", {}},
             {"effort", "enum", "--config", "space", false, "", {"minimal", "low", "medium", "high", "xhigh"}},
             {"askForApproval", "enum", "--ask-for-approval", "space", true, "", {"untrusted", "on-request", "never!"}},
             {"sandbox", "enum", "--sandbox", "space", true, "", {"read-only", "workspace-write", "danger-full-access!"}},
             {"fullAuto", "toggle", "--full-auto", "space", false, "", {}},
             {"dangerous", "toggle", "--dangerously-bypass-approvals-and-sandbox", "space", true, "", {}},
             {"search", "toggle", "--search", "space", false, "", {}},
             {"profile", "text", "--profile", "space", false, "spec.codex.profile.ph", {}},
             {"oss", "toggle", "--oss", "space", false, "", {}},
             {"addDir", "list", "--add-dir", "repeat", false, "spec.common.addDir.ph", {}},
             {"config", "list", "--config", "repeat", false, "spec.codex.config.ph", {}},
         }},
        {"opencode",
         {
             {"model", "text", "--model", "space", false, "spec.opencode.model.ph", {}},
             {"agent", "text", "--agent", "space", false, "spec.opencode.agent.ph", {}},
             {"port", "text", "--port", "space", false, "spec.opencode.port.ph", {}},
             {"dangerous", "toggle", "", "space", true, "", {}},
         }},
        {"antigravity",
         {
             {"model", "text", "--model", "space", false, "spec.antigravity.model.ph", {}},
             {"effort", "enum", "--effort", "space", false, "", {"low", "medium", "high"}},
             {"mode", "enum", "--mode", "space", true, "", {"plan", "accept-edits!"}},
             {"dangerous", "toggle", "--dangerously-skip-permissions", "space", true, "", {}},
             {"sandbox", "toggle", "--sandbox", "space", false, "", {}},
             {"agent", "text", "--agent", "space", false, "spec.antigravity.agent.ph", {}},
             {"addDir", "list", "--add-dir", "repeat", false, "spec.common.addDir.ph", {}},
             {"project", "text", "--project", "space", false, "spec.antigravity.project.ph", {}},
             {"newProject", "toggle", "--new-project", "space", false, "", {}},
             {"logFile", "text", "--log-file", "space", false, "spec.antigravity.logFile.ph", {}},
         }},
        {"vibe",
         {
             {"model", "text", "--model", "space", false, "spec.vibe.model.ph", {}},
             {"agent", "enum", "--agent", "space", true, "", {"default", "plan", "accept-edits!", "auto-approve!"}},
             {"addDir", "list", "--add-dir", "repeat", false, "spec.common.addDir.ph", {}},
             {"config", "text", "--config", "space", false, "spec.vibe.config.ph", {}},
         }},
        {"kimi",
         {
             {"model", "text", "--model", "space", false, "spec.kimi.model.ph", {}},
             {"plan", "toggle", "--plan", "space", false, "", {}},
             {"auto", "toggle", "--auto", "space", true, "", {}},
             {"yolo", "toggle", "--yolo", "space", true, "", {}},
             {"skillsDir", "list", "--skills-dir", "repeat", false, "spec.kimi.skillsDir.ph", {}},
         }},
        {"cursor", {}},
    };
    return rows;
}

// Choice labels are dictionary keys except for the effort levels, which show their value.
bool labelled_by_value(const std::string& key) { return key == "effort"; }

Json expected_field(const std::string& provider, const TableRow& row)
{
    const std::string prefix = "spec." + provider + "." + row.key;
    Json options = Json::array();
    for (auto choice : row.choices) {
        const bool dangerous = choice.ends_with('!');
        if (dangerous) choice.pop_back();
        options.push_back(Json{{"value", choice},
                               {"label", labelled_by_value(row.key) ? choice : prefix + ".opt." + choice},
                               {"dangerous", dangerous}});
    }
    const bool toggle = row.kind == "toggle";
    Json on_args = toggle && !row.flag.empty() ? Json::array({row.flag}) : Json::array();
    Json on_env = provider == "opencode" && row.key == "dangerous"
        ? Json::array({"OPENCODE_PERMISSION", R"({"*":"allow"})"})
        : Json(nullptr);
    return Json{{"key", row.key},
                {"label", prefix + ".label"},
                {"help", prefix + ".help"},
                {"kind", row.kind},
                {"dangerous", row.dangerous},
                {"flag", toggle ? "" : row.flag},
                {"valuePrefix", provider == "codex" && row.key == "effort" ? "model_reasoning_effort=" : ""},
                {"emit", row.emit},
                {"placeholder", row.placeholder},
                {"options", options},
                {"onArgs", on_args},
                {"onEnv", on_env}};
}

Json common_field(const std::string& key, const std::string& kind)
{
    return Json{{"key", key},
                {"label", "spec.common." + key + ".label"},
                {"help", "spec.common." + key + ".help"},
                {"kind", kind},
                {"dangerous", false},
                {"flag", ""},
                {"valuePrefix", ""},
                {"emit", "space"},
                {"placeholder", ""},
                {"options", Json::array()},
                {"onArgs", Json::array()},
                {"onEnv", nullptr}};
}

} // namespace

TEST(ProviderSpecs, MatchTheProviderTablesFieldByField)
{
    const std::vector<std::pair<std::string, std::string>> names = {
        {"claude", "Claude"}, {"codex", "Codex"}, {"opencode", "OpenCode"}, {"antigravity", "Antigravity"},
        {"vibe", "Vibe"},     {"kimi", "Kimi Code"}, {"cursor", "Cursor Agent"},
    };
    const auto specs = all_specs();
    ASSERT_EQ(specs.size(), names.size());
    for (std::size_t index = 0; index < names.size(); ++index) {
        const auto& [id, name] = names[index];
        SCOPED_TRACE(id);
        const Json encoded = encode(specs[index]);
        // Keys in their declared order, as the page and the stored forms rely on.
        ASSERT_EQ(encoded.begin().key(), "provider");
        EXPECT_EQ(encoded["provider"], id);
        EXPECT_EQ(encoded["label"], name);
        Json expected = Json::array();
        for (const auto& row : tables().at(id)) expected.push_back(expected_field(id, row));
        expected.push_back(common_field("extraArgs", "args"));
        expected.push_back(common_field("env", "keyval"));
        ASSERT_EQ(encoded["fields"].size(), expected.size());
        for (std::size_t field = 0; field < expected.size(); ++field) {
            // Compared as text: ordered JSON equality would not show which key is out of place.
            EXPECT_EQ(encoded["fields"][field].dump(), expected[field].dump());
        }
        EXPECT_EQ(display_name(id), name);
    }
}

TEST(ProviderSpecs, FieldCountsPerProvider)
{
    const std::vector<std::pair<std::string, std::size_t>> counts = {
        {"claude", 13}, {"codex", 13}, {"opencode", 6}, {"antigravity", 12}, {"vibe", 6}, {"kimi", 7}, {"cursor", 2},
    };
    for (const auto& [id, count] : counts) EXPECT_EQ(specs_for(id).size(), count) << id;
    EXPECT_EQ(provider_ids(), (std::vector<std::string>{"claude", "codex", "opencode", "antigravity", "vibe", "kimi", "cursor"}));
}

TEST(ProviderSpecs, UnknownIdsHaveNoFieldsAndNoName)
{
    for (const std::string id : {"", "Claude", "KIMI", "gemini", "claude "}) {
        EXPECT_TRUE(specs_for(id).empty()) << id;
        EXPECT_EQ(display_name(id), "?") << id;
    }
}

TEST(ProviderSpecs, EveryFieldWritesTwelveKeysInOrder)
{
    const std::vector<std::string> keys = {"key",  "label",       "help", "kind",    "dangerous", "flag",
                                           "valuePrefix", "emit", "placeholder", "options", "onArgs", "onEnv"};
    for (const auto& spec : all_specs()) {
        for (const auto& field : spec.fields) {
            const Json encoded = encode(field);
            std::vector<std::string> written;
            for (const auto& item : encoded.items()) written.push_back(item.key());
            EXPECT_EQ(written, keys) << spec.provider << "." << field.key;
        }
    }
}
