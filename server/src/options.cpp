#include "options.h"

#include "names.h"

#include <charconv>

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

base::Result<Options> parse_options(const std::vector<std::string>& args) {
    Options o;
    auto fail = [](std::string msg) { return base::fail(std::move(msg)); };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        std::optional<std::string> inline_value;
        if (arg.rfind("--", 0) == 0) {
            if (auto eq = arg.find('='); eq != std::string::npos) {
                inline_value = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        }
        auto flag_without_value = [&]() { return !inline_value; };
        auto value = [&](std::string& out) -> bool {
            if (inline_value) {
                out = *inline_value;
                return true;
            }
            if (i + 1 >= args.size())
                return false;
            out = args[++i];
            return true;
        };
        std::string v;
        if (arg == "--help" || arg == "-h") {
            if (!flag_without_value())
                return fail("option '" + arg + "' takes no value");
            o.help = true;
        } else if (arg == "--version") {
            if (!flag_without_value())
                return fail("option '" + arg + "' takes no value");
            o.version = true;
        } else if (arg == "--seed-demo") {
            if (!flag_without_value())
                return fail("option '" + arg + "' takes no value");
            o.seed_demo = true;
        } else if (arg == "--listen") {
            if (!value(v))
                return fail("option '--listen' needs a value HOST:PORT");
            auto hp = parse_listen(v);
            if (!hp)
                return fail("bad --listen '" + v + "': " + hp.error().message);
            o.host = hp->first;
            o.port = hp->second;
        } else if (arg == "--root") {
            if (!value(v))
                return fail("option '--root' needs a value DIR");
            if (v.empty())
                return fail("--root must not be empty");
            o.root = v;
        } else if (arg == "--allow-origin") {
            if (!value(v))
                return fail("option '--allow-origin' needs a value ORIGIN");
            if (!valid_origin(v))
                return fail("bad --allow-origin '" + v + "': expected '*' or SCHEME://HOST[:PORT]");
            o.allowed_origins.push_back(v);
        } else if (arg == "--max-upload-bytes") {
            if (!value(v))
                return fail("option '--max-upload-bytes' needs a value N");
            std::uint64_t n = 0;
            if (!parse_u64(v, n) || n == 0)
                return fail("bad --max-upload-bytes '" + v +
                            "': expected a whole number of bytes, at least 1");
            o.max_upload_bytes = n;
        } else if (arg == "--index") {
            if (!value(v))
                return fail("option '--index' needs a value postgresql://...");
            if (v.rfind("postgresql://", 0) != 0 && v.rfind("postgres://", 0) != 0)
                return fail(
                    "bad --index: expected a PostgreSQL connection URI "
                    "(postgresql://USER@HOST:PORT/DATABASE)");
            o.index = v;
        } else if (arg == "--instance-id") {
            if (!value(v))
                return fail("option '--instance-id' needs a value ID");
            if (auto safe = check_component(v); !safe)
                return fail("bad --instance-id: " + safe.error().message);
            o.instance_id = v;
        } else if (arg == "--allow-host") {
            if (!value(v))
                return fail("option '--allow-host' needs a value NAME");
            if (!valid_host_name(v))
                return fail("bad --allow-host '" + v + "': expected a host name");
            for (char& c : v)
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            o.allowed_hosts.push_back(v);
        } else if (arg == "--header-timeout" || arg == "--idle-timeout" ||
                   arg == "--body-timeout" || arg == "--max-connections") {
            const std::string flag = arg;
            if (!value(v))
                return fail("option '" + flag + "' needs a value N");
            std::uint64_t n = 0;
            if (!parse_u64(v, n) || n == 0 || n > 1000000)
                return fail("bad " + flag + " '" + v +
                            "': expected a whole number from 1 to 1000000");
            unsigned u = static_cast<unsigned>(n);
            (flag == "--header-timeout" ? o.header_timeout_s
             : flag == "--idle-timeout" ? o.idle_timeout_s
             : flag == "--body-timeout" ? o.body_timeout_s
                                        : o.max_connections) = u;
        } else if (arg.rfind("-", 0) == 0) {
            return fail("unknown option '" + arg + "'");
        } else {
            return fail("unexpected argument '" + arg + "'");
        }
    }
    if (!o.instance_id.empty() && o.index.empty())
        return fail("--instance-id needs a shared index (--index postgresql://...)");
    if (o.allowed_origins.empty())
        o.allowed_origins.push_back(kDefaultOrigin);
    return o;
}

std::string usage_text() {
    return "Usage: quorvel-server [OPTION]...\n"
           "The reference repository server for Quorvel: stores uploaded packages in a folder "
           "tree\n"
           "and answers the upload, filters, list and sync requests.\n"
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
