#include "shell/catalog_commands.hpp"

#include "extensions/agent_catalog.hpp"
#include "shell/commands.hpp"
#include "shell/state.hpp"

namespace tbk::commands {

namespace {

namespace catalog = agent_catalog;

Result<Json> catalog_list(AppState& state, const Args& args)
{
    const auto input = TRY(args.required<catalog::CatalogListInput>("input"));
    const auto page = TRY(catalog::fetch_cached<catalog::CatalogPage>(state.data_root, catalog::list_path(input)));
    return catalog::encode(page);
}

Result<Json> catalog_get(AppState& state, const Args& args)
{
    const auto slug = TRY(args.required<std::string>("slug"));
    const auto locale = TRY(args.required<std::string>("locale"));
    const auto path = TRY(catalog::detail_path(slug, locale));
    const auto detail = TRY(catalog::fetch_cached<catalog::CatalogDetail>(state.data_root, path));
    return catalog::encode(detail);
}

} // namespace

void register_catalog_commands(Dispatcher& dispatcher)
{
    // Both wait on the backend for up to its time limit before the cache answers: the blocking
    // pool keeps that wait off the async pool's few threads.
    dispatcher.add({"catalog_list", Kind::Blocking, catalog_list});
    dispatcher.add({"catalog_get", Kind::Blocking, catalog_get});
}

} // namespace tbk::commands
