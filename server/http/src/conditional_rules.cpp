/*
 * Judges a request's conditional and range fields against a body's tag, date and size, without
 * touching the body. not_modified decides on a 304, and select_range picks the bytes. A field that
 * cannot be understood is ignored rather than refused, so the client gets the whole body;
 * "unsatisfiable" is kept for well-formed ranges that select no byte.
 */
#include "server/http/conditional_rules.h"

#include "http_date.h"
#include "server/http/http_text.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace qserver {
inline namespace http {

namespace {

// Digits only, no sign, no overflow.
std::optional<std::uint64_t> parse_count(std::string_view s) {
    // The largest 19-digit number is below 2^64, so no accepted count can overflow. A longer one
    // counts as malformed.
    if (s.empty() || s.size() > 19)
        return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

// "W/" is dropped: the weak comparison of If-None-Match.
std::string_view opaque_tag(std::string_view tag) {
    if (tag.starts_with("W/"))
        tag.remove_prefix(2);
    return tag;
}

}  // namespace

std::string etag_for_digest(std::string_view sha256_hex) {
    // Appended, not "\"" + ...: GCC 12 misreads that form as an overlapping copy (-Wrestrict
    // under the packages' -O2 and fortify flags).
    std::string tag;
    tag.reserve(sha256_hex.size() + 2);
    tag += '"';
    tag += sha256_hex;
    tag += '"';
    return tag;
}

bool not_modified(const std::string* if_none_match, const std::string* if_modified_since,
                  std::string_view etag, std::time_t last_modified) {
    // If-None-Match, when sent, decides alone: with no matching tag the answer is "modified",
    // whatever If-Modified-Since says.
    if (if_none_match) {
        std::string_view list = *if_none_match;
        if (trim(list) == "*")
            return true;
        while (!list.empty()) {
            auto comma = list.find(',');
            std::string_view tag = trim(list.substr(0, comma));
            if (!tag.empty() && opaque_tag(tag) == opaque_tag(etag))
                return true;
            list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
        }
        return false;
    }
    if (if_modified_since) {
        auto since = parse_http_date(*if_modified_since);
        // An unreadable date gives false, and so a full answer.
        return since && last_modified <= *since;
    }
    return false;
}

ByteRange select_range(const std::string* range, const std::string* if_range, std::string_view etag,
                       std::time_t last_modified, std::uint64_t size) {
    ByteRange whole;
    if (!range)
        return whole;
    if (if_range) {
        std::string_view v = trim(*if_range);
        // A strong comparison: a weak tag never matches.
        bool matches = v.starts_with("\"") ? v == etag : parse_http_date(v) == last_modified;
        if (!matches)
            return whole;
    }
    std::string_view set = trim(*range);
    if (!set.starts_with("bytes="))
        return whole;
    set = trim(set.substr(6));
    if (set.empty() || set.find(',') != std::string_view::npos)
        return whole;  // several ranges: the whole file
    auto dash = set.find('-');
    if (dash == std::string_view::npos)
        return whole;
    std::string_view first_text = trim(set.substr(0, dash));
    std::string_view last_text = trim(set.substr(dash + 1));
    ByteRange r{ByteRange::Kind::partial, 0, 0};
    if (first_text.empty()) {
        // The last N bytes.
        auto n = parse_count(last_text);
        if (!n)
            return whole;
        if (*n == 0 || size == 0)
            return ByteRange{ByteRange::Kind::unsatisfiable};
        // With 1000 bytes, "-300" gives first 700 and length 300; "-5000" is cut to all 1000.
        r.length = std::min(*n, size);
        r.first = size - r.length;
        return r;
    }
    auto first = parse_count(first_text);
    if (!first)
        return whole;
    // The empty body is set apart because size - 1 would wrap around; the check against size below
    // then makes every first position unsatisfiable.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        auto l = parse_count(last_text);
        // A reversed range is malformed, not unsatisfiable, so "2000-1500" of 1000 bytes yields
        // the whole body. This must be tested before `last` is cut to the size.
        if (!l || *l < *first)
            return whole;
        last = std::min(*l, last);
    }
    // Must precede the subtraction: past this point first <= last holds. For 1000 bytes,
    // "200-5000" has last cut to 999 and length 800.
    if (*first >= size)
        return ByteRange{ByteRange::Kind::unsatisfiable};
    r.first = *first;
    r.length = last - *first + 1;
    return r;
}

}  // namespace http
}  // namespace qserver
