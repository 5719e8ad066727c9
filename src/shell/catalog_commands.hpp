// The commands of the skills catalog: a page of catalog cards and one entry with its releases,
// from the backend or, when it cannot answer, from the cache marked stale. Depends on
// shell/commands and extensions/agent_catalog.
#pragma once

namespace tbk::commands {

class Dispatcher;

void register_catalog_commands(Dispatcher& dispatcher);

} // namespace tbk::commands
