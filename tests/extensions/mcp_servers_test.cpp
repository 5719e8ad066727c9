#include "extensions/mcp_servers.hpp"

#include "memory/project_memory.hpp"
#include "memory/sqlite_test_support.hpp"

#include <gtest/gtest.h>
#include <optional>

using namespace tbk;
using namespace tbk::test_support;

namespace {

Result<void> add_server(sqlite3* db, std::optional<std::string_view> project, std::string_view name,
                        std::string_view transport = "stdio")
{
    auto insert = TRY(sqlite::Statement::prepare(
        db, "INSERT INTO mcp_servers(project_id, name, transport, created_at, updated_at) VALUES (?1, ?2, ?3, 1, 1)"));
    if (project) insert.bind(1, *project);
    else insert.bind_null(1);
    insert.bind(2, name).bind(3, transport);
    return insert.run();
}

Result<sqlite::Database> registry_with_projects()
{
    auto db = TRY(project_memory::open_registry_in_memory());
    TRY_VOID(sqlite::exec(db.get(), R"sql(
        INSERT INTO projects(id, canonical_key, path, target_json, display_name, store_key, created_at, last_opened_at)
        VALUES ('project_a', 'a', '/a', '{"kind":"local"}', 'a', 'sa', 1, 1),
               ('project_b', 'b', '/b', '{"kind":"local"}', 'b', 'sb', 1, 1);
    )sql"));
    return db;
}

} // namespace

TEST(McpServersTable, HasItsColumnsAndDefaults)
{
    auto db = registry_with_projects();
    ASSERT_TRUE(db.has_value()) << db.error().text;
    const auto columns = column_names(db->get(), "mcp_servers");
    ASSERT_TRUE(columns.has_value()) << columns.error().text;
    EXPECT_EQ(*columns, (std::vector<std::string>{"id", "project_id", "name", "transport", "command", "args_json",
                                                  "env_json", "url", "token", "enabled", "created_at", "updated_at"}));

    ASSERT_TRUE(add_server(db->get(), std::nullopt, "files"));
    const auto row = query_text(db->get(), "SELECT '[' || command || ']' || args_json || env_json || '[' || url || ']' "
                                           "|| IFNULL(token, 'NULL') || enabled FROM mcp_servers");
    ASSERT_TRUE(row.has_value()) << row.error().text;
    EXPECT_EQ(*row, "[][]{}[]NULL1");
}

TEST(McpServersTable, NamesAreUniquePerScope)
{
    auto db = registry_with_projects();
    ASSERT_TRUE(db.has_value()) << db.error().text;
    const struct {
        std::optional<std::string_view> project;
        std::string_view name;
        bool accepted;
    } steps[] = {
        {std::nullopt, "files", true},
        {std::nullopt, "files", false},  // two global servers may not share a name
        {"project_a", "files", true},    // a project may shadow a global one
        {"project_b", "files", true},
        {"project_a", "files", false},
        {"project_a", "Files", true},    // names compare byte for byte
        {std::nullopt, "search", true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(fmt::format("{} / {}", step.project.value_or("global"), step.name));
        const auto added = add_server(db->get(), step.project, step.name);
        EXPECT_EQ(added.has_value(), step.accepted);
        if (!added) {
            EXPECT_NE(added.error().text.find("UNIQUE"), std::string::npos) << added.error().text;
        }
    }
}

TEST(McpServersTable, RefusesUnknownTransportsAndProjects)
{
    auto db = registry_with_projects();
    ASSERT_TRUE(db.has_value()) << db.error().text;
    for (const auto* transport : {"stdio", "http", "sse"}) {
        SCOPED_TRACE(transport);
        EXPECT_TRUE(add_server(db->get(), std::nullopt, fmt::format("server-{}", transport), transport));
    }
    const auto websocket = add_server(db->get(), std::nullopt, "socket", "ws");
    ASSERT_FALSE(websocket.has_value());
    EXPECT_NE(websocket.error().text.find("CHECK"), std::string::npos) << websocket.error().text;

    EXPECT_FALSE(add_server(db->get(), "project_missing", "orphan").has_value());

    // A project's servers go with it.
    ASSERT_TRUE(add_server(db->get(), "project_a", "local-only"));
    ASSERT_TRUE(sqlite::exec(db->get(), "DELETE FROM projects WHERE id = 'project_a';"));
    const auto count = query_int(db->get(), "SELECT COUNT(*) FROM mcp_servers WHERE name = 'local-only'");
    ASSERT_TRUE(count.has_value()) << count.error().text;
    EXPECT_EQ(*count, 0);
}

TEST(McpServersTable, CreatingAgainKeepsRows)
{
    auto db = registry_with_projects();
    ASSERT_TRUE(db.has_value()) << db.error().text;
    ASSERT_TRUE(add_server(db->get(), "project_b", "kept"));
    const auto before = schema_text(db->get());
    ASSERT_TRUE(before.has_value()) << before.error().text;
    ASSERT_TRUE(mcp_servers::create_table(db->get()));
    EXPECT_EQ(schema_text(db->get()).value_or(""), *before);
    const auto count = query_int(db->get(), "SELECT COUNT(*) FROM mcp_servers");
    ASSERT_TRUE(count.has_value()) << count.error().text;
    EXPECT_EQ(*count, 1);
}
