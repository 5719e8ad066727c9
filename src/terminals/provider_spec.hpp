// The launch options of every coding agent: for each provider a fixed list of fields that says
// how the settings page shows an option (kind, dictionary keys, choices, danger mark) and how a
// saved value becomes command-line arguments or environment pairs. The lists are constants of
// the program; the page reads them through `provider_specs`, the launcher turns option values
// into arguments with build_option_args. Depends on core.
#pragma once

#include "core/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tbk::provider_spec {

/// One choice of an enum field. Members are named as their JSON keys.
struct SpecOption {
    std::string value;      ///< Stored and passed on the command line.
    std::string label;      ///< Dictionary key of the label, or the value itself (effort levels).
    bool dangerous = false; ///< Loosens the agent's confirmations or safeguards.
};

/// One launch option of a provider. Members are named as their JSON keys.
struct SpecField {
    std::string key;   ///< Key of the value in the provider's option values.
    std::string label; ///< Dictionary key.
    std::string help;  ///< Dictionary key.
    std::string kind;  ///< "text", "enum", "list", "toggle", "args" or "keyval".
    bool dangerous = false;
    std::string flag;        ///< Precedes the value; empty for toggles and the common fields.
    std::string valuePrefix; ///< Put before the value inside the value argument.
    std::string emit = "space"; ///< "space", "repeat" or "comma" ("equals" is honoured too).
    std::string placeholder;    ///< Dictionary key, or empty.
    std::vector<SpecOption> options;
    std::vector<std::string> onArgs; ///< What a switched-on toggle adds.
    std::optional<std::pair<std::string, std::string>> onEnv; ///< Environment pair of a switched-on toggle.
};

/// The launch options of one provider.
struct ProviderSpec {
    std::string provider;
    std::string label; ///< Display name.
    std::vector<SpecField> fields;
};

/// The provider ids in the order the page lists them: claude, codex, opencode, antigravity,
/// vibe, kimi, cursor.
const std::vector<std::string>& provider_ids();

/// The fields of `provider` in argument order; empty for an id outside the table (ids are
/// compared exactly). Thread: any.
std::vector<SpecField> specs_for(std::string_view provider);

/// "Claude", "Codex", ...; "?" for an id outside the table.
std::string display_name(std::string_view provider);

/// Every provider's spec, in the order of provider_ids().
std::vector<ProviderSpec> all_specs();

Json encode(const SpecOption& option);
Json encode(const SpecField& field);
Json encode(const ProviderSpec& spec);

/// An environment pair an option asks for: name, then value.
using EnvPair = std::pair<std::string, std::string>;

/// Appends to `arguments` and `environment` what the option values ask for, field by field in
/// the spec's order, then drops from `arguments` the flags that a chosen dangerous mode makes
/// pointless. `values` is the option object (anything else adds nothing); values of the wrong
/// type, keys outside the spec and refused additional-argument lines are dropped silently.
/// `arguments` already holds the program and its conversation arguments. Pure.
void build_option_args(std::string_view provider, const Json& values, std::vector<std::string>& arguments,
                       std::vector<EnvPair>& environment);

} // namespace tbk::provider_spec
