// The backend's tier verdict, the optional third layer of routing: the router view may ask the
// product's backend service which tier a brief needs. This module builds the request and reads
// the answer; every failure is silent for the page (no verdict) and leaves at most one
// diagnostic line for the caller to print. The launch decision never asks it. Depends on core
// (the backend client) and routing's tier words.
#pragma once

#include "core/backend_client.hpp"
#include "core/json.hpp"
#include "routing/routing_settings.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tbk::routing {

/// The service's verdict on one brief.
struct LlmTierVerdict {
    Tier tier = Tier::Std;
    /// What the task needs ("image_out", "image_in", "web", "long_context"... as the service
    /// names them), in the service's order; written "requires".
    std::vector<std::string> needs;

    bool operator==(const LlmTierVerdict&) const = default;
};

/// {"tier", "requires"}, in that order.
Json encode(const LlmTierVerdict& verdict);

/// What one question to the service gave.
struct VerdictOutcome {
    std::optional<LlmTierVerdict> verdict;
    /// The line to print on standard error (without its line feed) when something went wrong.
    std::optional<std::string> diagnostic;
};

/// Reads an answer of the service. Pure.
VerdictOutcome read_tier_answer(const auth::Response& response);

/// The body of the question: {"brief", "installId"}.
Json tier_request_body(std::string_view install_id, std::string_view brief);

/// Asks the service for the verdict on `brief` (POST "/llm/routing.tier"); waits for the answer
/// or the client's time limit. Thread: any.
VerdictOutcome ask_tier_verdict(std::string_view install_id, std::string_view brief,
                                const auth::RequestLimits& limits = {});

} // namespace tbk::routing
