// quorvel-server: the reference repository server for Quorvel.
#include "audit_setup.h"
#include "backup_command.h"
#include "hangup.h"
#include "key_command.h"
#include "server/http/http_server.h"
#include "server/http/memory_budget.h"
#include "server/publish/demo_packages.h"
#include "server/top/options.h"
#include "server/top/outcome_answers.h"
#include "server/top/routes.h"
#include "server_metrics.h"
#include "server_parts.h"
#include "token_command.h"
#include "token_setup.h"

#include <glib.h>

#include <sys/resource.h>
#include <csignal>
#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// The status for a command line, root, token file, audit log or key that cannot be used; failures
// met later, such as an address that cannot be listened on, give 1.
constexpr int kUsageError = 2;

// Hands the status back so that a caller prints the reason and leaves in one return statement.
int fail(int status, const std::string& message) {
    std::fprintf(stderr, "quorvel-server: %s\n", message.c_str());
    return status;
}

// Every connection holds a descriptor: take the whole allowance that the hard limit grants
// (the soft limit is often a mere 1024).
// The limit in force afterwards.
std::uint64_t raise_descriptor_limit() {
    rlimit l{};
    // When the limit cannot be read, 1024 is assumed, so that the connection limit derived from it
    // stays modest.
    if (::getrlimit(RLIMIT_NOFILE, &l) != 0)
        return 1024;
    if (l.rlim_cur < l.rlim_max) {
        rlimit raised = l;
        raised.rlim_cur = l.rlim_max;
        // l changes only when the kernel took the new limit; otherwise the old soft limit is
        // returned. With soft 1024 and hard 4096 the result is 4096 on success and 1024 on
        // failure.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            l = raised;
    }
    return l.rlim_cur;
}

// What the HTTP layer takes of the command line.
qserver::ServerConfig server_config(const qserver::Options& o, std::uint64_t descriptors) {
    // Serves both the main server and the metrics server, so it fills in only what comes from the
    // options; the memory budget, observers and refusal paths are added by main() to the main
    // server's copy.
    qserver::ServerConfig c;
    c.program = "quorvel-server";
    c.version = QUORVEL_SERVER_VERSION;
    c.host = o.host;
    c.port = o.port;
    c.allowed_hosts = o.allowed_hosts;
    c.allowed_origins = o.allowed_origins;
    c.header_timeout_s = o.header_timeout_s;
    c.idle_timeout_s = o.idle_timeout_s;
    c.body_timeout_s = o.body_timeout_s;
    // Zero means that --max-connections was not given, which is unambiguous because the option
    // parser refuses 0; the limit then follows from the descriptors.
    c.max_connections =
        o.max_connections ? o.max_connections : qserver::connections_for_descriptors(descriptors);
    c.max_connections_per_peer = o.max_connections_per_peer;
    c.trusted_proxies = o.trusted_proxies;
    return c;
}

// The root folder of the options, made when missing.
base::Result<fs::path> usable_root(const qserver::Options& options) {
    fs::path root = options.root.empty() ? fs::path(g_get_user_data_dir()) / "quorvel-server"
                                         : fs::path(options.root);
    std::error_code ec;
    // Asked before creating anything, so that a plain file in the root's place gets a clear
    // message instead of the system's error for create_directories().
    if (fs::exists(root, ec) && !fs::is_directory(root, ec))
        return base::fail("root " + root.string() + " is not a folder");
    fs::create_directories(root, ec);
    if (ec)
        return base::fail("cannot create root " + root.string() + ": " + ec.message());
    // create_directories() reports no error for a folder that exists already, so this last look
    // confirms that the path really is a folder before it is handed out.
    if (!fs::is_directory(root, ec))
        return base::fail("root " + root.string() + " is not a folder");
    return root;
}

// --print-archive-key: the public half of the root's key (made when there is none).
int print_archive_key(const fs::path& root, const qserver::Options& options) {
    // The key is opened, then made ready, and only then is its public half read. A failure of the
    // first two steps exits with 2, a failure to read the public half with 1.
    auto key = qserver::ArchiveKey::open(root.string(), options.archive_key);
    if (!key)
        return fail(kUsageError, key.error().message);
    if (auto ready = (*key)->ready(); !ready)
        return fail(kUsageError, ready.error().message);
    auto keys = (*key)->public_key();
    if (!keys)
        return fail(1, keys.error().message);
    std::fputs(keys->c_str(), stdout);
    return 0;
}

// --seed-demo: the demo packages when the index is empty.
base::Result<void> seed_demo(qserver::Repository& repository) {
    auto n = repository.seed_demo(qserver::demo_package_bytes);
    if (!n)
        return base::fail(qserver::seed_failure_text(n.error()));
    // The count is 0 when nothing was stored, and then the start stays silent.
    if (*n > 0)
        std::fprintf(stderr, "quorvel-server: stored %llu demo packages\n",
                     static_cast<unsigned long long>(*n));
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    qserver::bound_allocator_arenas();
    // Without this a write to a connection that the client has closed would end the process;
    // ignored, the write fails with EPIPE and only that connection suffers.
    std::signal(SIGPIPE, SIG_IGN);
    // A write past the file size limit fails with EFBIG (answered 507) instead of ending the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    const std::uint64_t descriptors = raise_descriptor_limit();
    std::vector<std::string> args(argv + 1, argv + argc);
    // The commands are looked for before the options are parsed, since parse_options() takes flags
    // only and would refuse a word such as "token" as an unexpected argument.
    if (qserver::is_token_command(args))
        return qserver::run_token_command(args);
    if (qserver::is_key_command(args))
        return qserver::run_key_command(args);
    if (qserver::is_backup_command(args))
        return qserver::run_backup_command(args);
    auto parsed = qserver::parse_options(args);
    if (!parsed) {
        std::fprintf(stderr,
                     "quorvel-server: %s\nTry 'quorvel-server --help' for more information.\n",
                     parsed.error().message.c_str());
        return kUsageError;
    }
    qserver::Options options = *parsed;
    if (options.help) {
        std::fputs(qserver::usage_text().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("quorvel-server %s\n", QUORVEL_SERVER_VERSION);
        return 0;
    }
    // Stays null without --tokens, and the server is then given no gate. The token file is read
    // before the root is made, so a bad one leaves no new folder behind.
    std::unique_ptr<qserver::TokenGate> gate;
    if (!options.tokens.empty()) {
        auto opened = qserver::open_token_gate(options.tokens);
        if (!opened)
            return fail(kUsageError, opened.error().message);
        gate = std::move(*opened);
    }
    auto root = usable_root(options);
    if (!root)
        return fail(kUsageError, root.error().message);
    // On a bucket the key is the bucket's: taken as a server takes it.
    if (options.print_archive_key && options.store.empty())
        return print_archive_key(*root, options);
    // Reached by --print-archive-key only with --store; without a store the key was printed above
    // and the index and store were never opened.
    auto parts = qserver::open_server_parts(*root, options);
    if (!parts)
        return fail(kUsageError, parts.error().message);
    qserver::ServerParts& p = **parts;
    if (options.print_archive_key) {
        auto keys = p.archive_key->public_key();
        if (!keys)
            return fail(1, keys.error().message);
        std::fputs(keys->c_str(), stdout);
        return 0;
    }
    // Done before the server listens, so the first client already finds the demo packages.
    if (options.seed_demo)
        if (auto seeded = seed_demo(*p.repository); !seeded)
            return fail(kUsageError, seeded.error().message);
    // The router and the server's config hold pointers to this budget, so it is declared before
    // them and, locals being destroyed in reverse order, outlives them.
    qserver::MemoryBudget memory_budget(options.max_request_memory);
    auto router = qserver::server_router(
        p.route_targets(), {options.allowed_origins, options.max_upload_bytes, &memory_budget,
                            std::chrono::seconds(options.body_timeout_s)});
    qserver::HangupHandler hangup;
    if (gate)
        qserver::reload_tokens_on_hangup(hangup, *gate, options.tokens);
    qserver::ServerConfig config = server_config(options, descriptors);
    config.memory_budget = &memory_budget;
    for (const auto& r : qserver::kRoutes)
        if (r.id == qserver::RouteId::filters)
            config.json_refusal_paths.emplace_back(r.route.path);
    std::unique_ptr<qserver::AuditLog> audit;
    if (!options.audit_log.empty()) {
        auto opened = qserver::open_audit_log(options.audit_log, hangup);
        if (!opened)
            return fail(kUsageError, opened.error().message);
        audit = std::move(*opened);
        // The server gets a bare pointer while audit keeps the ownership, so audit must stay
        // declared above server. The same holds for metrics below.
        config.observers.push_back(audit.get());
    }
    // The metrics count every answered request; their own address serves nothing else.
    std::unique_ptr<qserver::ServerMetrics> metrics;
    // Ties a knot: the server's config needs the metrics as an observer, while the metrics need
    // the server for its open connections. The gauge follows this pointer and reports 0 until it
    // is set, just after the server is built.
    qserver::HttpServer* served = nullptr;
    if (options.metrics_host) {
        metrics = std::make_unique<qserver::ServerMetrics>(
            [](std::string_view method, std::string_view path) {
                // Requests that match no route share the name "other", so paths made up by clients
                // cannot add names to the metrics without bound.
                const qserver::ServerRoute* r = qserver::find_route(path, method);
                return r ? qserver::route_name(r->id) : std::string_view("other");
            },
            qserver::ServerMetrics::Gauges{
                .open_connections = [&served] { return served ? served->open_connections() : 0; },
                .request_memory_bytes = [&memory_budget] { return memory_budget.held(); },
                .views =
                    [&p] {
                        // Each set of figures is fetched once and then spread over its row, so the
                        // numbers in a row come from one call.
                        auto apt = p.views->apt_figures(), rpm = p.views->rpm_figures();
                        return std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t,
                                                      std::uint64_t, std::uint64_t>>{
                            {"apt", apt.publishes, apt.failed, apt.publish_us, apt.pinned_clients},
                            {"rpm", rpm.publishes, rpm.failed, rpm.publish_us, rpm.pinned_clients}};
                    }});
        config.observers.push_back(metrics.get());
    }
    // The config is moved from here and must not be read afterwards, which is why the metrics
    // server builds its own from the options.
    qserver::HttpServer server(*router, std::move(config), gate.get());
    served = &server;
    if (auto listening = server.listen(); !listening)
        return fail(1, listening.error().message);
    std::unique_ptr<qserver::Router> metrics_router;
    std::unique_ptr<qserver::HttpServer> metrics_server;
    if (metrics) {
        metrics_router = std::make_unique<qserver::Router>(std::vector<std::string>{});
        metrics_router->add({"/metrics", "GET", false}, metrics->handler());
        // Starts from the same options but gets no gate, observers or memory budget, so scrapes
        // need no token and are not counted among the requests. The limit of 64 connections keeps
        // it from competing with the main server for descriptors.
        qserver::ServerConfig mc = server_config(options, descriptors);
        mc.program = "quorvel-server metrics";
        mc.host = *options.metrics_host;
        mc.port = options.metrics_port;
        mc.max_connections = 64;
        mc.trusted_proxies = {};
        metrics_server = std::make_unique<qserver::HttpServer>(*metrics_router, std::move(mc));
        if (auto listening = metrics_server->listen(); !listening)
            return fail(1, listening.error().message);
    }
    std::fprintf(stderr, "quorvel-server: root %s\n", root->c_str());
    if (p.objects)
        std::fprintf(stderr, "quorvel-server: packages in %s at %s\n", options.store.c_str(),
                     options.s3_endpoint.c_str());
    if (!p.instance.empty())
        std::fprintf(stderr, "quorvel-server: instance %s, staging in %s\n", p.instance.c_str(),
                     p.store->staging_dir().c_str());
    server.run();
    // An ID that was not given is made up from the host name and process ID, so no later start
    // would come back to its staging folder; it is removed here. The folder of a given
    // --instance-id stays for the next start.
    if (!p.instance.empty() && options.instance_id.empty())
        p.store->remove_instance_folder();
    return 0;
}
