// The routing service header: what other subsystems use of routing. The routing policy (settings
// block, tier map, word lists, start-up migration), tier inference, the provider quota windows,
// the launch decision, and the per-project stores of provider usage and routing outcomes.
// Depends on core and, for the command-line preview, terminals.
#pragma once

#include "routing/decision.hpp"
#include "routing/outcomes.hpp"
#include "routing/preview.hpp"
#include "routing/provider_usage.hpp"
#include "routing/quota.hpp"
#include "routing/routing_settings.hpp"
#include "routing/tier_inference.hpp"
