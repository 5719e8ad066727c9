// The routing service header: what other subsystems use of routing. The routing policy (settings
// block, tier map, word lists), the provider quota windows, and the per-project stores of provider
// usage and routing outcomes. Depends on core only.
#pragma once

#include "routing/decision.hpp"
#include "routing/outcomes.hpp"
#include "routing/provider_usage.hpp"
#include "routing/quota.hpp"
#include "routing/routing_settings.hpp"
