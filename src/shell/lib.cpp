#include "shell/lib.hpp"

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/json_file.hpp"
#include "core/panic.hpp"
#include "core/process.hpp"
#include "extensions/catalog_release.hpp"
#include "extensions/mcp_wiring.hpp"
#include "memory/project_memory.hpp"
#include "memory/store.hpp"
#include "platform/folders.hpp"
#include "platform/keep_awake.hpp"
#include "platform/secret_store.hpp"
#include "platform/winpath.hpp"
#include "shell/catalog_recovery.hpp"
#include "shell/clipboard_commands.hpp"
#include "shell/claude_config.hpp"
#include "ui_host/context.hpp"
#include "ui_host/loopback.hpp"
#include "ui_host/window.hpp"
#include "usage/telemetry.hpp"
#include "usage/usage_db.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace tbk {

namespace {

/// Threads for kind A commands (short tasks) and kind B jobs (files, processes, wsl.exe).
constexpr std::size_t async_threads = 4;
constexpr std::size_t blocking_threads = 16;
/// How long the end of the program waits for a telemetry upload still in flight.
constexpr std::chrono::milliseconds telemetry_grace{3000};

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

} // namespace

Application::Application(std::shared_ptr<AppState> state) : m_state(std::move(state))
{
    m_async_pool = std::make_unique<ThreadPool>("tbk-async", async_threads);
    m_blocking_pool = std::make_unique<ThreadPool>("tbk-blocking", blocking_threads);
    m_dispatcher = std::make_unique<commands::Dispatcher>(*m_state, *m_async_pool, *m_blocking_pool);
    commands::register_commands(*m_dispatcher);
}

Application::~Application() = default;

void Application::shut_down()
{
    // The upload that the window's close started may finish if it is quick; then whatever is in
    // flight ends, so that no thread outlives the program waiting on the network.
    m_state->telemetry_uploads.finish(telemetry_grace);
    // Queues first, so that a job returning from an ended program cannot let a queued one start;
    // then the programs: a job that would start one from now on fails at once, and the jobs
    // waiting on one return, so that the pools' threads can be joined.
    m_async_pool->close();
    m_blocking_pool->close();
    end_running_processes();
    m_async_pool->shut_down();
    m_blocking_pool->shut_down();
    // The commands have ended: the files their changes handed over are written before the
    // program goes.
    m_state->saves.flush();
}

void Application::start_engine()
{
    if (m_engine) return;
    auto engine = EngineThread::start(m_state);
    if (!engine) panic_with_error("failed to spawn thread", engine.error().text);
    m_engine = std::move(*engine);
}

std::unique_ptr<Application> setup()
{
    // First of all, before the data root: it needs nothing of the program.
    claude_config::repair_claude_json();

    auto root = platform::data_root();
    if (!root) panic_with_error("impossible de résoudre app_config_dir", root.error().text);
    const auto& data_root = *root;

    install_panic_hook(data_root / "panic.log");
    // The login shell's PATH takes a moment to read; the first shell or agent launch should not wait for it.
    winpath::warm_up();

    // The data root holds settings and, later, tokens: only its owner may look inside.
    (void)create_folder(data_root, FileAccess::OwnerOnly);
    // The MCP configuration files of agent launches cut short by a crash (they hold tokens).
    mcp_wiring::remove_launch_leftovers(data_root);

    auto recents = workspace::load_recents(data_root);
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
    state->recents.replace(std::move(recents));
    state->policies = make_shared_store(policy::RuleSet(policies));
    state->spool = std::move(spool);
    state->schedules = make_shared_store(std::move(schedules));
    state->library = make_shared_store(std::move(library));
    state->provider_usage = make_shared_store(std::move(provider_usage));
    state->routing_outcomes.replace(std::move(outcomes));
    state->memory_db.replace(std::move(memory_db));
    state->usage_db.replace(std::move(usage_db));
    state->project_registry.replace(std::move(registry));
    state->secrets = platform::user_secret_store(platform::secret_key_file(data_root));
    state->quota.replace(std::move(quota));
    state->notifier = platform::desktop_notifier();
    auto application = std::make_unique<Application>(state);

    // Catalog installs cut short by the last stop are rolled back before anything can use the
    // registry.
    recover_catalog_operations(state->project_registry);

    // Workers cut off while launching or working start over; the spool is saved either way.
    spool::reset_interrupted_workers(*state->spool);
    spool::save_spool(*state->spool, data_root);

    const auto& heartbeat_settings = settings.mc.heartbeat;
    heartbeat::rearm_schedules(*state->schedules, data_root, now_ms(),
                               heartbeat::interval_floor(heartbeat_settings.minIntervalMs, settings.mc.engine_tick_ms),
                               heartbeat::tz_offset_ms(heartbeat_settings.tzOffsetMin));

    // The machine stays awake through logind while agents or recurring work are busy.
    state->keep_awake.attach(platform::system_keep_awake());
    application->start_engine();

    state->usage_db.with([](sqlite::Database& db) {
        Json payload = Json::object();
        payload["os"] = platform::os_name();
        payload["version"] = TBK_VERSION;
        if (db) (void)usage::telemetry::enqueue_event(db.get(), "app_opened", payload);
    });
    // Best effort, nobody waits: unsent events stay queued for the next upload.
    state->telemetry_uploads.flush_in_background();
    return application;
}

namespace {

struct Options {
    bool serve = false;
    bool help = false;
    std::uint16_t port = 0;
    /// A file of catalog trust keys that replace the built-in ones (the loopback mode only).
    std::string catalog_trust_keys_file;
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
        } else if (argument == "--catalog-trust-keys" && index + 1 < argc) {
            options.catalog_trust_keys_file = argv[++index];
        } else if (argument == "--help" || argument == "-h") {
            options.help = true;
        } else {
            options.error = fmt::format("option inconnue : {}", argument);
        }
    }
    // The window product trusts the built-in keys alone: another key is for test runs only.
    if (options.error.empty() && !options.catalog_trust_keys_file.empty() && !options.serve)
        options.error = "--catalog-trust-keys ne vaut qu'avec --serve";
    return options;
}

/// The write end of the serve mode's stop pipe; the signal handler writes one byte to it.
int stop_signal_fd = -1;

extern "C" void handle_stop_signal(int)
{
    const char signal_byte = 1;
    // Only async-signal-safe calls here; a full pipe already holds a stop request.
    [[maybe_unused]] const auto written = ::write(stop_signal_fd, &signal_byte, 1);
}

} // namespace

ui_host::AppContext build_context()
{
    constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;
    struct Job {
        std::optional<ui_host::AppContext> context;
    } job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack_bytes);
    pthread_t thread;
    const int created = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            pthread_setname_np(pthread_self(), "tbk-context");
            static_cast<Job*>(data)->context = ui_host::generated_context();
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (created != 0) panic_with_error("unable to create thread with 8MiB stack", os_error_text(created));
    pthread_join(thread, nullptr);
    return std::move(*job.context);
}

namespace {

/// The window mode: the program ends when its window closes.
int run_window_mode(const ui_host::AppContext& context)
{
    if (!ui_host::open_display()) {
        std::fputs("tallowdesk: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset or "
                   "unreachable); start it under xvfb-run, or with --serve and open the printed address\n",
                   stderr);
        return 1;
    }
    // Declared before the application: the pools' last answers are posted to it while they stop.
    ui_host::GtkMainLoop main_loop;
    auto application = setup();
    // The clipboard is the display's, so it exists only here; the loopback mode has none and no
    // watcher. Declared after the application: the watcher goes first.
    if (auto clipboard = platform::display_clipboard()) application->state().clipboard = std::move(*clipboard);
    commands::ClipboardWatcher clipboard_watcher(application->shared_state(), application->blocking_pool());
    clipboard_watcher.start();
    const char* smoke = std::getenv("TBK_SMOKE");
    auto& uploads = application->state().telemetry_uploads;
    const ui_host::WindowOptions options{.smoke = smoke && std::string_view(smoke) == "1",
                                         // The close goes ahead at once; the upload runs beside it.
                                         .on_close_request = [&uploads] { uploads.flush_in_background(); }};
    const int status = ui_host::run_window(context, application->dispatcher(), application->state().events, main_loop, options);
    application->shut_down();
    return status;
}

constexpr const char* usage_text =
    "usage: tallowdesk [--serve [--port N] [--catalog-trust-keys FILE]]\n"
    "  (no option)  open the window\n"
    "  --serve      development and test mode: no window; the page's commands and events are\n"
    "               served on 127.0.0.1 only, behind a per-run token (the address is printed)\n"
    "  --catalog-trust-keys FILE\n"
    "               with --serve only: skill releases of the catalog are verified against the\n"
    "               trust keys in FILE (a JSON object of key id to Base64 public key) instead of\n"
    "               the built-in ones, for releases signed by a test's own key\n";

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
    std::optional<std::string> catalog_trust_keys;
    if (!options.catalog_trust_keys_file.empty()) {
        auto text = read_file_text(options.catalog_trust_keys_file);
        if (!text) {
            std::fprintf(stderr, "tallowdesk: %s: %s\n", options.catalog_trust_keys_file.c_str(), text.error().text.c_str());
            return 2;
        }
        if (auto keys = agent_catalog::trust_keys(*text); !keys) {
            std::fprintf(stderr, "tallowdesk: %s: %s\n", options.catalog_trust_keys_file.c_str(), keys.error().text.c_str());
            return 2;
        }
        catalog_trust_keys = std::move(*text);
    }
    const auto context = build_context();
    if (!options.serve) return run_window_mode(context);

    // SIGINT and SIGTERM end the serve mode cleanly. A handler rather than a blocked mask: the
    // web engine's libraries start a thread of their own while they load, before any mask could
    // be set, and a signal that lands there must still only ask the loop to stop.
    int stop_pipe[2];
    if (::pipe(stop_pipe) != 0) panic("failed to create the stop pipe");
    stop_signal_fd = stop_pipe[1];
    struct sigaction action {};
    action.sa_handler = handle_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    SerialLoop main_loop;
    auto application = setup();
    // Before the first command can come in.
    if (catalog_trust_keys) application->state().catalog_trust_keys = std::move(*catalog_trust_keys);
    auto server = ui_host::LoopbackServer::start(application->dispatcher(), application->state().events, main_loop,
                                                 {.port = options.port});
    if (!server) {
        std::fprintf(stderr, "tallowdesk: %s\n", server.error().text.c_str());
        return 1;
    }
    std::printf("tallowdesk: loopback mode at %s\n", (*server)->address().c_str());
    std::fflush(stdout);

    std::thread([&main_loop, stop_read = stop_pipe[0]] {
        char signal_byte = 0;
        while (::read(stop_read, &signal_byte, 1) < 0 && errno == EINTR) {
        }
        main_loop.stop();
    }).detach();
    main_loop.run();
    // The server's handlers wait on their commands' answers: the commands end first.
    application->shut_down();
    (*server)->stop();
    return 0;
}

} // namespace tbk
