// Start-up recovery of catalog installs that a stop cut short. An install stages its files,
// backs up what it replaces, moves the new files into place and only then marks its journal
// row (catalog_operations in projects.db) committed; every row that is not committed is rolled
// back here: staged files removed, a half-installed destination moved aside into the catalog's
// failed folder, the backup put back, the row marked rolled_back. Depends on core and
// extensions.
#pragma once

#include "core/guarded.hpp"
#include "core/sqlite.hpp"

namespace tbk {

/// Rolls back every unfinished catalog install of the registry, holding its lock for the whole
/// pass. Never fails: a failed file operation or statement is skipped; a row whose project
/// folder cannot be found stays as it is for a later start. Thread: any; start-up runs it on the
/// main thread before any command can reach the registry.
void recover_catalog_operations(Guarded<sqlite::Database>& registry);

} // namespace tbk
