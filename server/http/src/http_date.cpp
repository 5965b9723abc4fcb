/*
 * Converts between time_t and the fixed 29-character HTTP date, always in UTC. Both directions
 * share the English name tables below, where a name's position is its number in std::tm, so their
 * order matters. Parsing checks the layout first, then each field, and yields nullopt on the first
 * failure.
 */
#include "http_date.h"

#include "server/http/http_text.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace qserver {
inline namespace http {

namespace {

// Entries must stay string literals: format_http_date passes data() to "%s", which needs the
// terminating null.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Takes exactly `digits` digits, with no sign or space. Callers ask for at most 4, so the int
// cannot overflow.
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

}  // namespace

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
    // The weekday need only be a known name; it is not compared with the date.
    if (std::find(kDays.begin(), kDays.end(), text.substr(0, 3)) == kDays.end())
        return std::nullopt;
    auto month = std::find(kMonths.begin(), kMonths.end(), text.substr(8, 3));
    auto day = parse_fixed(text.substr(5, 2), 2);
    auto year = parse_fixed(text.substr(12, 4), 4);
    auto hour = parse_fixed(text.substr(17, 2), 2);
    auto minute = parse_fixed(text.substr(20, 2), 2);
    auto second = parse_fixed(text.substr(23, 2), 2);
    // Second 60 is let through for leap seconds; timegm carries it into the next minute. The month
    // must be found before its position is used below.
    if (month == kMonths.end() || !day || !year || !hour || !minute || !second || *day < 1 ||
        *day > 31 || *hour > 23 || *minute > 59 || *second > 60 || *year < 1970)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = *year - 1900;
    // "Nov" stands at index 10, which is what tm_mon wants, as it counts from 0.
    tm.tm_mon = static_cast<int>(month - kMonths.begin());
    tm.tm_mday = *day;
    tm.tm_hour = *hour;
    tm.tm_min = *minute;
    tm.tm_sec = *second;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    return ::timegm(&tm);
}

}  // namespace http
}  // namespace qserver
