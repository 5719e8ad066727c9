#include "terminals/provider_spec.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <array>

namespace tbk::provider_spec {

namespace {

/// Builds the fields of one provider with the dictionary keys that follow from its id.
class FieldMaker {
public:
    explicit FieldMaker(std::string_view provider) : m_provider(provider) {}

    SpecField text(std::string_view key, std::string_view flag) const
    {
        auto field = base(key, "text");
        field.flag = flag;
        field.placeholder = dictionary_key(key, "ph");
        return field;
    }

    /// An enum whose choice labels are dictionary keys.
    SpecField choices(std::string_view key, std::string_view flag,
                      std::initializer_list<std::pair<std::string_view, bool>> values) const
    {
        auto field = base(key, "enum");
        field.flag = flag;
        for (const auto& [value, dangerous] : values)
            field.options.push_back({std::string(value), dictionary_key(key, "opt." + std::string(value)), dangerous});
        field.dangerous = std::ranges::any_of(field.options, &SpecOption::dangerous);
        return field;
    }

    /// An enum of effort levels, labelled by their own value; none is dangerous.
    SpecField levels(std::string_view key, std::string_view flag, std::initializer_list<std::string_view> values) const
    {
        auto field = base(key, "enum");
        field.flag = flag;
        for (const auto value : values) field.options.push_back({std::string(value), std::string(value), false});
        return field;
    }

    /// A list; `placeholder` is the whole dictionary key.
    SpecField list(std::string_view key, std::string_view flag, std::string_view emit, std::string placeholder) const
    {
        auto field = base(key, "list");
        field.flag = flag;
        field.emit = emit;
        field.placeholder = std::move(placeholder);
        return field;
    }

    /// A list whose placeholder key is the field's own.
    SpecField own_list(std::string_view key, std::string_view flag, std::string_view emit) const
    {
        return list(key, flag, emit, dictionary_key(key, "ph"));
    }

    SpecField add_dir() const { return list("addDir", "--add-dir", "repeat", "spec.common.addDir.ph"); }

    SpecField toggle(std::string_view key, std::string_view argument, bool dangerous = false) const
    {
        auto field = base(key, "toggle");
        field.onArgs = {std::string(argument)};
        field.dangerous = dangerous;
        return field;
    }

    /// The two fields that end every provider's list.
    static std::array<SpecField, 2> common()
    {
        SpecField extra_args;
        extra_args.key = "extraArgs";
        extra_args.label = "spec.common.extraArgs.label";
        extra_args.help = "spec.common.extraArgs.help";
        extra_args.kind = "args";
        SpecField env;
        env.key = "env";
        env.label = "spec.common.env.label";
        env.help = "spec.common.env.help";
        env.kind = "keyval";
        return {extra_args, env};
    }

    SpecField base(std::string_view key, std::string_view kind) const
    {
        SpecField field;
        field.key = key;
        field.label = dictionary_key(key, "label");
        field.help = dictionary_key(key, "help");
        field.kind = kind;
        return field;
    }

private:
    std::string dictionary_key(std::string_view key, std::string_view suffix) const
    {
        return "spec." + std::string(m_provider) + "." + std::string(key) + "." + std::string(suffix);
    }

    std::string_view m_provider;
};

std::vector<SpecField> with_common(std::vector<SpecField> fields)
{
    for (auto& field : FieldMaker::common()) fields.push_back(std::move(field));
    return fields;
}

std::vector<SpecField> claude_fields()
{
    const FieldMaker make("claude");
    return with_common({
        make.text("model", "--model"),
        make.levels("effort", "--effort", {"low", "medium", "high", "xhigh", "max"}),
        make.choices("permissionMode", "--permission-mode",
                     {{"default", false}, {"plan", false}, {"acceptEdits", true}, {"auto", true}, {"dontAsk", false},
                      {"bypassPermissions", true}}),
        make.toggle("dangerous", "--dangerously-skip-permissions", true),
        make.add_dir(),
        make.own_list("allowedTools", "--allowedTools", "comma"),
        make.own_list("disallowedTools", "--disallowedTools", "comma"),
        make.own_list("mcpConfig", "--mcp-config", "repeat"),
        make.text("appendSystemPrompt", "--append-system-prompt"),
        make.toggle("ide", "--ide"),
        make.toggle("verbose", "--verbose"),
    });
}

std::vector<SpecField> codex_fields()
{
    const FieldMaker make("codex");
    // Codex has no effort flag: the effort goes through a configuration override.
    auto effort = make.levels("effort", "--config", {"minimal", "low", "medium", "high", "xhigh"});
    effort.valuePrefix = "model_reasoning_effort=";
    return with_common({
        make.text("model", "--model"),
        std::move(effort),
        make.choices("askForApproval", "--ask-for-approval", {{"untrusted", false}, {"on-request", false}, {"never", true}}),
        make.choices("sandbox", "--sandbox",
                     {{"read-only", false}, {"workspace-write", false}, {"danger-full-access", true}}),
        make.toggle("fullAuto", "--full-auto"),
        make.toggle("dangerous", "--dangerously-bypass-approvals-and-sandbox", true),
        make.toggle("search", "--search"),
        make.text("profile", "--profile"),
        make.toggle("oss", "--oss"),
        make.add_dir(),
        make.own_list("config", "--config", "repeat"),
    });
}

std::vector<SpecField> opencode_fields()
{
    const FieldMaker make("opencode");
    // OpenCode takes its permissions from the environment only.
    auto dangerous = make.base("dangerous", "toggle");
    dangerous.dangerous = true;
    dangerous.onEnv = EnvPair{"OPENCODE_PERMISSION", R"({"*":"allow"})"};
    return with_common({
        make.text("model", "--model"),
        make.text("agent", "--agent"),
        make.text("port", "--port"),
        std::move(dangerous),
    });
}

std::vector<SpecField> antigravity_fields()
{
    const FieldMaker make("antigravity");
    return with_common({
        make.text("model", "--model"),
        make.levels("effort", "--effort", {"low", "medium", "high"}),
        make.choices("mode", "--mode", {{"plan", false}, {"accept-edits", true}}),
        make.toggle("dangerous", "--dangerously-skip-permissions", true),
        make.toggle("sandbox", "--sandbox"),
        make.text("agent", "--agent"),
        make.add_dir(),
        make.text("project", "--project"),
        make.toggle("newProject", "--new-project"),
        make.text("logFile", "--log-file"),
    });
}

std::vector<SpecField> vibe_fields()
{
    const FieldMaker make("vibe");
    return with_common({
        make.text("model", "--model"),
        make.choices("agent", "--agent",
                     {{"default", false}, {"plan", false}, {"accept-edits", true}, {"auto-approve", true}}),
        make.add_dir(),
        make.text("config", "--config"),
    });
}

std::vector<SpecField> kimi_fields()
{
    const FieldMaker make("kimi");
    return with_common({
        make.text("model", "--model"),
        make.toggle("plan", "--plan"),
        make.toggle("auto", "--auto", true),
        make.toggle("yolo", "--yolo", true),
        make.own_list("skillsDir", "--skills-dir", "repeat"),
    });
}

struct ProviderEntry {
    std::string_view id;
    std::string_view name;
    std::vector<SpecField> (*fields)();
};

constexpr std::array<ProviderEntry, 7> providers = {{
    {"claude", "Claude", claude_fields},
    {"codex", "Codex", codex_fields},
    {"opencode", "OpenCode", opencode_fields},
    {"antigravity", "Antigravity", antigravity_fields},
    {"vibe", "Vibe", vibe_fields},
    {"kimi", "Kimi Code", kimi_fields},
    {"cursor", "Cursor Agent", [] { return with_common({}); }},
}};

const ProviderEntry* find_provider(std::string_view id)
{
    const auto found = std::ranges::find(providers, id, &ProviderEntry::id);
    return found == providers.end() ? nullptr : &*found;
}

} // namespace

const std::vector<std::string>& provider_ids()
{
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> list;
        for (const auto& entry : providers) list.emplace_back(entry.id);
        return list;
    }();
    return ids;
}

std::vector<SpecField> specs_for(std::string_view provider)
{
    const auto* entry = find_provider(provider);
    return entry ? entry->fields() : std::vector<SpecField>{};
}

std::string display_name(std::string_view provider)
{
    const auto* entry = find_provider(provider);
    return entry ? std::string(entry->name) : "?";
}

std::vector<ProviderSpec> all_specs()
{
    std::vector<ProviderSpec> specs;
    for (const auto& entry : providers) specs.push_back({std::string(entry.id), std::string(entry.name), entry.fields()});
    return specs;
}

Json encode(const SpecOption& option)
{
    Json object = Json::object();
    object["value"] = option.value;
    object["label"] = option.label;
    object["dangerous"] = option.dangerous;
    return object;
}

Json encode(const SpecField& field)
{
    Json object = Json::object();
    object["key"] = field.key;
    object["label"] = field.label;
    object["help"] = field.help;
    object["kind"] = field.kind;
    object["dangerous"] = field.dangerous;
    object["flag"] = field.flag;
    object["valuePrefix"] = field.valuePrefix;
    object["emit"] = field.emit;
    object["placeholder"] = field.placeholder;
    Json options = Json::array();
    for (const auto& option : field.options) options.push_back(encode(option));
    object["options"] = std::move(options);
    object["onArgs"] = field.onArgs;
    object["onEnv"] = field.onEnv ? Json::array({field.onEnv->first, field.onEnv->second}) : Json(nullptr);
    return object;
}

Json encode(const ProviderSpec& spec)
{
    Json object = Json::object();
    object["provider"] = spec.provider;
    object["label"] = spec.label;
    Json fields = Json::array();
    for (const auto& field : spec.fields) fields.push_back(encode(field));
    object["fields"] = std::move(fields);
    return object;
}

namespace {

/// The items of a list value: the trimmed non-empty lines of a text, or the trimmed non-empty
/// texts of an array (other elements skipped); nothing for any other value.
std::vector<std::string> list_items(const Json* value)
{
    if (!value) return {};
    if (value->is_string()) return trimmed_lines(value->get_ref<const std::string&>());
    std::vector<std::string> items;
    if (!value->is_array()) return items;
    for (const auto& element : *value) {
        if (!element.is_string()) continue;
        const auto trimmed = trim_white_space(element.get_ref<const std::string&>());
        if (!trimmed.empty()) items.emplace_back(trimmed);
    }
    return items;
}

/// Words that would turn the interactive agent into a one-shot run or change its output
/// format; an additional-arguments line that starts with one of them is dropped.
constexpr std::array<std::string_view, 7> refused_first_words = {
    "--print", "-p", "--prompt", "--output-format", "--print-timeout", "--json-schema", "exec",
};

bool is_refused_line(std::string_view line)
{
    auto word = first_word(line);
    word = word.substr(0, word.find('='));
    return std::ranges::find(refused_first_words, word) != refused_first_words.end();
}

void add_keyval_pairs(const Json* value, std::vector<EnvPair>& environment)
{
    if (!value) return;
    if (value->is_string()) {
        std::string_view text = value->get_ref<const std::string&>();
        std::size_t start = 0;
        while (start <= text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            auto line = text.substr(start, end - start);
            if (line.ends_with('\r')) line.remove_suffix(1);
            start = end + 1;
            const auto equals = line.find('=');
            if (equals == std::string_view::npos) continue;
            const auto name = trim_white_space(line.substr(0, equals));
            if (name.empty()) continue;
            environment.emplace_back(std::string(name), std::string(trim_white_space(line.substr(equals + 1))));
        }
        return;
    }
    if (!value->is_object()) return;
    // The object's own order is the order it was written in; pairs follow the names' byte order.
    std::vector<EnvPair> pairs;
    for (const auto& [name, entry] : value->items())
        if (entry.is_string()) pairs.emplace_back(name, entry.get<std::string>());
    std::ranges::stable_sort(pairs, {}, &EnvPair::first);
    environment.insert(environment.end(), pairs.begin(), pairs.end());
}

void add_field(const SpecField& field, const Json* value, std::vector<std::string>& arguments,
               std::vector<EnvPair>& environment)
{
    if (field.kind == "text" || field.kind == "enum") {
        if (!value || !value->is_string()) return;
        const auto trimmed = trim_white_space(value->get_ref<const std::string&>());
        if (trimmed.empty()) return;
        if (field.emit == "equals") {
            arguments.push_back(field.flag + "=" + field.valuePrefix + std::string(trimmed));
        } else {
            arguments.push_back(field.flag);
            arguments.push_back(field.valuePrefix + std::string(trimmed));
        }
    } else if (field.kind == "list") {
        const auto items = list_items(value);
        if (items.empty()) return;
        if (field.emit == "comma") {
            std::string joined;
            for (const auto& item : items) joined += (joined.empty() ? "" : ",") + item;
            arguments.push_back(field.flag);
            arguments.push_back(std::move(joined));
        } else {
            for (const auto& item : items) {
                arguments.push_back(field.flag);
                arguments.push_back(item);
            }
        }
    } else if (field.kind == "args") {
        for (auto& item : list_items(value))
            if (!is_refused_line(item)) arguments.push_back(std::move(item));
    } else if (field.kind == "toggle") {
        if (!value || !value->is_boolean() || !value->get<bool>()) return;
        arguments.insert(arguments.end(), field.onArgs.begin(), field.onArgs.end());
        if (field.onEnv) environment.push_back(*field.onEnv);
    } else if (field.kind == "keyval") {
        add_keyval_pairs(value, environment);
    }
}

bool contains(const std::vector<std::string>& arguments, std::string_view flag)
{
    return std::ranges::find(arguments, flag) != arguments.end();
}

/// Removes the first element equal to `flag` and, with `with_value`, the element after it.
void remove_flag(std::vector<std::string>& arguments, std::string_view flag, bool with_value)
{
    const auto found = std::ranges::find(arguments, flag);
    if (found == arguments.end()) return;
    const auto last = with_value && std::next(found) != arguments.end() ? std::next(found, 2) : std::next(found);
    arguments.erase(found, last);
}

void prune_after_dangerous_mode(std::string_view provider, std::vector<std::string>& arguments)
{
    if (provider == "kimi") {
        if (contains(arguments, "--yolo")) {
            remove_flag(arguments, "--auto", false);
            remove_flag(arguments, "--plan", false);
        } else if (contains(arguments, "--auto")) {
            remove_flag(arguments, "--plan", false);
        }
    } else if (provider == "claude") {
        if (contains(arguments, "--dangerously-skip-permissions")) remove_flag(arguments, "--permission-mode", true);
    } else if (provider == "codex") {
        if (contains(arguments, "--dangerously-bypass-approvals-and-sandbox")) {
            remove_flag(arguments, "--ask-for-approval", true);
            remove_flag(arguments, "--sandbox", true);
            remove_flag(arguments, "--full-auto", false);
        }
    } else if (provider == "antigravity") {
        if (contains(arguments, "--dangerously-skip-permissions")) remove_flag(arguments, "--mode", true);
    }
}

} // namespace

void build_option_args(std::string_view provider, const Json& values, std::vector<std::string>& arguments,
                       std::vector<EnvPair>& environment)
{
    const auto fields = specs_for(provider);
    if (fields.empty()) return;
    for (const auto& field : fields) {
        const Json* value = nullptr;
        if (values.is_object()) {
            const auto found = values.find(field.key);
            if (found != values.end()) value = &*found;
        }
        add_field(field, value, arguments, environment);
    }
    prune_after_dangerous_mode(provider, arguments);
}

} // namespace tbk::provider_spec
