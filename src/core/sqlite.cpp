#include "core/sqlite.hpp"

#include <cstdio>
#include <dlfcn.h>
#include <fmt/format.h>
#include <list>
#include <mutex>
#include <sqlite3.h>
#include <unistd.h>

namespace tbk::sqlite {

namespace {

using VecInit = int (*)(sqlite3*, char**, const sqlite3_api_routines*);

std::filesystem::path executable_folder()
{
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path{} : self.parent_path();
}

bool g_vector_loaded = false;

/// sqlite-vec ships as vec0.so beside the programs (TBK_VEC0 may name another file). It is
/// loaded once per process and added to the automatic-extension list, so every connection
/// opened afterwards has the vec0 module.
void register_vector_extension()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const char* override_path = std::getenv("TBK_VEC0");
        const auto library = override_path ? std::filesystem::path(override_path) : executable_folder() / "vec0.so";
        void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::fprintf(stderr, "lorecask: sqlite-vec indisponible (%s), recherche vectorielle désactivée\n",
                         ::dlerror());
            return;
        }
        auto init = reinterpret_cast<VecInit>(::dlsym(handle, "sqlite3_vec_init"));
        if (!init || sqlite3_auto_extension(reinterpret_cast<void (*)()>(init)) != SQLITE_OK) {
            std::fprintf(stderr, "lorecask: sqlite-vec indisponible (sqlite3_vec_init), recherche vectorielle désactivée\n");
            return;
        }
        g_vector_loaded = true;
    });
}

/// The name under which a connection holds its statement cache.
constexpr const char* statement_cache_key = "tbk.statement_cache";

} // namespace

/// The statements a connection keeps for reuse, most recently used first. The connection owns
/// it through its client data (a heap-held shared_ptr); lent statements hold it weakly, so that
/// one handed back after the connection closed finalizes itself instead of touching freed memory.
class StatementCache {
public:
    std::optional<Statement> take(std::string_view sql)
    {
        for (auto entry = m_entries.begin(); entry != m_entries.end(); ++entry) {
            if (entry->first != sql) continue;
            auto statement = std::move(entry->second);
            m_entries.erase(entry);
            return statement;
        }
        return std::nullopt;
    }

    void give_back(std::string sql, Statement statement)
    {
        // Two lent statements of one text: the one already back stays, this one is finalized.
        for (const auto& entry : m_entries)
            if (entry.first == sql) return;
        statement.reset();
        statement.clear_bindings();
        m_entries.emplace_front(std::move(sql), std::move(statement));
        if (m_entries.size() > statement_cache_capacity) m_entries.pop_back();
    }

    std::size_t size() const { return m_entries.size(); }

private:
    std::list<std::pair<std::string, Statement>> m_entries;
};

namespace {

using SharedCache = std::shared_ptr<StatementCache>;

void delete_cache_handle(void* handle)
{
    delete static_cast<SharedCache*>(handle);
}

SharedCache* cache_handle(sqlite3* db)
{
    return static_cast<SharedCache*>(sqlite3_get_clientdata(db, statement_cache_key));
}

} // namespace

void CloseDatabase::operator()(sqlite3* db) const noexcept
{
    // The cached statements go first: a connection with statements left would only become a
    // zombie, and its client data, which holds them, would never be destroyed.
    if (db) sqlite3_set_clientdata(db, statement_cache_key, nullptr, nullptr);
    sqlite3_close_v2(db);
}

bool vector_extension_loaded()
{
    register_vector_extension();
    return g_vector_loaded;
}

std::string last_error(sqlite3* db)
{
    return db ? sqlite3_errmsg(db) : "out of memory";
}

Result<void> exec(sqlite3* db, std::string_view sql)
{
    char* message = nullptr;
    const std::string statement(sql);
    if (sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : last_error(db);
        sqlite3_free(message);
        return fail(std::move(text));
    }
    return {};
}

std::int64_t last_insert_id(sqlite3* db)
{
    return sqlite3_last_insert_rowid(db);
}

std::int64_t changes(sqlite3* db)
{
    return sqlite3_changes64(db);
}

bool is_read_only(sqlite3* db)
{
    return sqlite3_db_readonly(db, "main") == 1;
}

Result<Database> open_database(const std::string& file, const SchemaFn& schema, Journal journal,
                               VectorExtension vector)
{
    if (vector == VectorExtension::Register) register_vector_extension();
    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    const int opened = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
    Database db(raw);
    if (opened != SQLITE_OK) return fail(last_error(raw));
    if (journal == Journal::Wal) (void)exec(db.get(), "PRAGMA journal_mode=WAL;");
    sqlite3_busy_timeout(db.get(), 5000);
    if (schema) TRY_VOID(schema(db.get()));
    return db;
}

Result<Database> open_read_only(const std::filesystem::path& file)
{
    sqlite3* raw = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    Database db(raw);
    if (opened != SQLITE_OK) return fail(last_error(raw));
    sqlite3_busy_timeout(db.get(), 5000);
    return db;
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK)
        return fail(last_error(db));
    return Statement(db, statement);
}

Statement::Statement(Statement&& other) noexcept : m_db(other.m_db), m_statement(other.m_statement)
{
    other.m_statement = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    if (this != &other) {
        sqlite3_finalize(m_statement);
        m_db = other.m_db;
        m_statement = other.m_statement;
        other.m_statement = nullptr;
    }
    return *this;
}

Statement::~Statement()
{
    sqlite3_finalize(m_statement);
}

Statement& Statement::bind(int index, std::int64_t value)
{
    sqlite3_bind_int64(m_statement, index, value);
    return *this;
}

Statement& Statement::bind_double(int index, double value)
{
    sqlite3_bind_double(m_statement, index, value);
    return *this;
}

Statement& Statement::bind(int index, std::string_view text)
{
    sqlite3_bind_text(m_statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind(int index, double value)
{
    sqlite3_bind_double(m_statement, index, value);
    return *this;
}

int Statement::parameter_count() const
{
    return sqlite3_bind_parameter_count(m_statement);
}

std::string Statement::column_name(int index) const
{
    const char* name = sqlite3_column_name(m_statement, index);
    return name ? std::string(name) : std::string();
}

std::string_view Statement::column_type_name(int index) const
{
    switch (sqlite3_column_type(m_statement, index)) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
    }
}

namespace {

/// Binds the texts in order and steps to the first row; false when there is none.
Result<bool> bind_texts_and_step(Statement& statement, const std::vector<std::string>& parameters)
{
    statement.reset();
    const auto needed = static_cast<std::size_t>(statement.parameter_count());
    if (parameters.size() != needed)
        return fail(fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", parameters.size(), needed));
    for (std::size_t index = 0; index < parameters.size(); ++index)
        statement.bind(static_cast<int>(index + 1), std::string_view(parameters[index]));
    return statement.step();
}

Error query_no_rows_error()
{
    return Error{std::string(no_rows_text), ErrorKind::NoRows};
}

std::string query_column_type_error(const Statement& statement, int index)
{
    return fmt::format("Invalid column type {} at index: {}, name: {}", statement.column_type_name(index), index,
                       statement.column_name(index));
}

} // namespace

Result<std::string> query_first_column(Statement& statement, const std::vector<std::string>& parameters)
{
    const bool row = TRY(bind_texts_and_step(statement, parameters));
    if (!row) return std::unexpected(query_no_rows_error());
    auto value = statement.column_is_text(0) ? statement.column_text(0) : std::nullopt;
    if (!value) {
        Error error{query_column_type_error(statement, 0),
                    statement.column_is_null(0) ? ErrorKind::NullValue : ErrorKind::Other};
        statement.reset();
        return std::unexpected(std::move(error));
    }
    statement.reset();
    return std::move(*value);
}

Result<std::int64_t> query_first_integer(Statement& statement, const std::vector<std::string>& parameters)
{
    const bool row = TRY(bind_texts_and_step(statement, parameters));
    if (!row) return std::unexpected(query_no_rows_error());
    if (!statement.column_is_integer(0)) {
        auto error = query_column_type_error(statement, 0);
        statement.reset();
        return fail(std::move(error));
    }
    const auto value = statement.column_int(0);
    statement.reset();
    return value;
}

Statement& Statement::bind_blob(int index, std::string_view bytes)
{
    sqlite3_bind_blob64(m_statement, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::bind_null(int index)
{
    sqlite3_bind_null(m_statement, index);
    return *this;
}

Result<bool> Statement::step()
{
    const int result = sqlite3_step(m_statement);
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    return fail(last_error(m_db));
}

Result<void> Statement::run()
{
    while (TRY(step())) {
    }
    return {};
}

void Statement::reset()
{
    sqlite3_reset(m_statement);
}

void Statement::clear_bindings()
{
    sqlite3_clear_bindings(m_statement);
}

CachedStatement::CachedStatement(std::weak_ptr<StatementCache> cache, std::string sql, Statement statement)
    : m_cache(std::move(cache)), m_sql(std::move(sql)), m_statement(std::move(statement))
{
}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : m_cache(std::move(other.m_cache)), m_sql(std::move(other.m_sql)), m_statement(std::move(other.m_statement))
{
    other.m_statement.reset();
}

CachedStatement::~CachedStatement()
{
    if (!m_statement) return;
    if (const auto cache = m_cache.lock()) cache->give_back(std::move(m_sql), std::move(*m_statement));
}

Result<CachedStatement> prepare_cached(sqlite3* db, std::string_view sql)
{
    auto* handle = cache_handle(db);
    if (!handle) {
        auto* fresh = new SharedCache(std::make_shared<StatementCache>());
        // On failure SQLite has already run the destructor on `fresh`.
        if (sqlite3_set_clientdata(db, statement_cache_key, fresh, delete_cache_handle) != SQLITE_OK)
            return fail("out of memory");
        handle = fresh;
    }
    const SharedCache& cache = *handle;
    if (auto cached = cache->take(sql)) return CachedStatement(cache, std::string(sql), std::move(*cached));
    auto statement = TRY(Statement::prepare(db, sql));
    return CachedStatement(cache, std::string(sql), std::move(statement));
}

std::size_t cached_statement_count(sqlite3* db)
{
    const auto* handle = cache_handle(db);
    return handle ? (*handle)->size() : 0;
}

std::size_t open_statement_count(sqlite3* db)
{
    std::size_t count = 0;
    for (sqlite3_stmt* statement = sqlite3_next_stmt(db, nullptr); statement; statement = sqlite3_next_stmt(db, statement))
        ++count;
    return count;
}

std::int64_t Statement::column_int(int index) const
{
    return sqlite3_column_int64(m_statement, index);
}

std::optional<std::string> Statement::column_text(int index) const
{
    const auto* text = sqlite3_column_text(m_statement, index);
    if (!text) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(m_statement, index)));
}

bool Statement::column_is_null(int index) const
{
    return sqlite3_column_type(m_statement, index) == SQLITE_NULL;
}

bool Statement::column_is_text(int index) const
{
    return sqlite3_column_type(m_statement, index) == SQLITE_TEXT;
}

bool Statement::column_is_integer(int index) const
{
    return sqlite3_column_type(m_statement, index) == SQLITE_INTEGER;
}

double Statement::column_double(int index) const
{
    return sqlite3_column_double(m_statement, index);
}

} // namespace tbk::sqlite
