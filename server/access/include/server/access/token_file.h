// The token file: one token a line, as the SHA-256 of the token (64 lower-case hex digits), a
// blank and its role, then, for tokens made since names and scopes exist, fields of the form
// KEY=VALUE: `name=NAME` (unique in the file), `created=TIME` (RFC 3339, UTC) and any number of
// `scope=PREFIX` (a stored-path prefix the token is limited to, with blanks, "%" and control
// characters percent-encoded). A line of only a digest and a role (as the first versions wrote
// them) has no name and no scope: it opens everything. "#" begins a comment line, blank lines are
// ignored. Only digests are ever written: a token itself exists once, on the standard output of
// `quorvel-server token new`.
#pragma once

#include "base/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {
inline namespace access {

enum class Role { read, write };  // write includes read

using TokenDigest = std::array<std::uint8_t, 32>;

struct TokenEntry {
    TokenDigest digest{};
    Role role = Role::read;
    std::string name{};                 // empty for a line without one
    std::string created{};              // RFC 3339, UTC; empty when unknown
    std::vector<std::string> scopes{};  // normalised prefixes; none: every stored path
};

std::optional<Role> parse_role(std::string_view text);
std::string_view role_name(Role role);

// Whether `name` can name a token: 1 to 64 of A-Z a-z 0-9 . _ - @, beginning with a letter or a
// digit; the error says why not.
base::Result<void> check_token_name(std::string_view name);

// The digest a token is kept under.
TokenDigest digest_of(std::string_view token);
// The first 8 hex digits of a digest, as `token list` shows it (nothing of the token itself).
std::string digest_prefix(const TokenDigest& digest);

// Parses the text of a token file. A bad line is refused with its number and what it should
// hold; the message never repeats the line (it may hold a token pasted by mistake).
base::Result<std::vector<TokenEntry>> parse_token_file(std::string_view text);

// One line of the file for `entry`, with its line feed.
std::string token_file_line(const TokenEntry& entry);

// A new token: 32 bytes from the system's random source in URL-safe base64 without padding
// (43 characters of A-Z a-z 0-9 - _).
base::Result<std::string> generate_token();

// True for the characters a token may hold.
bool is_token_char(char c);

// Reads and parses the file at `path`. Refused: a file that is not regular, or that the group or
// others may read or write (mode wider than 0600), or a bad line.
base::Result<std::vector<TokenEntry>> load_token_file(const std::filesystem::path& path);

// What `token new` asks for. Without a name the token is named "token-N", the first N free.
struct NewToken {
    Role role = Role::read;
    std::string name{};
    std::vector<std::string> scopes{};  // as given; normalised and checked
};

struct AddedToken {
    std::string token;
    std::string name;
};

// Makes a token, appends its line to the file at `path` (created with mode 0600 when missing;
// refused like load_token_file when it exists with a wider mode or a bad line, and when the name
// is taken or a scope is no stored-path prefix) and returns the token.
base::Result<AddedToken> add_new_token(const std::filesystem::path& path, const NewToken& request);
inline base::Result<std::string> add_new_token(const std::filesystem::path& path, Role role) {
    auto added = add_new_token(path, NewToken{.role = role});
    if (!added)
        return std::unexpected(added.error());
    return std::move(added->token);
}

// Removes the line of the token named `name` (or, for a line without a name, whose digest begins
// with the 8 hex digits `name`, as `token list` shows them) from the file (every other line,
// comments included, kept as it was): the file is written anew beside it and renamed over it, with
// the old one's owner and mode 0600. Fails, changing nothing, when no token has that name.
base::Result<TokenEntry> revoke_token(const std::filesystem::path& path, std::string_view name);

}  // namespace access
}  // namespace qserver
