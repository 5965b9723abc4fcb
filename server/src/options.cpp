#include "options.h"

#include "server/access/forwarded_for.h"
#include "server/names/names.h"

#include "base/owner.h"

#include <glib.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <string_view>

namespace qserver {

namespace {

bool parse_u64(const std::string& s, std::uint64_t& out) {
    if (s.empty() || s.size() > 20)
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// An origin is "*" or scheme "://" host with an optional port: no path, no white space.
bool valid_origin(const std::string& o) {
    if (o == "*")
        return true;
    auto sep = o.find("://");
    if (sep == std::string::npos || sep == 0 || sep + 3 >= o.size())
        return false;
    for (std::size_t i = 0; i < sep; ++i) {
        char c = o[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok)
            return false;
    }
    for (std::size_t i = sep + 3; i < o.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(o[i]);
        if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == ',')
            return false;
    }
    return true;
}

// A DNS name: letters, digits, "-" and "." only.
bool valid_host_name(const std::string& h) {
    if (h.empty() || h.size() > 253)
        return false;
    for (char c : h)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.'))
            return false;
    return true;
}

}  // namespace

base::Result<std::pair<std::string, std::uint16_t>> parse_listen(const std::string& text) {
    std::string host, port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return base::fail("expected [IPV6]:PORT");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string::npos)
            return base::fail("expected HOST:PORT");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.find(':') != std::string::npos)
            return base::fail("write an IPv6 address in brackets: [ADDRESS]:PORT");
    }
    if (host.empty())
        return base::fail("the host is empty");
    std::uint64_t n = 0;
    if (!parse_u64(port, n) || n > 65535)
        return base::fail("the port must be a number from 0 to 65535");
    return std::make_pair(host, static_cast<std::uint16_t>(n));
}

namespace {

// The flags; GOptionContext reads the command line, and the checks below give each value its
// meaning and each fault its message.
struct Flag {
    const char* long_name;  // without "--"
    char short_name;
    const char* value_name;  // how the usage names the value; nullptr: the flag takes none
};
constexpr Flag kFlags[] = {
    {"listen", 0, "HOST:PORT"},
    {"root", 0, "DIR"},
    {"allow-origin", 0, "ORIGIN"},
    {"max-upload-bytes", 0, "N"},
    {"index", 0, "postgresql://..."},
    {"instance-id", 0, "ID"},
    {"allow-host", 0, "NAME"},
    {"header-timeout", 0, "N"},
    {"idle-timeout", 0, "N"},
    {"body-timeout", 0, "N"},
    {"max-connections", 0, "N"},
    {"seed-demo", 0, nullptr},
    {"tokens", 0, "FILE"},
    {"allow-anonymous", 0, nullptr},
    {"trusted-proxy", 0, "ADDRESS"},
    {"version", 0, nullptr},
    {"help", 'h', nullptr},
};

const Flag* find_flag(std::string_view arg) {
    for (const Flag& f : kFlags)
        if ((arg.starts_with("--") && arg.substr(2) == f.long_name) ||
            (f.short_name && arg.size() == 2 && arg[0] == '-' && arg[1] == f.short_name))
            return &f;
    return nullptr;
}

// Where the command line stops being a run of known flags with their values, and why: an
// unknown flag, a missing value, a value given to a flag that takes none, or an argument that
// is no flag. Everything before that point is read by GOptionContext.
struct Shape {
    std::size_t end;
    std::optional<std::string> fault;
};

Shape shape_of(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        bool inline_value = false;
        if (arg.starts_with("--"))
            if (auto eq = arg.find('='); eq != std::string::npos) {
                arg.resize(eq);
                inline_value = true;
            }
        const Flag* flag = find_flag(arg);
        if (!flag)
            return {i, arg.starts_with("-") ? "unknown option '" + arg + "'"
                                            : "unexpected argument '" + arg + "'"};
        if (!flag->value_name && inline_value)
            return {i, "option '" + arg + "' takes no value"};
        if (flag->value_name && !inline_value && ++i >= args.size())
            return {i - 1, "option '" + arg + "' needs a value " + flag->value_name};
    }
    return {args.size(), std::nullopt};
}

// One flag and its value into the options.
base::Result<void> apply(Options& o, const std::string& flag, const std::string& v) {
    auto fail = [](std::string msg) { return base::fail(std::move(msg)); };
    if (flag == "--help" || flag == "-h") {
        o.help = true;
    } else if (flag == "--version") {
        o.version = true;
    } else if (flag == "--seed-demo") {
        o.seed_demo = true;
    } else if (flag == "--allow-anonymous") {
        o.allow_anonymous = true;
    } else if (flag == "--tokens") {
        if (v.empty())
            return fail("--tokens must not be empty");
        o.tokens = v;
    } else if (flag == "--trusted-proxy") {
        auto address = canonical_address(v);
        if (!address)
            return fail("bad --trusted-proxy '" + v + "': expected an IP address");
        o.trusted_proxies.push_back(*address);
    } else if (flag == "--listen") {
        auto hp = parse_listen(v);
        if (!hp)
            return fail("bad --listen '" + v + "': " + hp.error().message);
        o.host = hp->first;
        o.port = hp->second;
    } else if (flag == "--root") {
        if (v.empty())
            return fail("--root must not be empty");
        o.root = v;
    } else if (flag == "--allow-origin") {
        if (!valid_origin(v))
            return fail("bad --allow-origin '" + v + "': expected '*' or SCHEME://HOST[:PORT]");
        o.allowed_origins.push_back(v);
    } else if (flag == "--max-upload-bytes") {
        std::uint64_t n = 0;
        if (!parse_u64(v, n) || n == 0)
            return fail("bad --max-upload-bytes '" + v +
                        "': expected a whole number of bytes, at least 1");
        o.max_upload_bytes = n;
    } else if (flag == "--index") {
        if (v.rfind("postgresql://", 0) != 0 && v.rfind("postgres://", 0) != 0)
            return fail(
                "bad --index: expected a PostgreSQL connection URI "
                "(postgresql://USER@HOST:PORT/DATABASE)");
        o.index = v;
    } else if (flag == "--instance-id") {
        if (auto safe = check_component(v); !safe)
            return fail("bad --instance-id: " + safe.error().message);
        o.instance_id = v;
    } else if (flag == "--allow-host") {
        if (!valid_host_name(v))
            return fail("bad --allow-host '" + v + "': expected a host name");
        std::string name = v;
        for (char& c : name)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        o.allowed_hosts.push_back(name);
    } else {  // the timeouts and the connection limit
        std::uint64_t n = 0;
        if (!parse_u64(v, n) || n == 0 || n > 1000000)
            return fail("bad " + flag + " '" + v + "': expected a whole number from 1 to 1000000");
        unsigned u = static_cast<unsigned>(n);
        (flag == "--header-timeout" ? o.header_timeout_s
         : flag == "--idle-timeout" ? o.idle_timeout_s
         : flag == "--body-timeout" ? o.body_timeout_s
                                    : o.max_connections) = u;
    }
    return {};
}

struct ParseState {
    Options options;
    std::optional<std::string> fault;  // the first value refused by apply()
};

gboolean on_flag(const gchar* name, const gchar* value, gpointer data, GError** error) {
    auto& state = *static_cast<ParseState*>(data);
    if (auto applied = apply(state.options, name, value ? value : ""); !applied) {
        state.fault = applied.error().message;
        g_set_error_literal(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                            applied.error().message.c_str());
        return FALSE;
    }
    return TRUE;
}

// Reads the flags in `args` (known flags with their values only) into `state`.
base::Result<void> read_flags(const std::vector<std::string>& args, ParseState& state) {
    std::vector<GOptionEntry> entries;
    for (const Flag& f : kFlags)
        entries.push_back(GOptionEntry{
            f.long_name, f.short_name, f.value_name ? 0 : G_OPTION_FLAG_NO_ARG,
            G_OPTION_ARG_CALLBACK, reinterpret_cast<gpointer>(&on_flag), nullptr, nullptr});
    entries.push_back(GOptionEntry{});
    base::Owner<GOptionContext, g_option_context_free> context(g_option_context_new(nullptr));
    g_option_context_set_help_enabled(context.get(), FALSE);
    GOptionGroup* group = g_option_group_new("quorvel-server", "", "", &state, nullptr);
    g_option_group_add_entries(group, entries.data());
    g_option_context_set_main_group(context.get(), group);  // the context owns the group

    // GOptionContext takes argv apart; the strings stay owned here.
    std::vector<std::string> copies = {"quorvel-server"};
    copies.insert(copies.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& c : copies)
        argv.push_back(c.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(copies.size());
    char** argp = argv.data();
    base::GErrorPtr error;
    if (!g_option_context_parse(context.get(), &argc, &argp, base::out(error)))
        return base::fail(state.fault.value_or(error ? error->message : "bad command line"));
    if (argc != 1)  // shape_of() lets no other argument through
        return base::fail(std::string("unexpected argument '") + argp[1] + "'");
    return {};
}

}  // namespace

base::Result<Options> parse_options(const std::vector<std::string>& args) {
    // The faults are reported in the order of the arguments: the flags before the first
    // malformed argument are read first, and a bad value among them comes before it.
    Shape shape = shape_of(args);
    ParseState state;
    auto read = read_flags({args.begin(), args.begin() + static_cast<long>(shape.end)}, state);
    if (!read)
        return std::unexpected(read.error());
    if (shape.fault)
        return base::fail(*shape.fault);
    Options& o = state.options;
    if (!o.instance_id.empty() && o.index.empty())
        return base::fail("--instance-id needs a shared index (--index postgresql://...)");
    if (o.allowed_origins.empty())
        o.allowed_origins.push_back(kDefaultOrigin);
    if (o.tokens.empty() && !o.allow_anonymous && !is_loopback(o.host))
        return base::fail("refusing to serve " + o.host +
                          " without tokens: anyone who reaches it could store packages; give "
                          "--tokens FILE (make tokens with 'quorvel-server token new'), or "
                          "--allow-anonymous when the network is trusted");
    return o;
}

bool is_loopback(const std::string& host) {
    if (host == "localhost")
        return true;
    in_addr a4{};
    if (::inet_pton(AF_INET, host.c_str(), &a4) == 1)
        return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&a6) || (IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127);
    return false;
}

std::string usage_text() {
    return "Usage: quorvel-server [OPTION]...\n"
           "  or:  quorvel-server token new --role read|write --tokens FILE\n"
           "The reference repository server for Quorvel: stores uploaded packages in a folder "
           "tree\n"
           "and answers the upload, filters, list and sync requests. 'token new' makes an access\n"
           "token, prints it once, and appends only its SHA-256 and role to FILE.\n"
           "\n"
           "  --listen HOST:PORT       address to listen on (default 127.0.0.1:8080; port 0 picks "
           "a\n"
           "                           free port; IPv6 as [ADDRESS]:PORT); the address in use is\n"
           "                           printed on standard error once the server listens\n"
           "  --root DIR               folder holding the package tree and the index (default\n"
           "                           $XDG_DATA_HOME/quorvel-server, else "
           "~/.local/share/quorvel-server);\n"
           "                           created when missing\n"
           "  --allow-origin ORIGIN    origin allowed to read the answers (repeatable; default\n"
           "                           quorvel://localhost; '*' allows any)\n"
           "  --max-upload-bytes N     largest upload request body accepted, in bytes (default\n"
           "                           4294967296); larger uploads are refused with 413\n"
           "  --allow-host NAME        a Host name accepted besides IP addresses and localhost\n"
           "                           (repeatable); requests naming other hosts get 421\n"
           "  --header-timeout SECONDS time for a request's head to arrive (default 10)\n"
           "  --idle-timeout SECONDS   time a connection may wait for its next request (default "
           "30)\n"
           "  --body-timeout SECONDS   time without a byte of a request body arriving or of an\n"
           "                           answer leaving (default 30)\n"
           "  --max-connections N      open connections at most (default 512); more wait to be\n"
           "                           accepted\n"
           "  --seed-demo              when the index is empty, store a small demo repository\n"
           "                           (linux and windows packages) before serving\n"
           "  --index URI              keep the index in PostgreSQL (a libpq connection URI,\n"
           "                           postgresql://USER@HOST:PORT/DATABASE), shared by several\n"
           "                           servers on one root; default: SQLite in the root\n"
           "  --instance-id ID         with --index: this server's name among those sharing the\n"
           "                           root, naming its staging folder .staging/ID (default\n"
           "                           HOSTNAME-PID); keep it stable across restarts\n"
           "  --tokens FILE            serve only requests with a token of FILE, in the path\n"
           "                           (/t/TOKEN/...) or as Authorization: Bearer TOKEN; a read\n"
           "                           token may not upload or sync (make tokens with\n"
           "                           'quorvel-server token new --role read|write --tokens "
           "FILE')\n"
           "  --allow-anonymous        serve an address that is not loopback without --tokens\n"
           "                           (unsafe: anyone who reaches it may store packages)\n"
           "  --trusted-proxy ADDRESS  believe X-Forwarded-For from this proxy address\n"
           "                           (repeatable): the log and the limits then name the client\n"
           "  --version                print the version and exit\n"
           "  -h, --help               print this help and exit\n"
           "\n"
           "Requests: POST /packages/upload, GET /packages/filters, GET /packages,\n"
           "POST /packages/sync (see server/README.md).\n"
           "One access-log line per request goes to standard error. SIGINT or SIGTERM lets the\n"
           "requests under way finish, then exits with status 0. Exit status 2: bad command line "
           "or\n"
           "unusable root; 1: the address cannot be listened on.\n";
}

}  // namespace qserver
