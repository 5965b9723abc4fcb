/*
 * Turns tokens into SHA-256 digests and keeps those, with a role, in a private text file. Loading
 * opens the file, checks the open descriptor, reads it whole and parses it. Adding a token runs
 * the same steps under an exclusive lock, then generates the token, appends its line and syncs.
 * parse_token_file and token_file_line are two sides of one format and must change together.
 */
#include "server/access/token_file.h"

#include "base/owner.h"
#include "base/sha256.h"

#include <glib.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace qserver {

namespace {

constexpr std::size_t kTokenBytes = 32;  // 256 bits
// The messages below spell this limit out as 16 MiB, so they must change with it.
constexpr std::size_t kMaxFileBytes = 16 << 20;

// Returns 0 to 15, or -1 for a character that is no accepted digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;  // upper case is refused: the file has one spelling of each digest
}

// Drops '\r' at the end too, so a file with CRLF line ends parses the same.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

std::string describe(const std::filesystem::path& path) {
    return "token file " + path.string();
}

// The mode and kind checks shared by reading and appending.
base::Result<void> check_file(int fd, const std::filesystem::path& path) {
    // Asks the descriptor, not the path, so the file checked is the one then read or appended to,
    // even if the path is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return base::fail(describe(path) + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode))
        return base::fail(describe(path) + " is not a regular file");
    // Any permission bit for group or others refuses the file: 0640 & 077 leaves 040, while 0600
    // leaves 0.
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

// Reads from the descriptor's current offset, which is the start of the file for both callers.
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
        // Checked again while reading, as the file may have grown since check_file saw its size.
        if (text.size() > kMaxFileBytes)
            return base::fail(describe(path) + " is larger than 16 MiB");
    }
}

// A write may take only part of the bytes, so the loop drops what was written and goes on with the
// rest.
base::Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return base::fail("cannot write " + describe(path) + ": " + std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

// The match is exact: "Read" or an empty role gives nullopt.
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

// The same function hashes stored and presented tokens; changing it would make every line already
// in a file useless. The copy takes 32 raw bytes, not hex text.
TokenDigest digest_of(std::string_view token) {
    base::Sha256 sha;
    sha.update(token.data(), token.size());
    const std::string d = sha.digest();
    TokenDigest out{};
    std::memcpy(out.data(), d.data(), out.size());
    return out;
}

base::Result<std::vector<TokenEntry>> parse_token_file(std::string_view text) {
    std::vector<TokenEntry> entries;
    std::size_t number = 0;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = trim(text.substr(0, nl));
        // A last line without a line feed is still parsed; then the whole rest is consumed and the
        // loop ends.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Counted before comments and blank lines are skipped, so the number in an error matches
        // what an editor shows.
        ++number;
        if (line.empty() || line.front() == '#')
            continue;
        auto bad = [&](std::string why) {
            return base::fail("line " + std::to_string(number) + ": " + why);
        };
        // The first blank ends the digest and trim removes any further ones. Without a blank the
        // role is empty and parse_role refuses it.
        auto gap = line.find_first_of(" \t");
        std::string_view hex = line.substr(0, gap);
        std::string_view role =
            gap == std::string_view::npos ? std::string_view() : trim(line.substr(gap));
        TokenEntry entry{};
        // The length is tested first, so the loop never indexes past the 64 digits.
        bool hex_ok = hex.size() == 2 * entry.digest.size();
        for (std::size_t i = 0; hex_ok && i < entry.digest.size(); ++i) {
            int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
            hex_ok = hi >= 0 && lo >= 0;
            // With "a3", hi is 10 and lo is 3, giving 163. After a bad digit the value is
            // meaningless, but the line is then refused.
            entry.digest[i] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
        if (!hex_ok)
            return bad(
                "expected the SHA-256 of a token (64 lower-case hex digits), a blank and a role "
                "(read or write); make tokens with 'quorvel-server token new'");
        auto parsed = parse_role(role);
        if (!parsed)
            return bad("the role must be read or write");
        entry.role = *parsed;
        // Compares digests only, so one token cannot be listed with two roles.
        for (const auto& e : entries)
            if (e.digest == entry.digest)
                return bad("this digest is listed already; keep one line for each token");
        entries.push_back(entry);
    }
    return entries;
}

std::string token_file_line(const TokenEntry& entry) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string line;
    for (std::uint8_t b : entry.digest) {
        // High half first, as the parser expects: 163 is written as "a3".
        line.push_back(kHex[b >> 4]);
        line.push_back(kHex[b & 15]);
    }
    line += ' ';
    line += role_name(entry.role);
    line += '\n';
    return line;
}

// Must accept every character of kAlphabet in generate_token, or the gate would treat a new token
// in a path as malformed.
bool is_token_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

base::Result<std::string> generate_token() {
    std::uint8_t bytes[kTokenBytes];
    std::size_t have = 0;
    // getrandom may return fewer bytes than asked for or be interrupted, so it is called until the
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
        // Old bits shift out at the top harmlessly: at most 5 are still held when a byte arrives,
        // so 13 are needed at once.
        bits = (bits << 8) | b;
        held += 8;
        while (held >= 6) {
            held -= 6;
            token.push_back(kAlphabet[(bits >> held) & 63]);
        }
    }
    // 256 bits make 42 characters of 6 bits with 4 bits left; these are shifted up by 2 to form
    // the 43rd.
    if (held > 0)
        token.push_back(kAlphabet[(bits << (6 - held)) & 63]);
    // A plain memset of a buffer that is not read again could be optimized away.
    explicit_bzero(bytes, sizeof bytes);
    return token;
}

base::Result<std::vector<TokenEntry>> load_token_file(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; check_file then refuses
    // it as not regular.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd)
        return base::fail("cannot open " + describe(path) + ": " + std::strerror(errno));
    if (auto ok = check_file(fd.get(), path); !ok)
        return std::unexpected(ok.error());
    auto text = read_all(fd.get(), path);
    if (!text)
        return std::unexpected(text.error());
    auto entries = parse_token_file(*text);
    if (!entries)
        return base::fail(describe(path) + ", " + entries.error().message);
    return entries;
}

base::Result<std::string> add_new_token(const std::filesystem::path& path, Role role) {
    // The mode applies only when the file is created; an existing file keeps its own and must pass
    // check_file. O_APPEND puts each write at the end, wherever reading left the offset.
    base::UniqueFd fd(
        ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd)
        return base::fail("cannot open " + describe(path) + ": " + std::strerror(errno));
    // Two commands at once append one after the other.
    if (::flock(fd.get(), LOCK_EX) != 0)
        return base::fail("cannot lock " + describe(path) + ": " + std::strerror(errno));
    if (auto ok = check_file(fd.get(), path); !ok)
        return std::unexpected(ok.error());
    // Read only after the lock is held, so the check of the last byte below still holds when the
    // line is appended.
    auto text = read_all(fd.get(), path);
    if (!text)
        return std::unexpected(text.error());
    // Nothing is added to a file the server would refuse.
    if (auto entries = parse_token_file(*text); !entries)
        return base::fail(describe(path) + ", " + entries.error().message);
    auto token = generate_token();
    if (!token)
        return token;
    std::string line = token_file_line({digest_of(*token), role});
    // Without this the new digest would run on from an unfinished last line and spoil both
    // entries.
    if (!text->empty() && text->back() != '\n')
        line.insert(line.begin(), '\n');
    if (auto w = write_all(fd.get(), line, path); !w)
        return std::unexpected(w.error());
    // The token is returned only after the sync succeeds, so the caller is not given one whose
    // digest may not have reached the disk.
    if (::fsync(fd.get()) != 0)
        return base::fail("cannot write " + describe(path) + ": " + std::strerror(errno));
    return token;
}

}  // namespace qserver
