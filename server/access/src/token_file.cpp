/*
 * Reads, extends and rewrites the file of token digests, and makes the tokens themselves. Loading,
 * adding and revoking share one path: open_locked takes a lock on the file that the path names
 * now, then read_checked tests its kind, mode and size and parses all of it, so a change is never
 * built on a file that loading would refuse. Adding appends one line in place under an exclusive
 * lock, while revoking writes a new file and renames it over the old one. That rename is why
 * open_locked compares inodes after it has the lock.
 */
#include "server/access/token_file.h"

#include "base/owner.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/write_all.h"
#include "server/http/percent_decoding.h"
#include "server/names/path_scope.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace qserver {
inline namespace access {

namespace {

constexpr std::size_t kTokenBytes = 32;  // 256 bits
// 16 MiB. Tested against the size fstat reports and again while reading, since the first figure
// does not bind what read returns.
constexpr std::size_t kMaxFileBytes = 16 << 20;

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;  // upper case is refused: the file has one spelling of each digest
}

// A line without the blanks around it (and the carriage return of a CRLF line end).
std::string_view trim(std::string_view s) {
    return base::trim_end(base::trim_start(s), " \t\r");
}

// The blank-separated words of a line.
std::vector<std::string_view> split_blanks(std::string_view line) {
    std::vector<std::string_view> words;
    while (true) {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (line.empty())
            return words;
        // The last word has no blank after it, so find_first_of gives npos and min turns that into
        // the rest of the line.
        auto gap = std::min(line.find_first_of(" \t"), line.size());
        words.push_back(line.substr(0, gap));
        line.remove_prefix(gap);
    }
}

// YYYY-MM-DDTHH:MM:SSZ, as written by utc_now().
bool is_utc_time(std::string_view t) {
    // A "d" stands for any ASCII digit and every other character for itself. Only the shape is
    // compared, not the range of each number.
    static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
    if (t.size() != kShape.size())
        return false;
    for (std::size_t i = 0; i < t.size(); ++i)
        if (kShape[i] == 'd' ? !g_ascii_isdigit(t[i]) : t[i] != kShape[i])
            return false;
    return true;
}

std::string utc_now() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// A scope in the file: every byte that would end the field or the line, and "%", as %XX.
std::string percent_encode_scope(std::string_view scope) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : scope) {
        // "a b%" becomes "a%20b%25". The loop variable is unsigned so that bytes from 0x80 up, as
        // in UTF-8 text, compare above 0x20 and are kept as they are. Escaping blanks matters
        // because split_blanks would otherwise cut the scope in two.
        if (c <= 0x20 || c == 0x7f || c == '%') {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

base::Result<std::string> percent_decode_scope(std::string_view text) {
    auto decoded = percent_decode(text);
    // The decoder's failure is replaced by a fixed message, so nothing of the text reaches the
    // error.
    if (!decoded)
        return base::fail("a \"%\" must begin two hex digits");
    return std::move(*decoded);
}

std::string describe(const std::filesystem::path& path) {
    return "token file " + path.string();
}

// The mode and kind checks shared by reading and appending.
base::Result<void> check_file(int fd, const std::filesystem::path& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return base::fail(describe(path) + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return base::fail(describe(path) + " is not a regular file");
    // The mask keeps the group's and others' bits: 0640 & 077 is 040 and is refused, while 0600
    // and 0400 leave 0 and pass.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return base::fail(describe(path) + " has mode " + mode +
                          ": others may read it; make it private with chmod 600 " + path.string());
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes)
        return base::fail(describe(path) + " is larger than 16 MiB");
    return {};
}

base::Result<std::string> read_all(int fd, const std::filesystem::path& path) {
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return base::fail(describe(path) + ": " + std::strerror(errno));
        if (n == 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxFileBytes)
            return base::fail(describe(path) + " is larger than 16 MiB");
    }
}

base::Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
    if (auto written = base::write_all(fd, bytes); !written)
        return base::fail("cannot write " + describe(path) + ": " + written.error().message);
    return {};
}

}  // namespace

std::optional<Role> parse_role(std::string_view text) {
    if (text == "read")
        return Role::read;
    if (text == "write")
        return Role::write;
    return std::nullopt;
}

std::string_view role_name(Role role) {
    return role == Role::write ? "write" : "read";
}

TokenDigest digest_of(std::string_view token) {
    base::Sha256 sha;
    sha.update(token.data(), token.size());
    const std::string d = sha.digest();
    TokenDigest out{};
    // Copies 32 raw bytes, not hex text; the hex form is made only when a line is written.
    std::memcpy(out.data(), d.data(), out.size());
    return out;
}

std::string digest_prefix(const TokenDigest& digest) {
    // Borrows the line writer, whose first 64 characters are the digest in hex; 8 of them cover
    // its first 4 bytes.
    return token_file_line({.digest = digest}).substr(0, 8);
}

base::Result<void> check_token_name(std::string_view name) {
    if (name.empty() || name.size() > 64)
        return base::fail("a token's name has 1 to 64 characters");
    if (!g_ascii_isalnum(name.front()))
        return base::fail("a token's name begins with a letter or a digit");
    for (char c : name)
        if (!g_ascii_isalnum(c) && c != '.' && c != '_' && c != '-' && c != '@')
            return base::fail("a token's name holds only A-Z a-z 0-9 . _ - @");
    return {};
}

// All or nothing: the first bad line ends the parse with an error and no entries are returned. An
// empty text is valid and gives an empty list.
base::Result<std::vector<TokenEntry>> parse_token_file(std::string_view text) {
    std::vector<TokenEntry> entries;
    std::size_t number = 0;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        // The text is advanced before the line is looked at, so the "continue" for blank and
        // comment lines cannot loop forever. They are counted too, which keeps the numbers in
        // errors equal to those an editor shows.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++number;
        if (line.empty() || line.front() == '#')
            continue;
        auto bad = [&](std::string why) {
            return base::fail("line " + std::to_string(number) + ": " + why);
        };
        auto words = split_blanks(line);
        std::string_view hex = words.empty() ? std::string_view() : words[0];
        TokenEntry entry{};
        // The length is tested first, so the loop never indexes past the word; the first bad digit
        // ends it.
        bool hex_ok = hex.size() == 2 * entry.digest.size();
        for (std::size_t i = 0; hex_ok && i < entry.digest.size(); ++i) {
            int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
            hex_ok = hi >= 0 && lo >= 0;
            // "a3" gives 10 * 16 + 3 = 163. A bad digit yields a meaningless byte here, but hex_ok
            // is false by then and the entry is dropped.
            entry.digest[i] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
        if (!hex_ok)
            return bad(
                "expected the SHA-256 of a token (64 lower-case hex digits), a blank and a role "
                "(read or write); make tokens with 'quorvel-server token new'");
        auto parsed = words.size() > 1 ? parse_role(words[1]) : std::nullopt;
        if (!parsed)
            return bad("the role must be read or write");
        entry.role = *parsed;
        for (std::size_t i = 2; i < words.size(); ++i) {
            // The message names the key only: a value may be a token pasted by mistake.
            std::string_view word = words[i];
            // Split at the first "=", so a scope may itself contain one.
            auto eq = word.find('=');
            std::string_view key = word.substr(0, eq), value;
            if (eq != std::string_view::npos)
                value = word.substr(eq + 1);
            if (eq == std::string_view::npos)
                return bad("after the role come only name=, created= and scope= fields");
            if (key == "name") {
                if (!entry.name.empty())
                    return bad("a token has one name");
                if (auto ok = check_token_name(value); !ok)
                    return bad(ok.error().message);
                entry.name = value;
            } else if (key == "created") {
                if (!entry.created.empty() || !is_utc_time(value))
                    return bad("created= holds one time such as 2027-01-03T19:30:00Z");
                entry.created = value;
            } else if (key == "scope") {
                auto decoded = percent_decode_scope(value);
                auto prefix = decoded ? normalise_scope_prefix(*decoded) : decoded;
                // A scope must already be in its normal form: one that normalising would alter is
                // refused, not quietly rewritten. add_new_token stores the normalised prefix, so
                // its own lines pass.
                if (!prefix || *prefix != *decoded)
                    return bad("scope= holds a stored-path prefix such as linux/debian/12" +
                               (prefix ? std::string() : ": " + prefix.error().message));
                entry.scopes.push_back(std::move(*prefix));
            } else {
                return bad("after the role come only name=, created= and scope= fields");
            }
        }
        // Compared with every earlier entry. revoke_token relies on both rules: a name picks out
        // one entry, and a digest one line of the text.
        for (const auto& e : entries) {
            if (e.digest == entry.digest)
                return bad("this digest is listed already; keep one line for each token");
            if (!entry.name.empty() && e.name == entry.name)
                return bad("the name " + entry.name + " is taken by an earlier line");
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The inverse of parse_token_file for one entry. Name and time are written as they stand, so they
// must have passed their checks or come from utc_now(); only scopes are escaped.
std::string token_file_line(const TokenEntry& entry) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string line;
    for (std::uint8_t b : entry.digest) {
        line.push_back(kHex[b >> 4]);
        line.push_back(kHex[b & 15]);
    }
    line += ' ';
    line += role_name(entry.role);
    if (!entry.name.empty())
        line += " name=" + entry.name;
    if (!entry.created.empty())
        line += " created=" + entry.created;
    for (const auto& scope : entry.scopes)
        line += " scope=" + percent_encode_scope(scope);
    line += '\n';
    return line;
}

bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// 32 bytes are 256 bits: 42 characters take 6 bits each, 252 in all, and a 43rd carries the last
// 4.
base::Result<std::string> generate_token() {
    std::uint8_t bytes[kTokenBytes];
    std::size_t have = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on until the
    // buffer is full.
    while (have < sizeof bytes) {
        ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return base::fail(std::string("cannot read random bytes: ") + std::strerror(errno));
        have += static_cast<std::size_t>(n);
    }
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string token;
    std::uint32_t bits = 0;
    int held = 0;
    for (std::uint8_t b : bytes) {
        // Used bits are not cleared; they move up and fall off the top of the 32. At most 12 bits
        // are waiting at any time, and the mask with 63 picks out the six wanted.
        bits = (bits << 8) | b;
        held += 8;
        while (held >= 6) {
            held -= 6;
            token.push_back(kAlphabet[(bits >> held) & 63]);
        }
    }
    // The 4 bits left over are moved up by 2 and filled with zeros, which is how unpadded base64
    // ends.
    if (held > 0)
        token.push_back(kAlphabet[(bits << (6 - held)) & 63]);
    // A plain memset of a buffer that is not read again could be optimised away; explicit_bzero is
    // not.
    explicit_bzero(bytes, sizeof bytes);
    return token;
}

namespace {

// Opens the file at `path` and locks it (shared to read, exclusive to change it). A revoke renames
// a new file over the old one: a lock taken on the old one is taken again on the new.
base::Result<base::UniqueFd> open_locked(const std::filesystem::path& path, int flags, int lock) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // O_NONBLOCK keeps a read-only open of a FIFO from waiting for a writer; check_file then
        // refuses it as not regular. The mode counts only when the flags include O_CREAT.
        base::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK, 0600));
        if (!fd)
            return base::fail("cannot open " + describe(path) + ": " + std::strerror(errno));
        if (::flock(fd.get(), lock) != 0)
            return base::fail("cannot lock " + describe(path) + ": " + std::strerror(errno));
        struct stat held {
        }, named{};
        // While this call waited for the lock, a revoke may have renamed a new file into place.
        // The lock then belongs to a file no path leads to, and a line appended there would be
        // lost. Device and inode together tell whether the path still names the locked file; if
        // not, fd closes at the end of the round, which drops the lock, and the next round opens
        // the new file.
        if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev)
            return fd;
    }
    return base::fail(describe(path) + " keeps being replaced");
}

// The file's text and its entries, refused as the server would refuse it.
struct Held {
    std::string text;
    std::vector<TokenEntry> entries;
};

// The caller must hold the lock from open_locked for as long as it acts on the result, or text and
// entries may no longer match the file.
base::Result<Held> read_checked(int fd, const std::filesystem::path& path) {
    if (auto ok = check_file(fd, path); !ok)
        return std::unexpected(ok.error());
    auto text = read_all(fd, path);
    if (!text)
        return std::unexpected(text.error());
    auto entries = parse_token_file(*text);
    if (!entries)
        return base::fail(describe(path) + ", " + entries.error().message);
    return Held{std::move(*text), std::move(*entries)};
}

}  // namespace

base::Result<std::vector<TokenEntry>> load_token_file(const std::filesystem::path& path) {
    // Shared: a `token new` appending its line is never read half-written.
    auto fd = open_locked(path, O_RDONLY, LOCK_SH);
    if (!fd)
        return std::unexpected(fd.error());
    auto held = read_checked(fd->get(), path);
    if (!held)
        return std::unexpected(held.error());
    return std::move(held->entries);
}

base::Result<AddedToken> add_new_token(const std::filesystem::path& path, const NewToken& request) {
    TokenEntry entry{.role = request.role, .name = request.name, .created = utc_now()};
    if (!entry.name.empty())
        if (auto ok = check_token_name(entry.name); !ok)
            return base::fail("bad name '" + entry.name + "': " + ok.error().message);
    for (const auto& given : request.scopes) {
        auto prefix = normalise_scope_prefix(given);
        if (!prefix)
            return base::fail("bad scope '" + given + "': " + prefix.error().message);
        // Compared after normalising, so two spellings of one prefix are stored once.
        if (std::find(entry.scopes.begin(), entry.scopes.end(), *prefix) == entry.scopes.end())
            entry.scopes.push_back(std::move(*prefix));
    }
    // Checked before the file is created: a refused command leaves no file behind.
    auto fd = open_locked(path, O_RDWR | O_APPEND | O_CREAT, LOCK_EX);
    if (!fd)
        return std::unexpected(fd.error());
    auto held = read_checked(fd->get(), path);
    // Nothing is added to a file the server would refuse.
    if (!held)
        return std::unexpected(held.error());
    auto taken = [&](std::string_view name) {
        return std::any_of(held->entries.begin(), held->entries.end(),
                           [&](const TokenEntry& e) { return e.name == name; });
    };
    if (entry.name.empty()) {
        // With token-1 and token-2 in the file, n runs to 3 and token-3 is taken. A number freed
        // by a revoke is used again. The exclusive lock keeps two commands from choosing the same
        // name.
        for (std::size_t n = 1; entry.name.empty() || taken(entry.name); ++n)
            entry.name = "token-" + std::to_string(n);
    } else if (taken(entry.name)) {
        return base::fail("a token named " + entry.name + " is in " + path.string() +
                          " already; revoke it first or choose another name");
    }
    auto token = generate_token();
    if (!token)
        return std::unexpected(token.error());
    entry.digest = digest_of(*token);
    std::string line = token_file_line(entry);
    // A file edited by hand may lack its last line feed; without this one the new digest would be
    // glued to the end of the last line. It goes out in the same write as the line.
    if (!held->text.empty() && held->text.back() != '\n')
        line.insert(line.begin(), '\n');
    if (auto w = write_all(fd->get(), line, path); !w)
        return std::unexpected(w.error());
    // The token is handed out only after its line has been synced, so a caller never gets one
    // whose line failed to reach the file.
    if (::fsync(fd->get()) != 0)
        return base::fail("cannot write " + describe(path) + ": " + std::strerror(errno));
    return AddedToken{std::move(*token), std::move(entry.name)};
}

base::Result<TokenEntry> revoke_token(const std::filesystem::path& path, std::string_view name) {
    if (auto ok = check_token_name(name); !ok)
        return base::fail("bad name '" + std::string(name) + "': " + ok.error().message);
    // Read-only is enough, as the old file is never written to; flock grants an exclusive lock on
    // such a descriptor as well.
    auto fd = open_locked(path, O_RDONLY, LOCK_EX);
    if (!fd)
        return std::unexpected(fd.error());
    auto held = read_checked(fd->get(), path);
    if (!held)
        return std::unexpected(held.error());
    // A real name wins: the digest prefix is tried only when no entry has this name, and then only
    // against entries without one.
    auto it = std::find_if(held->entries.begin(), held->entries.end(),
                           [&](const TokenEntry& e) { return e.name == name; });
    // A line without a name (written before names existed) goes by the 8 hex digits of its
    // digest that `token list` shows, when they name one line alone.
    if (it == held->entries.end() && name.size() == 8) {
        std::size_t matches = 0;
        for (auto e = held->entries.begin(); e != held->entries.end(); ++e)
            if (e->name.empty() && digest_prefix(e->digest) == name) {
                // When several match, the last one stays in "it", but the count below refuses that
                // case before it is used.
                it = e;
                ++matches;
            }
        if (matches > 1)
            return base::fail("more than one token's digest begins with " + std::string(name) +
                              " in " + path.string() + "; remove the line by hand");
    }
    if (it == held->entries.end())
        return base::fail("no token is named " + std::string(name) + " in " + path.string() +
                          " ('quorvel-server token list' shows the names)");
    // The same text without the one line whose digest is the token's.
    const std::string digest_hex = token_file_line({.digest = it->digest}).substr(0, 64);
    std::string kept;
    std::string_view text = held->text;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl == std::string_view::npos ? text.size() : nl + 1);
        text.remove_prefix(line.size());
        // Works on the raw text rather than on the entries, so comments, blank lines and spacing
        // survive. Trimming mirrors the parser, which accepts blanks before a digest. A comment
        // that quotes the digest begins with "#" and stays.
        if (!trim(line).starts_with(digest_hex))
            kept += line;
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return base::fail(describe(path) + ": " + std::strerror(errno));
    // Made in the same folder because rename cannot cross file systems. Within one it replaces the
    // path in a single step, so a reader opens either the old file or the new one.
    std::string temporary = path.string() + ".new-XXXXXX";
    base::UniqueFd out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!out)
        return base::fail("cannot write beside " + describe(path) + ": " + std::strerror(errno));
    // Wrapped in a lambda so that each failure comes out at one place, where the temporary file is
    // removed. The order matters: owner, content and fsync are done before the rename, so the path
    // never names a file that is incomplete or that its reader cannot open.
    auto written = [&]() -> base::Result<void> {
        // The server reads the file as its owner: the new one keeps the old one's.
        if (::fchmod(out.get(), 0600) != 0 ||
            ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
             ::fchown(out.get(), st.st_uid, st.st_gid) != 0))
            return base::fail("cannot give the new " + describe(path) +
                              " the old one's owner and mode: " + std::strerror(errno));
        if (auto w = write_all(out.get(), kept, path); !w)
            return w;
        if (::fsync(out.get()) != 0)
            return base::fail("cannot write " + describe(path) + ": " + std::strerror(errno));
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            return base::fail("cannot replace " + describe(path) + ": " + std::strerror(errno));
        return {};
    }();
    if (!written) {
        ::unlink(temporary.c_str());
        return std::unexpected(written.error());
    }
    // The rename itself made durable.
    base::UniqueFd folder(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new file is in place by now, so a folder that cannot be opened does not turn the revoke
    // into an error.
    if (folder)
        ::fsync(folder.get());
    // Points into held->entries, which rewriting the file did not change, so the caller learns
    // which token was removed.
    return *it;
}

}  // namespace access
}  // namespace qserver
