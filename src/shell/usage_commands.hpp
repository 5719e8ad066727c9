// The usage commands of the usage dashboard: the usage report (after a refresh of everything,
// or as the database stands), the pricing settings, and the record of a feature the user used.
// Depends on shell/commands, core/http_client, usage (collect_subscription, pricing, telemetry).
#pragma once

#include <chrono>
#include <cstddef>

namespace tbk::commands {

class Dispatcher;

/// The bounds of one download of the price catalogue.
inline constexpr std::chrono::milliseconds catalog_fetch_limit{10000};
inline constexpr std::size_t catalog_max_bytes = std::size_t{20} << 20;

void register_usage_commands(Dispatcher& dispatcher);

} // namespace tbk::commands
