// quorvel-server: the reference repository server for Quorvel.
#include "options.h"
#include "outcome_answers.h"
#include "routes.h"
#include "server/access/token_gate.h"
#include "server/downloads/downloads.h"
#include "server/http/http_server.h"
#include "server/http/memory_budget.h"
#include "server/index/index_factory.h"
#include "server/publish/apt_view.h"
#include "server/publish/archive_key.h"
#include "server/publish/demo_packages.h"
#include "server/publish/key_route.h"
#include "server/publish/rpm_view.h"
#include "server/repository/repository.h"
#include "server/store/instance_id.h"
#include "server/store/local_file_store.h"
#include "server/store/s3/credentials.h"
#include "server/store/s3/s3_file_store.h"
#include "token_command.h"

#include "base/sha256.h"

#include <glib.h>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace {

constexpr int kUsageError = 2;

int fail(int status, const std::string& message) {
    std::fprintf(stderr, "quorvel-server: %s\n", message.c_str());
    return status;
}

// Every connection holds a descriptor: take the whole allowance that the hard limit grants
// (the soft limit is often a mere 1024).
// The limit in force afterwards.
std::uint64_t raise_descriptor_limit() {
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) != 0)
        return 1024;
    if (l.rlim_cur < l.rlim_max) {
        rlimit raised = l;
        raised.rlim_cur = l.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            l = raised;
    }
    return l.rlim_cur;
}

// What the HTTP layer takes of the command line.
qserver::ServerConfig server_config(const qserver::Options& o, std::uint64_t descriptors) {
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
    c.max_connections =
        o.max_connections ? o.max_connections : qserver::connections_for_descriptors(descriptors);
    c.max_connections_per_peer = o.max_connections_per_peer;
    c.trusted_proxies = o.trusted_proxies;
    return c;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // A write past the file size limit fails with EFBIG (answered 507) instead of ending the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    const std::uint64_t descriptors = raise_descriptor_limit();
    std::vector<std::string> args(argv + 1, argv + argc);
    if (qserver::is_token_command(args))
        return qserver::run_token_command(args);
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
    std::unique_ptr<qserver::TokenGate> gate;
    if (!options.tokens.empty()) {
        auto tokens = qserver::load_token_file(options.tokens);
        if (!tokens)
            return fail(kUsageError, tokens.error().message);
        gate = std::make_unique<qserver::TokenGate>(std::move(*tokens), [](const auto& head) {
            const qserver::RepositoryRoute* r = qserver::find_route(head.path);
            return r && r->route.changes_data && head.method == r->route.method;
        });
        // Requests carry tokens through this process's memory: no core dump may hold one (and
        // other processes of the same user may not read its memory).
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    }
    fs::path root = options.root.empty() ? fs::path(g_get_user_data_dir()) / "quorvel-server"
                                         : fs::path(options.root);

    std::error_code ec;
    if (fs::exists(root, ec) && !fs::is_directory(root, ec))
        return fail(kUsageError, "root " + root.string() + " is not a folder");
    fs::create_directories(root, ec);
    if (ec)
        return fail(kUsageError, "cannot create root " + root.string() + ": " + ec.message());
    if (!fs::is_directory(root, ec))
        return fail(kUsageError, "root " + root.string() + " is not a folder");
    if (options.print_archive_key) {
        auto key = qserver::ArchiveKey::open(root.string(), options.archive_key);
        if (!key)
            return fail(kUsageError, key.error().message);
        if (auto ready = (*key)->ready(); !ready)
            return fail(kUsageError, ready.error().message);
        std::fputs((*key)->public_key().c_str(), stdout);
        return 0;
    }
    const bool shared = qserver::index_is_shared(options.index);
    std::string instance;
    if (shared)
        instance =
            options.instance_id.empty() ? qserver::default_instance_id() : options.instance_id;
    // Opening the store locks the root (shared when the index is) and the instance's staging
    // folder: a server that may not join stops here.
    auto store = qserver::LocalFileStore::open(root, instance);
    if (!store)
        return fail(kUsageError, store.error().message);
    // With an object store the packages live in the bucket, and the root keeps only what any
    // server rebuilds (the views' files).
    std::unique_ptr<qserver::S3FileStore> objects;
    std::string root_id = (*store)->root_id(), root_shown = root.string();
    if (!options.store.empty()) {
        if (options.archive_key.empty())
            return fail(kUsageError,
                        "--store needs --archive-key FILE: every server of the repository must "
                        "sign with the same key, and a key made here would be this server's own");
        auto credentials = options.s3_credentials.empty()
                               ? qserver::s3::take_environment_credentials()
                               : qserver::s3::read_credentials_file(options.s3_credentials);
        if (!credentials)
            return fail(kUsageError, credentials.error().message);
        // The secret is in this process's memory from now on: no core dump may hold it.
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        qserver::S3StoreConfig config;
        config.location = {options.s3_endpoint, options.s3_bucket, options.s3_region,
                           options.s3_virtual_host};
        config.prefix = options.s3_prefix;
        config.credentials = std::move(*credentials);
        config.instance = instance;
        config.scratch = (*store)->staging_dir();
        auto opened = qserver::S3FileStore::open(std::move(config));
        if (!opened)
            return fail(kUsageError, opened.error().message);
        objects = std::move(*opened);
        // The index belongs to the bucket (and prefix), not to any server's root.
        base::Sha256 id;
        const std::string where = options.s3_endpoint + "\n" + options.store;
        id.update(where.data(), where.size());
        root_id = id.hex().substr(0, 32);
        root_shown = options.store + " at " + options.s3_endpoint;
    }
    auto index = qserver::open_index(options.index, root);
    if (!index)
        return fail(kUsageError, index.error().message);
    if (shared)
        if (auto claimed = (*index)->claim_root(root_id, root_shown); !claimed)
            return fail(kUsageError, claimed.error().message);
    auto archive_key = qserver::ArchiveKey::open(root.string(), options.archive_key);
    if (!archive_key)
        return fail(kUsageError, archive_key.error().message);
    qserver::FileStore& file_store = objects ? static_cast<qserver::FileStore&>(*objects) : **store;
    qserver::Repository repository(file_store, **index);
    qserver::StoredObjects stored_objects;
    if (objects) {
        stored_objects.store = objects.get();
        if (options.s3_redirect_downloads)
            stored_objects.redirect = [&objects](const std::string& key,
                                                 const std::string& filename) {
                return objects->presigned_url(key, std::chrono::minutes(15), filename);
            };
    }
    qserver::Downloads downloads((*store)->root_fd(), index->get(), std::move(stored_objects));
    qserver::AptView apt_view((*store)->root_fd(), **index, **archive_key, downloads);
    qserver::RpmView rpm_view((*store)->root_fd(), **index, **archive_key, downloads);
    // Each view looks at every package (and learns of the change); a package either leaves out
    // counts once.
    repository.set_package_check([&apt_view, &rpm_view](const qserver::PackageRecord& r) {
        auto apt = apt_view.unpublishable(r);
        auto rpm = rpm_view.unpublishable(r);
        return apt ? apt : rpm;
    });
    repository.set_after_sync(
        [&apt_view, &rpm_view](const std::vector<qserver::PackageRecord>& all) {
            apt_view.remove_kept_except(all);
            rpm_view.remove_kept_except(all);
        });
    if (options.seed_demo) {
        auto n = repository.seed_demo(qserver::demo_package_bytes);
        if (!n)
            return fail(kUsageError, qserver::seed_failure_text(n.error()));
        if (*n > 0)
            std::fprintf(stderr, "quorvel-server: stored %llu demo packages\n",
                         static_cast<unsigned long long>(*n));
    }
    qserver::MemoryBudget memory_budget(options.max_request_memory);
    auto router =
        qserver::repository_router(repository, options.allowed_origins, options.max_upload_bytes,
                                   &memory_budget, std::chrono::seconds(options.body_timeout_s));
    qserver::KeyRoute key_route(**archive_key);
    router->add_prefix("/files/",
                       [&downloads](const qserver::RequestHead& h, std::string_view rest) {
                           return downloads.get(h, rest);
                       });
    router->add_prefix("/keys/",
                       [&key_route](const qserver::RequestHead& h, std::string_view rest) {
                           return key_route.get(h, rest);
                       });
    router->add_prefix("/apt/", [&apt_view](const qserver::RequestHead& h, std::string_view rest) {
        return apt_view.get(h, rest);
    });
    router->add_prefix("/rpm/", [&rpm_view](const qserver::RequestHead& h, std::string_view rest) {
        return rpm_view.get(h, rest);
    });
    qserver::ServerConfig config = server_config(options, descriptors);
    config.memory_budget = &memory_budget;
    qserver::HttpServer server(*router, std::move(config), gate.get());
    if (auto listening = server.listen(); !listening)
        return fail(1, listening.error().message);
    std::fprintf(stderr, "quorvel-server: root %s\n", root.c_str());
    if (objects)
        std::fprintf(stderr, "quorvel-server: packages in %s at %s\n", options.store.c_str(),
                     options.s3_endpoint.c_str());
    if (shared)
        std::fprintf(stderr, "quorvel-server: instance %s, staging in %s\n", instance.c_str(),
                     (*store)->staging_dir().c_str());
    server.run();
    if (shared && options.instance_id.empty())
        (*store)->remove_instance_folder();
    return 0;
}
