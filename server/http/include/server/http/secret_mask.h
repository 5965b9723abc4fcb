// What of a request's target may be written to a log or echoed in an answer. A target can hold a
// token anywhere and in any spelling (a path segment the token gate does not take apart, such as
// "//t/TOKEN" or "/%74/TOKEN", a second "/t/TOKEN", a query value, percent-escapes of its
// characters), so the mask goes by what a token is made of, not by the forms that routing knows:
// a token is at least kMinTokenLength of A-Z a-z 0-9 - _ (the gate takes no shorter one), and in a
// target each of them may also be spelt "%XX". Every run of at least that many of those
// characters and "%" is masked; a shorter run cannot hold a token, decoded or not. A run of
// exactly 64 lower-case hexadecimal digits is how a SHA-256 digest is spelt (by-hash indexes,
// stored digests): the gate takes no token of that shape, so such a run is a digest and is kept.
// Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qserver {
inline namespace http {

inline constexpr std::size_t kMinTokenLength = 16;
// What stands in a log line in the place of a run that could be a token.
inline constexpr std::string_view kMaskedRun = "\u2026";

// True for the characters a run that could hold a token is made of in a target: a token's own
// characters, and "%" (of its characters spelt "%XX").
bool could_spell_token(char c);

// True for a run that is exactly a SHA-256 digest's spelling, which no token may have.
bool is_digest_spelling(std::string_view run);

// `target` with every run of at least kMinTokenLength characters that could spell a token
// replaced by kMaskedRun.
std::string masked_target(std::string_view target);

// `text` (the reason of a refusal) with every run of a token's characters that shares
// kMinTokenLength characters with a run of `target` (as sent, or percent-decoded) replaced by
// kMaskedRun: what the target could have put there. The rest of the text (digests of a body, for
// one) is left as it is.
std::string without_target_runs(std::string_view text, std::string_view target);

}  // namespace http
}  // namespace qserver
