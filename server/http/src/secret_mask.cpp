/*
 * Replaces long token-like runs of characters with kMaskedRun, in a request target or in a text
 * that may repeat part of one. Both maskers find their candidates through long_runs, which passes
 * over short runs and digest spellings, then copy the text between masked runs unchanged.
 * masked_target masks every candidate, while without_target_runs masks only those that share a
 * stretch with the target, raw or percent-decoded.
 */
#include "server/http/secret_mask.h"

#include <vector>

namespace qserver {
inline namespace http {

namespace {

bool is_token_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

// Gives -1 for a character that is no hexadecimal digit, which decoded_leniently takes as "no
// escape here".
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Every "%XX" decoded; a "%" that begins none is kept.
std::string decoded_leniently(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        int hi = -1, lo = -1;
        if (s[i] == '%' && i + 2 < s.size()) {
            hi = hex_digit(s[i + 1]);
            lo = hex_digit(s[i + 2]);
        }
        if (hi >= 0 && lo >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, an "A". The output is not decoded again, so "%2541"
            // becomes "%41".
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The maximal runs of characters for which `in_run` holds, of at least kMinTokenLength.
template <typename InRun>
std::vector<std::string_view> long_runs(std::string_view s, InRun in_run) {
    std::vector<std::string_view> runs;
    std::size_t i = 0;
    while (i < s.size()) {
        if (!in_run(s[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < s.size() && in_run(s[end]))
            ++end;
        if (end - i >= kMinTokenLength && !is_digest_spelling(s.substr(i, end - i)))
            runs.push_back(s.substr(i, end - i));
        i = end;
    }
    return runs;
}

}  // namespace

// Exactly 64 characters, lower-case only: one upper-case digit makes the run an ordinary candidate
// for masking.
bool is_digest_spelling(std::string_view run) {
    if (run.size() != 64)
        return false;
    for (char c : run)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Counting "%" keeps a run with escaped characters in one piece, so an escape cannot split it into
// parts too short to mask.
bool could_spell_token(char c) {
    return is_token_character(c) || c == '%';
}

std::string masked_target(std::string_view target) {
    std::string out;
    out.reserve(target.size());
    std::size_t done = 0;
    for (std::string_view run : long_runs(target, could_spell_token)) {
        const auto at = static_cast<std::size_t>(run.data() - target.data());
        out.append(target.substr(done, at - done));
        out.append(kMaskedRun);
        done = at + run.size();
    }
    out.append(target.substr(done));
    return out;
}

std::string without_target_runs(std::string_view text, std::string_view target) {
    // Kept in a named local because `from_target` holds views into it until the end.
    const std::string decoded = decoded_leniently(target);
    std::vector<std::string_view> from_target = long_runs(target, is_token_character);
    for (std::string_view run : long_runs(decoded, is_token_character))
        from_target.push_back(run);
    if (from_target.empty())
        return std::string(text);
    // Any longer common stretch contains one of exactly kMinTokenLength, so comparing windows of
    // that length is enough. One match masks the whole run, including what the target lacks.
    auto shared = [&](std::string_view run) {
        for (std::size_t at = 0; at + kMinTokenLength <= run.size(); ++at)
            for (std::string_view t : from_target)
                if (t.find(run.substr(at, kMinTokenLength)) != std::string_view::npos)
                    return true;
        return false;
    };
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (std::string_view run : long_runs(text, is_token_character)) {
        if (!shared(run))
            continue;
        const auto at = static_cast<std::size_t>(run.data() - text.data());
        out.append(text.substr(done, at - done));
        out.append(kMaskedRun);
        done = at + run.size();
    }
    out.append(text.substr(done));
    return out;
}

}  // namespace http
}  // namespace qserver
