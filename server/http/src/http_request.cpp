#include "server/http/http_request.h"

#include "server/http/http_text.h"
#include "server/http/percent_decoding.h"

#include <glib.h>

#include <algorithm>

namespace qserver {

namespace {

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return is_tchar(static_cast<unsigned char>(c));
    });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = g_ascii_tolower(c);
    return out;
}

// Field values may hold visible characters, blanks and bytes from 0x80 on; no other control
// character (a NUL or a lone CR in a value is how request smuggling starts).
bool valid_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
}

// True when the comma-separated list holds `token` (case-insensitive).
bool list_has(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = trim(list.substr(0, comma));
        if (g_ascii_strncasecmp(item.data(), token.data(), token.size()) == 0 &&
            item.size() == token.size())
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

}  // namespace

const std::string* RequestHead::field(std::string_view name) const {
    for (const auto& [n, v] : fields)
        if (n == name)
            return &v;
    return nullptr;
}

std::optional<std::uint64_t> parse_content_length(std::string_view text) {
    if (text.empty() || text.size() > 18)  // 18 digits stay below 2^63
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

base::Result<std::optional<std::size_t>> HeadScanner::scan(std::string_view buffer) {
    if (lines_ == 0) {
        // What is not HTTP (a TLS hello, binary noise) shows in the method: refuse it at once
        // instead of waiting for a line end that never comes.
        std::string_view line = buffer.substr(leading_);
        for (char c : line.substr(0, line.find_first_of(" \r\n")))
            if (!is_tchar(static_cast<unsigned char>(c)))
                return http_error(400, "malformed request line");
    }
    while (pos_ < buffer.size()) {
        auto nl = buffer.find('\n', pos_);
        std::size_t end = nl == std::string_view::npos ? buffer.size() : nl;
        std::size_t line_length = end - line_start_;
        bool first = lines_ == 0;
        if (line_length > limits_.max_line + 1)  // + 1: the CR
            return first ? http_error(414, "the request line is longer than " +
                                               std::to_string(limits_.max_line) + " bytes")
                         : http_error(431, "a header line is longer than " +
                                               std::to_string(limits_.max_line) + " bytes");
        if (end - leading_ > limits_.max_head)
            return http_error(431, "the request head is longer than " +
                                       std::to_string(limits_.max_head) + " bytes");
        if (nl == std::string_view::npos) {
            pos_ = buffer.size();
            return std::nullopt;
        }
        std::string_view line = buffer.substr(line_start_, nl - line_start_);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        pos_ = line_start_ = nl + 1;
        if (line.empty()) {
            if (first) {
                leading_ = pos_;  // a blank line before the request line is skipped
                if (leading_ > limits_.max_line)
                    return http_error(400, "too many blank lines before the request line");
                continue;
            }
            return std::optional<std::size_t>(pos_);
        }
        if (++lines_ > limits_.max_fields + 1)
            return http_error(431, "the request has more than " +
                                       std::to_string(limits_.max_fields) + " header lines");
    }
    return std::nullopt;
}

base::Result<RequestHead> parse_request_head(std::string_view head, const HeadLimits& limits) {
    RequestHead r;
    std::vector<std::string_view> lines;
    std::size_t head_bytes = 0;  // from the request line on
    while (!head.empty()) {
        auto nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty()) {
            if (lines.empty())
                continue;
            break;
        }
        if (line.size() > limits.max_line)
            return lines.empty() ? http_error(414, "the request line is longer than " +
                                                       std::to_string(limits.max_line) + " bytes")
                                 : http_error(431, "a header line is longer than " +
                                                       std::to_string(limits.max_line) + " bytes");
        head_bytes += line.size() + 2;
        if (head_bytes > limits.max_head)
            return http_error(431, "the request head is longer than " +
                                       std::to_string(limits.max_head) + " bytes");
        if (lines.size() > limits.max_fields)
            return http_error(431, "the request has more than " +
                                       std::to_string(limits.max_fields) + " header lines");
        if (line.find('\r') != std::string_view::npos)
            return http_error(400, "a line of the request head holds a bare carriage return");
        lines.push_back(line);
    }
    if (lines.empty())
        return http_error(400, "the request is empty");

    // Request line: METHOD SP TARGET SP HTTP/1.x
    std::string_view rl = lines.front();
    auto sp1 = rl.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : rl.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || rl.find(' ', sp2 + 1) != std::string_view::npos)
        return http_error(400, "malformed request line");
    std::string_view method = rl.substr(0, sp1), target = rl.substr(sp1 + 1, sp2 - sp1 - 1),
                     version = rl.substr(sp2 + 1);
    if (!is_token(method))
        return http_error(400, "malformed request method");
    if (version == "HTTP/1.0")
        r.http10 = true;
    else if (version != "HTTP/1.1") {
        if (version.size() == 8 && version.substr(0, 5) == "HTTP/")
            return http_error(505, "only HTTP/1.1 and HTTP/1.0 are served");
        return http_error(400, "malformed request line");
    }
    if (target.empty() || target.front() != '/' ||
        std::any_of(target.begin(), target.end(), [](char ch) {
            auto c = static_cast<unsigned char>(ch);
            return c <= 0x20 || c >= 0x7f || c == '#';
        }))
        return http_error(400, "malformed request target");
    r.method = method;
    r.target = target;
    auto q = target.find('?');
    auto path = percent_decode(target.substr(0, q));
    if (!path || path->find('\0') != std::string::npos)
        return http_error(400, "malformed percent-encoding in the request path");
    r.path = std::move(*path);
    if (q != std::string_view::npos)
        r.query = target.substr(q + 1);

    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line.front() == ' ' || line.front() == '\t')
            return http_error(400, "folded header lines are not accepted");
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return http_error(400, "a header line has no colon");
        std::string_view name = line.substr(0, colon);
        if (!is_token(name))
            return http_error(400, "malformed header name");
        std::string_view value = trim(line.substr(colon + 1));
        if (!valid_value(value))
            return http_error(400, "a header value holds a control character");
        r.fields.emplace_back(lower(name), std::string(value));
    }

    // Fields that frame the body or route the request must be unambiguous.
    std::optional<std::uint64_t> length;
    bool chunked = false;
    int hosts = 0;
    for (const auto& [name, value] : r.fields) {
        if (name == "content-length") {
            auto n = parse_content_length(value);
            if (!n)
                return http_error(400, "malformed Content-Length \"" + value.substr(0, 40) +
                                           "\": expected a whole number of bytes");
            if (length && *length != *n)
                return http_error(400, "conflicting Content-Length values");
            length = n;
        } else if (name == "transfer-encoding") {
            if (chunked || g_ascii_strcasecmp(value.c_str(), "chunked") != 0)
                return http_error(501, "unsupported Transfer-Encoding \"" + value.substr(0, 40) +
                                           "\": only chunked is accepted");
            chunked = true;
        } else if (name == "host") {
            ++hosts;
        } else if (name == "connection") {
            if (list_has(value, "close"))
                r.keep_alive = false;
        } else if (name == "expect") {
            if (g_ascii_strcasecmp(value.c_str(), "100-continue") != 0)
                return http_error(417, "unsupported Expect \"" + value.substr(0, 40) + "\"");
            r.expect_continue = true;
        }
    }
    if (chunked && length)
        return http_error(400, "both Content-Length and Transfer-Encoding are given");
    if (chunked && r.http10)
        return http_error(400, "chunked bodies need HTTP/1.1");
    if (hosts > 1 || (hosts == 0 && !r.http10))
        return http_error(400, hosts ? "more than one Host header" : "the Host header is missing");
    if (r.http10) {
        const std::string* c = r.field("connection");
        r.keep_alive = c && list_has(*c, "keep-alive");
    }
    if (chunked)
        r.body = RequestHead::Body::chunked;
    else if (length && *length > 0) {
        r.body = RequestHead::Body::length;
        r.content_length = *length;
    }
    return r;
}

base::Result<std::size_t> ChunkedDecoder::step(std::string_view in, std::string_view& data) {
    constexpr std::size_t kMaxLine = 4096;  // chunk extensions and trailer lines
    std::size_t i = 0;
    auto line_byte = [&]() -> base::Result<void> {
        if (++line_bytes_ > kMaxLine)
            return http_error(400, "a chunk size or trailer line is too long");
        return {};
    };
    while (i < in.size()) {
        char c = in[i];
        switch (state_) {
            case State::size:
                if (g_ascii_isxdigit(c)) {
                    if (++size_digits_ > 15)
                        return http_error(400, "a chunk size is too large");
                    remaining_ = remaining_ * 16 + static_cast<unsigned>(g_ascii_xdigit_value(c));
                    ++i;
                    break;
                }
                if (size_digits_ == 0)
                    return http_error(400, "malformed chunk size");
                state_ = c == '\r' ? State::size_lf : State::size_ext;
                if (c == ';' || c == ' ' || c == '\t' || c == '\r')
                    ++i;
                else
                    return http_error(400, "malformed chunk size");
                break;
            case State::size_ext:
                if (auto r = line_byte(); !r)
                    return std::unexpected(r.error());
                if (c == '\r')
                    state_ = State::size_lf;
                else if (c == '\n' || (static_cast<unsigned char>(c) < 0x20 && c != '\t'))
                    return http_error(400, "malformed chunk extension");
                ++i;
                break;
            case State::size_lf:
                if (c != '\n')
                    return http_error(400, "malformed chunk size line");
                ++i;
                size_digits_ = 0;
                line_bytes_ = 0;
                if (remaining_ == 0) {
                    state_ = State::trailer;
                    trailer_empty_ = true;
                } else {
                    state_ = State::data;
                }
                break;
            case State::data: {
                std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - i));
                data = in.substr(i, n);
                remaining_ -= n;
                if (remaining_ == 0)
                    state_ = State::data_cr;
                return i + n;
            }
            case State::data_cr:
                if (c != '\r')
                    return http_error(400, "a chunk is longer than its size");
                state_ = State::data_lf;
                ++i;
                break;
            case State::data_lf:
                if (c != '\n')
                    return http_error(400, "a chunk is longer than its size");
                state_ = State::size;
                ++i;
                break;
            case State::trailer:
                if (auto r = line_byte(); !r)
                    return std::unexpected(r.error());
                if (c == '\r') {
                    state_ = State::trailer_lf;
                } else {
                    trailer_empty_ = false;
                }
                ++i;
                break;
            case State::trailer_lf:
                if (c != '\n')
                    return http_error(400, "malformed trailer");
                ++i;
                line_bytes_ = 0;
                if (trailer_empty_) {
                    state_ = State::done;
                    return i;
                }
                trailer_empty_ = true;
                state_ = State::trailer;
                break;
            case State::done:
                return i;
        }
    }
    return i;
}

}  // namespace qserver
