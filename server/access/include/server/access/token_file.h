// The token file: one token a line, as the SHA-256 of the token (64 lower-case hex digits), a
// blank and its role; "#" begins a comment line, blank lines are ignored. Only digests are ever
// written: a token itself exists once, on the standard output of `quorvel-server token new`.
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

enum class Role { read, write };  // write includes read

using TokenDigest = std::array<std::uint8_t, 32>;

struct TokenEntry {
    TokenDigest digest;
    Role role;
};

std::optional<Role> parse_role(std::string_view text);
std::string_view role_name(Role role);

// The digest a token is kept under.
TokenDigest digest_of(std::string_view token);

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

// Makes a token with `role`, appends its digest to the file at `path` (created with mode 0600
// when missing; refused like load_token_file when it exists with a wider mode or a bad line) and
// returns the token.
base::Result<std::string> add_new_token(const std::filesystem::path& path, Role role);

}  // namespace qserver
