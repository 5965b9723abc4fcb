/*
 * Reads the server's command line into Options and writes the help and manual text from the same
 * flag table. parse_options() has shape_of() find how far the arguments are well formed, then
 * read_flags() runs GOptionContext over that part; on_flag() passes each flag to apply(), which
 * checks its value and stores it. Rules between options are checked last, once all are known.
 * usage_text() and man_options() walk the table, so a new flag needs both a row there and a branch
 * in apply().
 */
#include "server/top/options.h"

#include "server/http/forwarded_for.h"
#include "server/names/names.h"
#include "server/store/tree_fd.h"

#include "base/owner.h"

#include <glib.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <string_view>

namespace qserver {
inline namespace top {

namespace {

// Reads a plain decimal number: no sign, space or suffix. On failure out keeps its old value.
// Callers check their own range and name the flag in the message.
bool parse_u64(const std::string& s, std::uint64_t& out) {
    // The largest value, 18446744073709551615, has 20 digits. A longer text is refused even if it
    // only has leading zeros; a 20-digit number above the largest passes here and is refused by
    // from_chars() as out of range.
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
        // The cast matters where char is signed: bytes from 0x80 up would be negative and fall
        // under the white space test. Refusing "/" also refuses a trailing one, which the Origin
        // header of a browser never has.
        unsigned char c = static_cast<unsigned char>(o[i]);
        if (c <= 0x20 || c == 0x7f || c == '/' || c == '?' || c == '#' || c == ',')
            return false;
    }
    return true;
}

// A DNS name: letters, digits, "-" and "." only.
bool valid_host_name(const std::string& h) {
    // 253 characters is the longest a DNS name can be written. A port is no part of the name, as
    // ":" is refused below.
    if (h.empty() || h.size() > 253)
        return false;
    for (char c : h)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.'))
            return false;
    return true;
}

}  // namespace

// Checks the form and the port's range only; whether the host can be listened on shows later. It
// serves --listen and --metrics-listen, and the caller puts the flag and its value before the
// message.
base::Result<std::pair<std::string, std::uint16_t>> parse_listen(const std::string& text) {
    std::string host, port;
    if (!text.empty() && text.front() == '[') {
        // In "[::1]:8080" close is 4, so the host is the 3 characters from 1, "::1", and the port
        // starts at 6. The brackets are dropped, because inet_pton() in is_loopback() reads the
        // bare address.
        auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return base::fail("expected [IPV6]:PORT");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // The last colon splits host from port. A colon left in the host means an IPv6 address
        // without brackets: "::1:8080" could be port 8080 on ::1 or one whole address, so it is
        // refused rather than guessed.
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
    // An empty port fails in parse_u64(). The bound makes the cast to 16 bits lossless, and 0 is
    // let through because it asks for a free port.
    if (!parse_u64(port, n) || n > 65535)
        return base::fail("the port must be a number from 0 to 65535");
    return std::make_pair(host, static_cast<std::uint16_t>(n));
}

namespace {

// The flags; GOptionContext reads the command line, and the checks below give each value its
// meaning and each fault its message. `--help` and the manual page's OPTIONS section are both
// written from this table (usage_text(), man_options()).
struct Flag {
    // apply() compares against this name with "--" in front, so a row and its branch there must be
    // renamed together.
    const char* long_name;  // without "--"
    char short_name;
    // Steers the parsing too: shape_of() takes the next argument as the value only when this is
    // set, and read_flags() registers the flag as taking none when it is null.
    const char* value_name;  // how the usage names the value; nullptr: the flag takes none
    // Must hold no line break: help_entry() splits at spaces only, and roff_text() guards just the
    // start of the text against being read as a request.
    const char* help;        // one paragraph of plain text: what it does, its default
};
// The order of the rows is the order in --help and in the manual page; parsing does not depend on
// it. Defaults named in the help are plain words, so a changed default must be changed here as
// well.
constexpr Flag kFlags[] = {
    {"listen", 0, "HOST:PORT",
     "Address to listen on (default 127.0.0.1:8080). HOST is an IP address or localhost; "
     "write an IPv6 address in brackets, as [::1]:8080. Port 0 picks a free port. Once "
     "listening, the server prints the address in use on standard error."},
    {"root", 0, "DIR",
     "Folder holding the package tree and the index (default $XDG_DATA_HOME/quorvel-server, "
     "else ~/.local/share/quorvel-server); created when missing."},
    {"allow-origin", 0, "ORIGIN",
     "Origin allowed to read the answers, to upload and to sync (repeatable; default "
     "quorvel://localhost; '*' allows any)."},
    {"max-upload-bytes", 0, "N",
     "Largest upload request body accepted, in bytes (default 4294967296, 4 GiB); larger "
     "uploads are refused with 413 and nothing is written."},
    {"allow-host", 0, "NAME",
     "A Host name accepted besides IP addresses and localhost (repeatable), needed when clients "
     "reach the server by a DNS name; requests naming other hosts get 421."},
    {"header-timeout", 0, "SECONDS",
     "Time for a request's head to arrive (default 10); then 408 and the connection is "
     "closed."},
    {"idle-timeout", 0, "SECONDS",
     "Time a connection may wait for its next request (default 30); then it is closed."},
    {"body-timeout", 0, "SECONDS",
     "Time without a byte of a request body arriving or of an answer leaving (default 30); then "
     "408 or the connection is closed, and a partial upload is discarded."},
    {"max-connections", 0, "N",
     "Open connections at most (default: the open file limit less 256); at the limit the "
     "connection that has waited longest for a request is closed, else more wait to be "
     "accepted."},
    {"max-connections-per-peer", 0, "N",
     "Open connections from one address at most (default 256; 0: no cap); more are refused "
     "with 503. A --trusted-proxy's connections are not capped (they carry all its clients); "
     "--max-connections bounds them with the rest."},
    {"max-request-memory", 0, "N",
     "Bytes of request data that all requests together may hold in memory (default "
     "268435456, 256 MiB); a request that would pass it gets 503."},
    {"seed-demo", 0, nullptr,
     "When the index is empty, store a small demo repository (linux and windows packages; its "
     ".deb files are real Debian packages that apt installs, its .rpm a real RPM package that "
     "dnf installs) before serving."},
    {"keep-versions", 0, "N",
     "Each time an upload stores a package file, keep only the files of the package's N newest "
     "versions in its release and remove the others (newest by Debian's order for .deb, RPM's "
     "for .rpm, else by the time of upload); an upload older than those N is refused with 409. "
     "Default 0: keep every version."},
    {"index", 0, "postgresql://...",
     "Keep the index in PostgreSQL (a libpq connection URI, "
     "postgresql://USER@HOST:PORT/DATABASE), shared by several servers on one root; default: "
     "SQLite in the root."},
    {"instance-id", 0, "ID",
     "With --index: this server's name among those sharing the root, naming its staging folder "
     ".staging/ID (default HOSTNAME-PID); keep it stable across restarts."},
    {"archive-key", 0, "FILE",
     "Sign the APT indexes and the RPM repositories' repomd.xml with this OpenPGP secret key "
     "(armored or binary, no passphrase), kept "
     "in the root's key folder from then on; by default the server makes an Ed25519 key there the "
     "first time it needs one (with --store: takes the bucket's, made by its first server)."},
    {"print-archive-key", 0, nullptr,
     "Print the public half of the root's archive key (for apt's signed-by and dnf's gpgkey; made "
     "when there is none) and exit."},
    {"store", 0, "s3://BUCKET[/PREFIX]",
     "Keep the packages in an S3-compatible object store instead of the root's tree (needs "
     "--s3-endpoint and --index postgresql://...); the root then holds only caches that any "
     "server rebuilds."},
    {"s3-endpoint", 0, "URL",
     "With --store: the object store's address, http://HOST[:PORT] or https://HOST[:PORT]; "
     "the bucket is addressed in the path."},
    {"s3-virtual-host", 0, nullptr,
     "With --store: address the bucket in the host name (BUCKET.HOST) instead of the path, for "
     "stores that ask for it."},
    {"s3-region", 0, "REGION",
     "With --store: the region requests are signed for (default us-east-1)."},
    {"s3-credentials", 0, "FILE",
     "With --store: read the access key from FILE (lines aws_access_key_id = ..., "
     "aws_secret_access_key = ..., optionally aws_session_token = ...; a regular file of mode "
     "0600) instead of AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY and AWS_SESSION_TOKEN."},
    {"s3-redirect-downloads", 0, nullptr,
     "With --store: answer downloads of packages with 302 to a presigned URL of the store, "
     "valid for 15 minutes, instead of passing the bytes through the server."},
    {"tokens", 0, "FILE",
     "Serve only requests that carry a token listed in FILE, in the path (/t/TOKEN/...) or as "
     "Authorization: Bearer TOKEN; a read token may not upload or sync, a scoped one reaches "
     "only its prefixes. Make tokens with 'quorvel-server token new --role read|write --name "
     "NAME [--scope PREFIX]... --tokens FILE'; SIGHUP reads FILE again."},
    {"allow-anonymous", 0, nullptr,
     "Serve an address that is not loopback without --tokens. Unsafe: anyone who reaches the "
     "port may store packages and start syncs. Without it (or --tokens) such a --listen is "
     "refused at start."},
    {"trusted-proxy", 0, "ADDRESS",
     "An IP address of a reverse proxy whose X-Forwarded-For is believed (repeatable); the "
     "access log and the limit on failing peers then name the client behind it."},
    {"audit-log", 0, "FILE",
     "Append one JSON line per write (upload, sync, and the other changing requests) and per "
     "refused request (401, 403, 429) to FILE (mode 0600): time, client, token name, action, "
     "target, status, bytes received; never a token. SIGHUP reopens it (for log rotation)."},
    {"metrics-listen", 0, "HOST:PORT",
     "Serve GET /metrics (Prometheus text format) on this address, apart from the requests; none "
     "by default. Keep it on a loopback or private address: it needs no token."},
    {"version", 0, nullptr, "Print the version and exit."},
    {"help", 'h', nullptr, "Print a summary of the options and exit."},
};

// How the usage names a flag: "-h, --help", "--listen HOST:PORT".
std::string flag_words(const Flag& f) {
    std::string words;
    if (f.short_name)
        words += std::string("-") + f.short_name + ", ";
    words += std::string("--") + f.long_name;
    if (f.value_name)
        words += std::string(" ") + f.value_name;
    return words;
}

// One flag in --help: its words from column 2, its help filled from column 27 to column 79;
// words too long for the first column put the help on the next line.
std::string help_entry(const std::string& words, std::string_view help) {
    constexpr std::size_t kIndent = 27, kWidth = 79;
    std::string text = "  " + words;
    // At least one space must separate the columns. "  --root DIR" is 12 long and gets 15 spaces;
    // a text of 26 gets one. "  --max-connections-per-peer N" is 30 long, so its help starts on
    // the next line.
    text += text.size() + 1 > kIndent ? "\n" + std::string(kIndent, ' ')
                                      : std::string(kIndent - text.size(), ' ');
    std::size_t column = kIndent;
    bool line_empty = true;
    while (!help.empty()) {
        // Cuts off one word. After the last one end is npos, so the word is all that remains and
        // help becomes empty, which ends the loop. Doubled spaces yield empty words, which are
        // skipped.
        auto end = help.find(' ');
        std::string_view word = help.substr(0, end);
        help = end == std::string_view::npos ? std::string_view() : help.substr(end + 1);
        if (word.empty())
            continue;
        // The 1 is the space before the word. At column 70 a word of 8 letters ends at 79 and
        // stays, while one of 9 would end at 80 and moves down. The first word of a line is
        // written whatever its length, so an overlong word sticks out instead of being broken.
        if (!line_empty && column + 1 + word.size() > kWidth) {
            text += "\n" + std::string(kIndent, ' ');
            column = kIndent;
            line_empty = true;
        }
        if (!line_empty) {
            text += ' ';
            ++column;
        }
        text += word;
        column += word.size();
        line_empty = false;
    }
    return text + "\n";
}

// Plain text as roff reads it literally: backslashes and minus signs escaped, and a line never
// beginning with a control character.
std::string roff_text(std::string_view plain) {
    // The leading "\&" prints nothing, but it keeps a "." or "'" at the start from being taken as
    // a roff request. "-h" comes out as "\&\-h".
    std::string text = "\\&";
    for (char c : plain) {
        if (c == '\\')
            text += "\\e";
        else if (c == '-')
            text += "\\-";
        else
            text += c;
    }
    return text;
}

// Matches whole names only: no abbreviations and no bundled short letters. The caller has already
// cut off any "=value". A bare "--" matches no row, since no flag has an empty name, and so counts
// as an unknown option.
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
    // How many leading arguments are fit for read_flags(); it equals the number of arguments when
    // there is no fault.
    std::size_t end;
    std::optional<std::string> fault;
};

Shape shape_of(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A copy, because the value is cut off it: "--root=/srv" becomes "--root" with
        // inline_value set. Only long flags are split, so "-h=1" stays whole and is unknown.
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
        // The step over the value happens inside the condition, whatever the value looks like: in
        // "--root --help" the second word is the folder. When nothing follows, i - 1 points back
        // at the flag, so a lone "--root" gives end 0 and the fault.
        if (flag->value_name && !inline_value && ++i >= args.size())
            return {i - 1, "option '" + arg + "' needs a value " + flag->value_name};
    }
    return {args.size(), std::nullopt};
}

// One flag and its value into the options.
base::Result<void> apply(Options& o, const std::string& flag, const std::string& v) {
    auto fail = [](std::string msg) { return base::fail(std::move(msg)); };
    // Flags arrive with their dashes, as GLib names them. When one is repeated the later value
    // replaces the earlier, except for --allow-origin, --allow-host and --trusted-proxy, which
    // collect theirs in lists. Flags that take no value ignore v.
    if (flag == "--help" || flag == "-h") {
        o.help = true;
    } else if (flag == "--version") {
        o.version = true;
    } else if (flag == "--seed-demo") {
        o.seed_demo = true;
    } else if (flag == "--print-archive-key") {
        o.print_archive_key = true;
    } else if (flag == "--archive-key") {
        if (v.empty())
            return fail("--archive-key must not be empty");
        o.archive_key = v;
    } else if (flag == "--store") {
        constexpr std::string_view kScheme = "s3://";
        if (!v.starts_with(kScheme))
            return fail("bad --store '" + v + "': expected s3://BUCKET[/PREFIX]");
        std::string rest = v.substr(kScheme.size());
        while (!rest.empty() && rest.back() == '/')
            rest.pop_back();
        auto slash = rest.find('/');
        std::string bucket = rest.substr(0, slash);
        std::string prefix = slash == std::string::npos ? "" : rest.substr(slash + 1);
        // Bucket names as S3 has them: 3 to 63 lower-case letters, digits, "-" and ".".
        bool bucket_ok = bucket.size() >= 3 && bucket.size() <= 63;
        for (char c : bucket)
            bucket_ok = bucket_ok &&
                        ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
        if (!bucket_ok)
            return fail("bad --store '" + v +
                        "': the bucket must be 3 to 63 lower-case letters, digits, '-' or '.'");
        // An empty prefix has no parts to check. Otherwise each part is checked by itself, so
        // "a/.b" is refused for its second part and "a//b" cannot slip through as a prefix with a
        // nameless folder.
        for (const auto& part : prefix.empty() ? std::vector<std::string>{} : split_key(prefix))
            if (auto safe = check_component(part); !safe || part.front() == '.')
                return fail("bad --store '" + v + "': the prefix must be safe names joined by '/'");
        // Keeps the text as typed, for the tests of whether a store was given and for the line
        // printed at start; the bucket and prefix hold the parts that were checked.
        o.store = v;
        o.s3_bucket = bucket;
        o.s3_prefix = prefix;
    } else if (flag == "--s3-endpoint") {
        const bool http = v.starts_with("http://"), https = v.starts_with("https://");
        std::string host = v.substr(http ? 7 : https ? 8 : 0);
        while (!host.empty() && host.back() == '/')
            host.pop_back();
        if ((!http && !https) || host.empty() || host.find_first_of("/?#@ ") != std::string::npos)
            return fail("bad --s3-endpoint '" + v + "': expected http(s)://HOST[:PORT]");
        o.s3_endpoint = (http ? "http://" : "https://") + host;
    } else if (flag == "--s3-virtual-host") {
        o.s3_virtual_host = true;
    } else if (flag == "--s3-region") {
        if (v.empty() ||
            v.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos)
            return fail("bad --s3-region '" + v + "': expected a region name like us-east-1");
        o.s3_region = v;
    } else if (flag == "--s3-credentials") {
        if (v.empty())
            return fail("--s3-credentials must not be empty");
        o.s3_credentials = v;
    } else if (flag == "--s3-redirect-downloads") {
        o.s3_redirect_downloads = true;
    } else if (flag == "--allow-anonymous") {
        o.allow_anonymous = true;
    } else if (flag == "--tokens") {
        if (v.empty())
            return fail("--tokens must not be empty");
        o.tokens = v;
    } else if (flag == "--audit-log") {
        if (v.empty())
            return fail("--audit-log must not be empty");
        o.audit_log = v;
    } else if (flag == "--metrics-listen") {
        auto hp = parse_listen(v);
        if (!hp)
            return fail("bad --metrics-listen '" + v + "': " + hp.error().message);
        // Having a value here is what turns the metrics on: main() builds the metrics and their
        // server only when metrics_host is set.
        o.metrics_host = hp->first;
        o.metrics_port = hp->second;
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
        // The message leaves the value out, unlike those of most flags, because a connection URI
        // can carry a password. libpq accepts both spellings of the scheme.
        if (v.rfind("postgresql://", 0) != 0 && v.rfind("postgres://", 0) != 0)
            return fail(
                "bad --index: expected a PostgreSQL connection URI "
                "(postgresql://USER@HOST:PORT/DATABASE)");
        o.index = v;
    } else if (flag == "--instance-id") {
        // The ID names a folder below .staging, so it has to be one safe path component and cannot
        // climb out or nest.
        if (auto safe = check_component(v); !safe)
            return fail("bad --instance-id: " + safe.error().message);
        o.instance_id = v;
    } else if (flag == "--allow-host") {
        if (!valid_host_name(v))
            return fail("bad --allow-host '" + v + "': expected a host name");
        std::string name = v;
        // Host names are the same in either case, so the name is kept in lower case: "Repo.Local"
        // is stored as "repo.local".
        for (char& c : name)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        o.allowed_hosts.push_back(name);
    } else if (flag == "--max-request-memory") {
        std::uint64_t n = 0;
        // Zero is refused here, as for --max-upload-bytes: it would not lift the limit but leave
        // no room for any request data.
        if (!parse_u64(v, n) || n == 0)
            return fail("bad --max-request-memory '" + v +
                        "': expected a whole number of bytes, at least 1");
        o.max_request_memory = n;
    } else if (flag == "--keep-versions") {
        std::uint64_t n = 0;
        // Zero is a valid value here and means that no version is removed, so only the upper end
        // is checked.
        if (!parse_u64(v, n) || n > 1000000)
            return fail("bad --keep-versions '" + v +
                        "': expected a whole number from 0 (keep every version) to 1000000");
        o.keep_versions = n;
    } else if (flag == "--max-connections-per-peer") {
        std::uint64_t n = 0;
        // The upper bound also makes the cast to unsigned lossless. Zero passes and stands for no
        // cap.
        if (!parse_u64(v, n) || n > 1000000)
            return fail("bad " + flag + " '" + v + "': expected a whole number from 0 to 1000000");
        o.max_connections_per_peer = static_cast<unsigned>(n);
    } else {  // the timeouts and the connection limit
        // Takes every flag not named above, and what is none of the three timeouts is stored as
        // the connection limit. A new flag with a value therefore needs its own branch before this
        // one, or it would silently set max_connections.
        std::uint64_t n = 0;
        // Zero must stay refused: in max_connections it stands for a limit that was not given, and
        // main() then derives one from the descriptors.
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

// GLib hands a callback a single data pointer, so the options being filled and the message of a
// refused value travel together.
struct ParseState {
    Options options;
    std::optional<std::string> fault;  // the first value refused by apply()
};

// GLib calls this for each flag in the order of the command line. FALSE with an error set stops
// the parse, so the first bad value is the one reported. The value is null for a flag that takes
// none, and apply() gets an empty string instead.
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
    // The zeroed entry ends the array; g_option_group_add_entries() reads on until it finds a null
    // long name.
    entries.push_back(GOptionEntry{});
    base::Owner<GOptionContext, g_option_context_free> context(g_option_context_new(nullptr));
    // With GLib's help left on, --help would print GLib's own text and exit inside the parse, and
    // on_flag() would never see it.
    g_option_context_set_help_enabled(context.get(), FALSE);
    // The address of state comes back as the data argument of on_flag(), so state has to live
    // until the parse is done; here the caller owns it.
    GOptionGroup* group = g_option_group_new("quorvel-server", "", "", &state, nullptr);
    g_option_group_add_entries(group, entries.data());
    g_option_context_set_main_group(context.get(), group);  // the context owns the group

    // GOptionContext takes argv apart; the strings stay owned here.
    std::vector<std::string> copies = {"quorvel-server"};
    // All strings must be in place before their pointers are taken below: adding one later could
    // move them and leave argv pointing at freed memory. The first entry stands for the program
    // name, which GLib skips.
    copies.insert(copies.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& c : copies)
        argv.push_back(c.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(copies.size());
    // GLib advances and rewrites through this pointer and argc, taking out the flags it has read,
    // so argv itself serves only as the storage.
    char** argp = argv.data();
    base::GErrorPtr error;
    // The message saved by on_flag() is preferred; GLib's own is used for a fault that GLib finds
    // by itself.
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
    // For the arguments --root "" --bogus the shape ends at 2, so the empty --root is refused here
    // and the unknown flag is never mentioned. With a good folder the read succeeds and the fault
    // below is reported.
    auto read = read_flags({args.begin(), args.begin() + static_cast<long>(shape.end)}, state);
    if (!read)
        return std::unexpected(read.error());
    if (shape.fault)
        return base::fail(*shape.fault);
    Options& o = state.options;
    // From here on the checks compare options with each other. They wait until every flag has been
    // read, so the order of the flags on the command line does not matter.
    if (!o.instance_id.empty() && o.index.empty())
        return base::fail("--instance-id needs a shared index (--index postgresql://...)");
    if (o.store.empty() && (!o.s3_endpoint.empty() || !o.s3_credentials.empty() ||
                            o.s3_redirect_downloads || o.s3_virtual_host))
        return base::fail("the --s3-* options need --store s3://BUCKET[/PREFIX]");
    if (!o.store.empty() && o.s3_endpoint.empty())
        return base::fail("--store needs --s3-endpoint URL (the object store's address)");
    if (!o.store.empty() && o.index.empty())
        return base::fail(
            "--store needs a shared index (--index postgresql://...): the SQLite index lives in "
            "the root, which a server on an object store keeps only as a cache");
    // The default is added only when no origin was given: a single --allow-origin replaces it, and
    // whoever still wants the default has to name it too.
    if (o.allowed_origins.empty())
        o.allowed_origins.push_back(kDefaultOrigin);
    if (o.tokens.empty() && !o.allow_anonymous && !is_loopback(o.host))
        return base::fail("refusing to serve " + o.host +
                          " without tokens: anyone who reaches it could store packages; give "
                          "--tokens FILE (make tokens with 'quorvel-server token new'), or "
                          "--allow-anonymous when the network is trusted");
    return o;
}

// Judges the text alone and looks up no name, so a host name other than "localhost" counts as not
// loopback even if it resolves to 127.0.0.1. That errs towards asking for tokens.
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
    // The text around the flags is written by hand: its lines are broken here, not by
    // help_entry(), and a changed command, route or exit status has to be changed here too.
    std::string text =
        "Usage: quorvel-server [OPTION]...\n"
        "  or:  quorvel-server token new --role read|write [--name NAME]\n"
        "                                [--scope PREFIX]... --tokens FILE\n"
        "  or:  quorvel-server token list --tokens FILE\n"
        "  or:  quorvel-server token revoke NAME --tokens FILE\n"
        "The reference repository server for Quorvel: stores uploaded packages in a\n"
        "folder tree and answers the upload, filters, list and sync requests.\n"
        "'token new' makes an access token, prints it once, and appends only its\n"
        "SHA-256, role, name and scopes to FILE; 'token list' shows them, 'token\n"
        "revoke' drops one.\n"
        "\n";
    for (const Flag& f : kFlags)
        text += help_entry(flag_words(f), f.help);
    text +=
        "\n"
        "Requests: POST /packages/upload, GET /packages/filters, GET /packages,\n"
        "POST /packages/sync; downloads at GET /files/STORED_PATH, an APT repository\n"
        "for each linux distribution at /apt/DISTRO, an RPM repository for each linux\n"
        "release at /rpm/DISTRO/RELEASE/, the public archive key at /keys/archive.asc;\n"
        "GET /healthz and /readyz (200, or 503 with the reason) need no token.\n"
        "One access-log line per request goes to standard error.\n"
        "SIGINT or SIGTERM lets the requests under way finish, then exits with status 0.\n"
        "SIGHUP reads the token file again.\n"
        "Exit status 2: bad command line, unusable root or token file; 1: the address\n"
        "cannot be listened on. More in the manual page quorvel-server(1), and in the\n"
        "user's guide server-guide.md in share/doc/quorvel-server below the installation\n"
        "prefix (/usr or /usr/local).\n";
    return text;
}

// Writes one tagged paragraph per flag: ".TP", a heading line with the flag in bold, then the help
// as the body. The heading macro must begin its line, so each piece ends with a line break.
std::string man_options() {
    std::string text;
    for (const Flag& f : kFlags) {
        text += ".TP\n";
        // .BR alternates bold and roman, so "-h" and "--help" are bold and the comma between them
        // is not. .BI alternates bold and italic for a flag with its value, and .B serves a long
        // flag alone.
        if (f.short_name)
            text += ".BR \\-" + std::string(1, f.short_name) + " \", \" ";
        else
            text += f.value_name ? ".BI " : ".B ";
        // The alternating macros join their arguments without a space, so the value is quoted with
        // a space in front: --root gives .BI \&\-\-root " \&DIR". A value name must not hold a
        // double quote, which would end the argument early.
        text += roff_text(std::string("--") + f.long_name);
        if (f.value_name)
            text += " \" " + roff_text(f.value_name) + "\"";
        text += '\n';
        text += roff_text(f.help);
        text += '\n';
    }
    return text;
}

}  // namespace top
}  // namespace qserver
