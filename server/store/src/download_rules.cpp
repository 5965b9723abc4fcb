/*
 * Works out the HTTP side of sending a stored file without touching the file: it turns an encoded
 * request path into checked components, picks a content type, and writes and reads HTTP dates and
 * entity tags. A request is judged in two steps against the same tag and modification time, first
 * by not_modified and then, when the bytes have to be sent, by select_range. A condition that
 * cannot be parsed counts as not met, and a range that cannot be parsed selects the whole file. A
 * path that does not decode or check is refused as a whole.
 */
#include "server/store/download_rules.h"

#include "server/names/names.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

namespace qserver {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The result can hold any byte, a "/" from "%2F" or a zero byte from "%00" included, so the caller
// has to check it after decoding. A "+" stays a plus sign.
std::optional<std::string> percent_decode_component(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        // Both digits must exist before they are read: for "a%4" the "%" is at 1, and 1 + 2 >= 3
        // refuses the text.
        if (i + 2 >= s.size() || !g_ascii_isxdigit(s[i + 1]) || !g_ascii_isxdigit(s[i + 2]))
            return std::nullopt;
        out.push_back(static_cast<char>(g_ascii_xdigit_value(s[i + 1]) * 16 +
                                        g_ascii_xdigit_value(s[i + 2])));
        i += 2;
    }
    return out;
}

// Digits only, no sign, no overflow.
std::optional<std::uint64_t> parse_count(std::string_view s) {
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits. A longer text is
    // refused even when leading zeros keep its value small.
    if (s.empty() || s.size() > 19)
        return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character that is no digit, so "12x" parses as 12 with end
    // short of the text and is refused here.
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return v;
}

// The width is exact: "7" is refused where two digits are due, and "07" gives 7. Callers ask for
// two or four digits, so the int cannot overflow.
std::optional<int> parse_fixed(std::string_view s, std::size_t digits) {
    if (s.size() != digits)
        return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// "W/" is dropped: the weak comparison of If-None-Match.
std::string_view opaque_tag(std::string_view tag) {
    if (tag.starts_with("W/"))
        tag.remove_prefix(2);
    return tag;
}

}  // namespace

// The path is split before it is decoded, so an encoded "%2F" lands inside a component for
// check_component to judge and never acts as a separator. One bad component refuses the whole
// path. A returned list holds at least one component, which serve relies on.
std::optional<std::vector<std::string>> decode_file_path(std::string_view encoded) {
    std::vector<std::string> components;
    while (true) {
        auto slash = encoded.find('/');
        auto decoded = percent_decode_component(encoded.substr(0, slash));
        if (!decoded || !check_component(*decoded))
            return std::nullopt;
        components.push_back(std::move(*decoded));
        if (slash == std::string_view::npos)
            break;
        encoded.remove_prefix(slash + 1);
    }
    return components;
}

std::string_view content_type_for(std::string_view filename) {
    if (filename.ends_with(".deb"))
        return "application/vnd.debian.binary-package";
    if (filename.ends_with(".rpm"))
        return "application/x-rpm";
    return "application/octet-stream";
}

// The names come from the tables above and not from strftime, whose day and month names change
// with the locale.
std::string format_http_date(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDays[static_cast<std::size_t>(tm.tm_wday)].data(), tm.tm_mday,
                  kMonths[static_cast<std::size_t>(tm.tm_mon)].data(), tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::optional<std::time_t> parse_http_date(std::string_view text) {
    text = trim(text);
    // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters at fixed places.
    if (text.size() != 29 || text[3] != ',' || text[4] != ' ' || text[7] != ' ' ||
        text[11] != ' ' || text[16] != ' ' || text[19] != ':' || text[22] != ':' ||
        text.substr(25) != " GMT")
        return std::nullopt;
    if (std::find(kDays.begin(), kDays.end(), text.substr(0, 3)) == kDays.end())
        return std::nullopt;
    auto month = std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
    auto day = parse_fixed(text.substr(5, 2), 2);
    auto year = parse_fixed(text.substr(12, 4), 4);
    auto hour = parse_fixed(text.substr(17, 2), 2);
    auto minute = parse_fixed(text.substr(20, 2), 2);
    auto second = parse_fixed(text.substr(23, 2), 2);
    // Second 60 is let through for leap seconds; timegm carries it into the next minute. The
    // optionals must be tested here, before they are dereferenced below.
    if (month == kMonths.end() || !day || !year || !hour || !minute || !second || *day < 1 ||
        *day > 31 || *hour > 23 || *minute > 59 || *second > 60 || *year < 1970)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = *year - 1900;
    tm.tm_mon = static_cast<int>(month - kMonths.begin());
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    // timegm reads the fields as UTC, while mktime would shift them by the server's time zone.
    return ::timegm(&tm);
}

std::string etag_for_digest(std::string_view sha256_hex) {
    return "\"" + std::string(sha256_hex) + "\"";
}

// If-None-Match decides alone when it is present: even if none of its tags match,
// If-Modified-Since is not looked at. True means that the client's copy is still good.
bool not_modified(const std::string* if_none_match, const std::string* if_modified_since,
                  std::string_view etag, std::time_t last_modified) {
    if (if_none_match) {
        std::string_view list = *if_none_match;
        if (trim(list) == "*")
            return true;
        // Cutting at commas works because the tags made in this program contain none. Empty items,
        // as in "a,,b", are skipped.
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
        // HTTP dates have whole seconds, and so has last_modified. An unreadable date gives false,
        // and the file is sent.
        return since && last_modified <= *since;
    }
    return false;
}

// Offsets are zero-based and the last one is inclusive. For a file of 1000 bytes, "bytes=900-5000"
// gives first 900 and length 100, "bytes=-200" gives first 800 and length 200, and "bytes=1000-"
// is unsatisfiable.
ByteRange select_range(const std::string* range, const std::string* if_range, std::string_view etag,
                       std::time_t last_modified, std::uint64_t size) {
    ByteRange whole;
    if (!range)
        return whole;
    // If-Range guards a resumed download: when the file has changed since the first part, the
    // client gets the whole file and not a piece of another one.
    if (if_range) {
        std::string_view v = trim(*if_range);
        // A strong comparison: a weak tag never matches.
        bool matches = v.starts_with("\"") ? v == etag : parse_http_date(v) == last_modified;
        if (!matches)
            return whole;
    }
    std::string_view spec = trim(*range);
    if (!spec.starts_with("bytes="))
        return whole;
    spec = trim(spec.substr(6));
    if (spec.empty() || spec.find(',') != std::string_view::npos)
        return whole;  // several ranges: the whole file
    auto dash = spec.find('-');
    if (dash == std::string_view::npos)
        return whole;
    std::string_view first_text = trim(spec.substr(0, dash));
    std::string_view last_text = trim(spec.substr(dash + 1));
    ByteRange r{ByteRange::Kind::partial, 0, 0};
    if (first_text.empty()) {
        // The last N bytes.
        auto n = parse_count(last_text);
        if (!n)
            return whole;
        if (*n == 0 || size == 0)
            return ByteRange{ByteRange::Kind::unsatisfiable};
        // A suffix longer than the file is cut to its size, so the subtraction below cannot wrap:
        // "-5000" of 1000 bytes gives first 0 and length 1000.
        r.length = std::min(*n, size);
        r.first = size - r.length;
        return r;
    }
    auto first = parse_count(first_text);
    if (!first)
        return whole;
    // An empty file has no last byte; 0 only avoids wrapping below zero, since the test of first
    // against size then refuses every start.
    std::uint64_t last = size == 0 ? 0 : size - 1;
    if (!last_text.empty()) {
        auto l = parse_count(last_text);
        if (!l || *l < *first)
            return whole;
        last = std::min(*l, last);
    }
    // Past this test first <= last holds, so the length is at least 1.
    if (*first >= size)
        return ByteRange{ByteRange::Kind::unsatisfiable};
    r.first = *first;
    r.length = last - *first + 1;
    return r;
}

}  // namespace qserver
