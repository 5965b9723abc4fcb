// Pure rules for the names that become parts of a stored path, for checksum lines and for
// the order of version strings. No I/O.
#pragma once

#include "base/json.h"
#include "base/result.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qserver {
inline namespace names {

// Whether a text can be one component of a stored path; the error says why not.
// A component is valid UTF-8, 1 to 255 bytes, holds no "/", "\", NUL or other control character,
// is not "." or "..", and does not begin with "." (names beginning with "." are kept for the
// server's own files: its index, lock and temporary files).
base::Result<void> check_component(std::string_view name);

// The text in Unicode normalization form C, the one form in which names are stored: "café"
// typed as "e" and a combining accent becomes the same bytes as "café" with its one character.
// Text that is not valid UTF-8 is returned unchanged (the name rules refuse it).
std::string to_nfc(std::string_view text);

// True when the text is empty or holds only ASCII white space.
bool is_blank(std::string_view text);

// The 64 lower-case hexadecimal digits of the SHA-256 digest claimed by a checksum file that must
// hold exactly one line "<digest>  <name>" (or "<digest> *<name>"), with an optional final line
// feed. A malformed file fails with the reason.
base::Result<std::string> parse_checksum_line(std::string_view contents, std::string_view name);

// Orders version strings the way package managers do: runs of digits compare as numbers, other
// runs compare character by character with letters before other characters, and "~" sorts before
// everything, even the end of the text ("1.0~rc1" < "1.0" < "1.0a" < "1.0.1" < "1.10").
// Returns <0, 0 or >0. Texts that compare equal by these rules ("1.0" and "1.00") are ordered
// bytewise, so the order is total.
int compare_versions(std::string_view a, std::string_view b);

// Appends the sort key of a version: keys compare bytewise (unsigned) as compare_versions orders
// their versions, equal keys standing for versions that differ only in zeros ("1.0", "1.00").
// Sorting many versions by keys made once each costs far less than parsing both texts in every
// comparison. compare_versions is defined through these keys, so the two cannot disagree.
void append_version_key(std::string& key, std::string_view version);
// The same written at `out`, which has room for version_key_bound(version.size()) bytes (a key
// takes at most three bytes a character and eight more); returns the end of the key.
constexpr std::size_t version_key_bound(std::size_t version_size) {
    return 8 * version_size + 16;
}
char* write_version_key(char* out, std::string_view version);

using base::json_quote;

}  // namespace names
}  // namespace qserver
