#include "shell/lib.hpp"

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/json_file.hpp"
#include "core/panic.hpp"
#include "memory/project_memory.hpp"
#include "memory/store.hpp"
#include "mission/detect.hpp"
#include "platform/folders.hpp"
#include "ui_host/loopback.hpp"
#include "usage/telemetry.hpp"
#include "usage/usage_db.hpp"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string_view>
#include <thread>

namespace tbk {

namespace {

/// Threads for kind A commands (short tasks) and kind B jobs (files, processes, wsl.exe).
constexpr std::size_t async_threads = 4;
constexpr std::size_t blocking_threads = 16;

/// Opens one database, or its in-memory replacement with one line on standard error; stops the
/// program when even the replacement cannot be opened.
sqlite::Database open_or_replace(Result<sqlite::Database> opened, const char* failure_prefix,
                                 const std::function<Result<sqlite::Database>()>& open_in_memory,
                                 const char* replacement_panic)
{
    if (opened) return std::move(*opened);
    std::fprintf(stderr, "%s%s), repli en mémoire\n", failure_prefix, opened.error().text.c_str());
    auto replacement = open_in_memory();
    if (!replacement) panic_with_error(replacement_panic, replacement.error().text);
    return std::move(*replacement);
}

Result<std::vector<Json>> read_recents(const Json& document)
{
    if (!document.is_array()) return std::unexpected(type_mismatch(document, "a sequence"));
    return document.get<std::vector<Json>>();
}

void start_engine_thread(const std::shared_ptr<AppState>& state)
{
    std::weak_ptr<AppState> weak = state;
    try {
        std::thread([weak] {
            detect::engine_loop([weak] {
                // The tick's steps (screens, prompts, scheduler, keep-awake) join here as their
                // subsystems arrive; the loop ends when the application is gone.
                return !weak.expired();
            });
        }).detach();
    } catch (const std::system_error&) {
        panic("failed to spawn thread");
    }
}

} // namespace

Application::Application(std::shared_ptr<AppState> state) : m_state(std::move(state))
{
    m_async_pool = std::make_unique<ThreadPool>("tbk-async", async_threads);
    m_blocking_pool = std::make_unique<ThreadPool>("tbk-blocking", blocking_threads);
    m_dispatcher = std::make_unique<commands::Dispatcher>(*m_state, *m_async_pool, *m_blocking_pool);
    commands::register_commands(*m_dispatcher);
}

Application::~Application() = default;

std::unique_ptr<Application> setup()
{
    auto root = platform::data_root();
    if (!root) panic_with_error("impossible de résoudre app_config_dir", root.error().text);
    const auto& data_root = *root;

    install_panic_hook(data_root / "panic.log");

    // The data root holds settings and, later, tokens: only its owner may look inside.
    (void)create_folder(data_root, FileAccess::OwnerOnly);

    auto recents = load_json_file<std::vector<Json>>(data_root / "recents.json", "recents:", read_recents);
    auto settings = settings::migrate_routing_policy(data_root, settings::load_settings(data_root));
    auto policies = policy::load_policies(data_root);
    auto spool = spool::load_spool(data_root);
    auto schedules = heartbeat::load_schedules(data_root);
    auto library = hb_library::load_library(data_root);

    auto memory_db = open_or_replace(memory::open_default(data_root), "lorecask: ouverture memory.db échouée (",
                                     memory::open_in_memory, "repli SQLite en mémoire impossible");
    auto usage_db = open_or_replace(usage::open_usage_db(data_root), "usage: ouverture usage.db échouée (",
                                    usage::open_usage_in_memory, "repli SQLite usage en mémoire impossible");

    auto quota = routing::load_quota_store(data_root);
    auto provider_usage = routing::load_provider_usage(data_root);
    auto outcomes = routing::load_outcomes(data_root);

    auto registry = open_or_replace(project_memory::open_registry(data_root),
                                    "project-memory: ouverture projects.db échouée (",
                                    project_memory::open_registry_in_memory, "repli projects.db impossible");

    auto state = std::make_shared<AppState>();
    state->data_root = data_root;
    state->settings.replace(settings);
    state->recents.replace(recents ? std::move(*recents) : std::vector<Json>{});
    state->policies = make_shared_store(std::move(policies));
    state->spool = std::move(spool);
    state->schedules = make_shared_store(std::move(schedules));
    state->library = make_shared_store(std::move(library));
    state->provider_usage = make_shared_store(std::move(provider_usage));
    state->routing_outcomes = make_shared_store(std::move(outcomes));
    state->memory_db.replace(std::move(memory_db));
    state->usage_db.replace(std::move(usage_db));
    state->project_registry.replace(std::move(registry));
    state->quota.replace(std::move(quota));
    auto application = std::make_unique<Application>(state);

    // Workers cut off while launching or working start over; the spool is saved either way.
    spool::reset_interrupted_workers(*state->spool);
    spool::save_spool(*state->spool, data_root);

    const auto& heartbeat_settings = settings.mc.heartbeat;
    heartbeat::rearm_schedules(*state->schedules, data_root, now_ms(),
                               heartbeat::interval_floor(heartbeat_settings.minIntervalMs, settings.mc.engine_tick_ms),
                               heartbeat::tz_offset_ms(heartbeat_settings.tzOffsetMin));

    start_engine_thread(state);

    state->usage_db.with([](sqlite::Database& db) {
        Json payload = Json::object();
        payload["os"] = platform::os_name();
        payload["version"] = TBK_VERSION;
        (void)usage::telemetry::enqueue_event(db.get(), "app_opened", payload);
    });
    return application;
}

namespace {

struct Options {
    bool serve = false;
    bool help = false;
    std::uint16_t port = 0;
    std::string error;
};

Options parse_options(int argc, char** argv)
{
    Options options;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument = argv[index];
        if (argument == "--serve") {
            options.serve = true;
        } else if (argument == "--port" && index + 1 < argc) {
            const std::string_view value = argv[++index];
            unsigned number = 0;
            const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
            if (error != std::errc{} || end != value.data() + value.size() || number > 65535)
                options.error = fmt::format("port invalide : {}", value);
            options.port = static_cast<std::uint16_t>(number);
        } else if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else {
            options.error = fmt::format("option inconnue : {}", argument);
        }
    }
    return options;
}

constexpr const char* usage_text =
    "usage: tallowdesk [--serve [--port N]]\n"
    "  (no option)  open the window\n"
    "  --serve      development and test mode: no window; the page's commands and events are\n"
    "               served on 127.0.0.1 only, behind a per-run token (the address is printed)\n";

} // namespace

int run(int argc, char** argv)
{
    const auto options = parse_options(argc, argv);
    if (options.help) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    if (!options.error.empty()) {
        std::fprintf(stderr, "tallowdesk: %s\n%s", options.error.c_str(), usage_text);
        return 2;
    }
    if (!options.serve) {
        std::fputs("tallowdesk: this build has no window yet; start it with --serve and open the printed address\n",
                   stderr);
        return 2;
    }

    // SIGINT and SIGTERM end the serve mode cleanly: every thread started from here on inherits
    // the blocked mask, and one thread waits for them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    SerialLoop main_loop;
    auto application = setup();
    auto server = ui_host::LoopbackServer::start(application->dispatcher(), application->state().events, main_loop,
                                                 {.port = options.port});
    if (!server) {
        std::fprintf(stderr, "tallowdesk: %s\n", server.error().text.c_str());
        return 1;
    }
    std::printf("tallowdesk: loopback mode at %s\n", (*server)->address().c_str());
    std::fflush(stdout);

    std::thread([&main_loop, stop_signals] {
        int received = 0;
        sigwait(&stop_signals, &received);
        main_loop.stop();
    }).detach();
    main_loop.run();
    (*server)->stop();
    return 0;
}

} // namespace tbk
