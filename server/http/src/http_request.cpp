/*
 * Turns the bytes of an HTTP/1.x request into a checked RequestHead and decodes a chunked body.
 * HeadScanner looks for the end of the head in a growing buffer and refuses hopeless input early;
 * parse_request_head then takes the complete head, splits it into lines, reads the request line
 * and the fields, and lastly settles body framing, connection reuse and authority. ChunkedDecoder
 * is a state machine that consumes input piece by piece and shares parse_field_line with the head
 * for its trailers. Both incremental classes keep their position between calls, so input must
 * reach them in order. Failures travel as Result errors carrying an HTTP status.
 */
#include "server/http/http_request.h"

#include "server/http/http_text.h"
#include "server/http/percent_decoding.h"

#include <glib.h>

#include <algorithm>

namespace qserver {
inline namespace http {

namespace {

// The empty string is no token, which is what refuses an empty method or a header line that starts
// with its colon.
bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return is_tchar(static_cast<unsigned char>(c));
    });
}

std::string lower(std::string_view s) {
    std::string out(s);
    // The ASCII conversion does not depend on the locale and leaves bytes from 0x80 on unchanged.
    for (char& c : out)
        c = g_ascii_tolower(c);
    return out;
}

// Field values may hold visible characters, blanks and bytes from 0x80 on; no other control
// character (a NUL or a lone CR in a value is how request smuggling starts).
bool valid_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char ch) {
        // Without the cast, bytes from 0x80 on would be negative where char is signed, and would
        // count as control characters.
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7f;
    });
}

// True when the comma-separated list holds `token` (case-insensitive).
bool list_has(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        std::string_view item = trim(list.substr(0, comma));
        // The comparison covers only the token's length, so "closed" passes it for "close"; the
        // size test then turns such longer items away.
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

// Compares exactly, so `name` must be given in lower case, the form in which parse_field_line
// stores names. With repeated fields the first one wins. The pointer leads into `fields` and holds
// only until that vector changes.
const std::string* RequestHead::field(std::string_view name) const {
    for (const auto& [n, v] : fields)
        if (n == name)
            return &v;
    return nullptr;
}

// Accepts digits alone: a sign, a blank or an empty text gives nullopt. The length limit counts
// leading zeros too, so 19 zeros are refused although their value would fit. "120" builds up as 1,
// 12, 120.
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

// Meant to be called again as the buffer grows. The members are offsets from the buffer's start,
// so earlier bytes must stay in place between calls. Returns nullopt while the head is incomplete,
// otherwise the offset just past its blank line: "GET / HTTP/1.1\r\nHost: a\r\n\r\n" gives 16 + 9
// + 2 = 27.
base::Result<std::optional<std::size_t>> HeadScanner::scan(std::string_view buffer) {
    while (pos_ < buffer.size()) {
        // The search resumes at pos_, while the line itself began at line_start_; bytes already
        // searched for a line end are not searched again.
        auto nl = buffer.find('\n', pos_);
        std::size_t end = nl == std::string_view::npos ? buffer.size() : nl;
        bool first = lines_ == 0;
        // Comes before the limits, so a long run of binary noise is answered as a malformed
        // request line and not as one that is too long.
        if (first)
            if (auto ok = check_method_so_far(buffer.substr(line_start_, end - line_start_)); !ok)
                return std::unexpected(ok.error());
        // Applies to a line whose end has not arrived as well, so an endless line is refused once
        // it passes the limit instead of being collected.
        if (auto ok = check_line_limits(end - line_start_, end - leading_, first); !ok)
            return std::unexpected(ok.error());
        if (nl == std::string_view::npos) {
            // Only pos_ moves on; line_start_ stays, so the next call measures the whole line and
            // not just its new part.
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
                // Skipped blank lines count neither as lines nor towards the head's length, so
                // without this bound a client could send them forever.
                if (leading_ > limits_.max_line)
                    return http_error(400, "too many blank lines before the request line");
                continue;
            }
            return std::optional<std::size_t>(pos_);
        }
        // lines_ includes the request line, hence the + 1: with max_fields at 100, the 102nd line
        // is refused. The closing blank line has returned before this point.
        if (++lines_ > limits_.max_fields + 1)
            return http_error(431, "the request has more than " +
                                       std::to_string(limits_.max_fields) + " header lines");
    }
    return std::nullopt;
}

// What is not HTTP (a TLS hello, binary noise) shows in the method: it is refused as soon as it
// arrives, after any blank lines, instead of waiting for a line end that never comes.
base::Result<void> HeadScanner::check_method_so_far(std::string_view line) const {
    // Stopping at CR as well lets a blank line pass whose LF has not arrived yet. Without a
    // delimiter the whole partial line is taken as method so far.
    for (char c : line.substr(0, line.find_first_of(" \r\n")))
        if (!is_tchar(static_cast<unsigned char>(c)))
            return http_error(400, "malformed request line");
    return {};
}

base::Result<void> HeadScanner::check_line_limits(std::size_t line_length, std::size_t head_length,
                                                  bool first) const {
    // The length still includes a CR if there is one. A line of max_line + 1 bytes without a CR
    // therefore passes here and is refused later by head_lines, which measures after removing it.
    if (line_length > limits_.max_line + 1)  // + 1: the CR
        return first ? http_error(414, "the request line is longer than " +
                                           std::to_string(limits_.max_line) + " bytes")
                     : http_error(431, "a header line is longer than " +
                                           std::to_string(limits_.max_line) + " bytes");
    if (head_length > limits_.max_head)
        return http_error(
            431, "the request head is longer than " + std::to_string(limits_.max_head) + " bytes");
    return {};
}

namespace {

// The lines of a complete head from the request line on, held to the limits.
base::Result<std::vector<std::string_view>> head_lines(std::string_view head,
                                                       const HeadLimits& limits) {
    // The views point into `head`, whose bytes must outlive them.
    std::vector<std::string_view> lines;
    std::size_t head_bytes = 0;
    while (!head.empty()) {
        auto nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        // A last line without a line end is taken as it is and empties `head`, which ends the
        // loop.
        head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty()) {
            if (lines.empty())
                continue;  // blank lines before the request line
            break;
        }
        if (line.size() > limits.max_line)
            return lines.empty() ? http_error(414, "the request line is longer than " +
                                                       std::to_string(limits.max_line) + " bytes")
                                 : http_error(431, "a header line is longer than " +
                                                       std::to_string(limits.max_line) + " bytes");
        // Two bytes are counted for each line end, even where it was a bare LF.
        head_bytes += line.size() + 2;
        if (head_bytes > limits.max_head)
            return http_error(431, "the request head is longer than " +
                                       std::to_string(limits.max_head) + " bytes");
        // Tested before the line is added: with max_fields at 100, `lines` may reach 101 entries,
        // the request line and 100 fields, the same bound as in HeadScanner::scan.
        if (lines.size() > limits.max_fields)
            return http_error(431, "the request has more than " +
                                       std::to_string(limits.max_fields) + " header lines");
        // Just one CR was removed from the end, so a line ending in "\r\r\n" is caught here too.
        if (line.find('\r') != std::string_view::npos)
            return http_error(400, "a line of the request head holds a bare carriage return");
        lines.push_back(line);
    }
    if (lines.empty())
        return http_error(400, "the request is empty");
    return lines;
}

// A "#" is read as a byte of the path, not as the start of a fragment (which clients never send):
// apt sends the "#" of a file's name as it is.
bool valid_target_byte(char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c > 0x20 && c < 0x7f;
}

// A byte of an authority without user information (RFC 3986): a host name, an IP address (in
// brackets for IPv6), percent-escapes and a port.
bool authority_byte(char c) {
    // "@" is not in the set, and that is how user information gets refused.
    return g_ascii_isalnum(c) ||
           std::string_view("-._~!$&'()*+,;=%:[]").find(c) != std::string_view::npos;
}

// An absolute-form target ("http://host:port/path?query"): the authority becomes the request's
// host, the rest its origin-form target. Only http and https, and no user information.
base::Result<std::string_view> split_absolute_form(std::string_view target, RequestHead& r) {
    // Without "://" the whole target is taken as scheme and then refused, so "*" and
    // "example.org:443" both end as malformed targets.
    auto colon = target.find("://");
    std::string scheme = lower(target.substr(0, colon));
    if (colon == std::string_view::npos || (scheme != "http" && scheme != "https"))
        return http_error(400, "malformed request target");
    std::string_view rest = target.substr(colon + 3);
    auto path_at = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, path_at);
    if (authority.empty() || !std::all_of(authority.begin(), authority.end(), authority_byte))
        return http_error(400, "malformed request target");
    r.authority = std::string(authority);
    // The "/" is a literal and not part of `target`, so the caller cannot take its offset from it
    // and must tell the two cases apart.
    return path_at == std::string_view::npos ? std::string_view("/") : rest.substr(path_at);
}

base::Result<void> parse_target(std::string_view target, RequestHead& r) {
    if (target.empty() || !std::all_of(target.begin(), target.end(), valid_target_byte))
        return http_error(400, "malformed request target");
    std::string_view origin_form = target;
    r.routed_at = 0;
    if (target.front() != '/') {
        auto split = split_absolute_form(target, r);
        if (!split)
            return std::unexpected(split.error());
        origin_form = *split;
        // Past the scheme and the authority ("http://host" alone: past all of it).
        r.routed_at = origin_form.data() >= target.data() &&
                              origin_form.data() < target.data() + target.size()
                          ? static_cast<std::size_t>(origin_form.data() - target.data())
                          : target.size();
    }
    // The split comes before decoding, so an escaped question mark stays in the path: "/a%3Fb?c"
    // gives the path "/a?b" and the query "c".
    auto q = origin_form.find('?');
    std::string_view raw_path = origin_form.substr(0, q);
    if (raw_path.empty())
        raw_path = "/";  // "http://host?x": the query of the root
    auto path = percent_decode(raw_path);
    // The raw bytes were checked already, but "%00" yields a NUL only after decoding.
    if (!path || path->find('\0') != std::string::npos)
        return http_error(400, "malformed percent-encoding in the request path");
    r.path = std::move(*path);
    // The query is stored as sent, with its percent-escapes.
    if (q != std::string_view::npos)
        r.query = origin_form.substr(q + 1);
    return {};
}

// METHOD SP TARGET SP HTTP/1.x
base::Result<void> parse_request_line(std::string_view line, RequestHead& r) {
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // Exactly two spaces are required. If they stand side by side, the target is empty and
    // parse_target refuses it.
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
        return http_error(400, "malformed request line");
    std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                     version = line.substr(sp2 + 1);
    if (!is_token(method))
        return http_error(400, "malformed request method");
    if (version == "HTTP/1.0")
        r.http10 = true;
    else if (version != "HTTP/1.1") {
        // Text shaped like a version, such as "HTTP/2.0", gets 505; anything else, "HTTP/2" with
        // its six characters included, counts as malformed.
        if (version.size() == 8 && version.substr(0, 5) == "HTTP/")
            return http_error(505, "only HTTP/1.1 and HTTP/1.0 are served");
        return http_error(400, "malformed request line");
    }
    if (auto ok = parse_target(target, r); !ok)
        return ok;
    r.method = method;
    r.target = target;
    return {};
}

}  // namespace

// Used for head fields and for trailers. Expects one line without its line end and returns the
// name in lower case and the trimmed value, both as copies that do not depend on `line`.
base::Result<std::pair<std::string, std::string>> parse_field_line(std::string_view line) {
    if (line.empty() || line.front() == ' ' || line.front() == '\t')
        return http_error(400, "folded header lines are not accepted");
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return http_error(400, "a header line has no colon");
    // The name is not trimmed, so a blank before the colon, as in "Host : a", makes it an invalid
    // token.
    std::string_view name = line.substr(0, colon);
    if (!is_token(name))
        return http_error(400, "malformed header name");
    std::string_view value = trim(line.substr(colon + 1));
    if (!valid_value(value))
        return http_error(400, "a header value holds a control character");
    return std::pair{lower(name), std::string(value)};
}

namespace {
base::Result<void> read_framing(RequestHead& r);
}  // namespace

// The order matters: read_framing needs http10 from the request line and the complete list of
// fields. head_lines never succeeds with an empty list, so the first line exists. An error at any
// step discards the partly filled RequestHead.
base::Result<RequestHead> parse_request_head(std::string_view head, const HeadLimits& limits) {
    auto lines = head_lines(head, limits);
    if (!lines)
        return std::unexpected(lines.error());
    RequestHead r;
    if (auto ok = parse_request_line(lines->front(), r); !ok)
        return std::unexpected(ok.error());
    for (std::size_t i = 1; i < lines->size(); ++i) {
        auto field = parse_field_line((*lines)[i]);
        if (!field)
            return std::unexpected(field.error());
        r.fields.push_back(std::move(*field));
    }
    if (auto ok = read_framing(r); !ok)
        return std::unexpected(ok.error());
    return r;
}

namespace {

// The fields that frame the body or name the host, which must be unambiguous.
base::Result<void> read_framing(RequestHead& r) {
    std::optional<std::uint64_t> length;
    bool chunked = false;
    int hosts = 0;
    for (const auto& [name, value] : r.fields) {
        if (name == "content-length") {
            auto n = parse_content_length(value);
            if (!n)
                return http_error(400, "malformed Content-Length \"" + value.substr(0, 40) +
                                           "\": expected a whole number of bytes");
            // Repeats are compared by value, so "10" and "010" agree, while "10" and "11" would
            // leave the body's end open to two readings.
            if (length && *length != *n)
                return http_error(400, "conflicting Content-Length values");
            length = n;
        } else if (name == "transfer-encoding") {
            // The whole value must be "chunked": a list such as "gzip, chunked" is refused, and so
            // is a second Transfer-Encoding field.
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
    // Tested after the loop, so the order in which the two fields arrive does not matter.
    if (chunked && length)
        return http_error(400, "both Content-Length and Transfer-Encoding are given");
    if (chunked && r.http10)
        return http_error(400, "chunked bodies need HTTP/1.1");
    if (hosts > 1 || (hosts == 0 && !r.http10))
        return http_error(400, hosts ? "more than one Host header" : "the Host header is missing");
    // HTTP/1.0 reverses the default: the connection closes unless the client lists keep-alive.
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
    // An absolute-form target names the host itself; the Host field is then only required.
    if (!r.authority)
        if (const std::string* host = r.field("host"))
            r.authority = *host;
    return {};
}

}  // namespace

namespace {

constexpr std::size_t kMaxChunkLine = 4096;  // a chunk size line with its extensions

}  // namespace

// Consumes some of `in` and returns how many bytes, so the caller passes the remainder next time.
// `in` must not be empty, as several states read its first byte. `data` is written only in the
// data state, so the caller has to reset it between calls. Once done, the result is 0 and
// following bytes are left untouched.
ChunkedDecoder::Step ChunkedDecoder::step(std::string_view in, std::string_view& data) {
    switch (state_) {
        case State::size:
            return on_size(in);
        case State::size_bws:
            return on_size_bws(in);
        case State::size_ext:
            return on_size_ext(in);
        case State::size_lf:
            return on_size_lf(in);
        case State::data:
            return on_data(in, data);
        case State::data_cr:
        case State::data_lf:
            return on_data_end(in);
        case State::trailer:
            return on_trailer(in);
        case State::done:
            break;
    }
    return 0;
}

// Hexadecimal digits, then an extension, a blank or the line end.
ChunkedDecoder::Step ChunkedDecoder::on_size(std::string_view in) {
    char c = in.front();
    if (g_ascii_isxdigit(c)) {
        // Fifteen hexadecimal digits stay below 2^60, so remaining_ cannot overflow. Leading zeros
        // count as digits too.
        if (++size_digits_ > 15)
            return http_error(400, "a chunk size is too large");
        // remaining_ is 0 when a size begins, because the previous chunk was used up. "1A" gives
        // 1, then 1 * 16 + 10 = 26.
        remaining_ = remaining_ * 16 + static_cast<unsigned>(g_ascii_xdigit_value(c));
        return 1;
    }
    if (size_digits_ == 0 || (c != ';' && c != ' ' && c != '\t' && c != '\r'))
        return http_error(400, "malformed chunk size");
    state_ = c == '\r' ? State::size_lf : c == ';' ? State::size_ext : State::size_bws;
    return 1;
}

// Blanks after the size may only lead to an extension or the line end.
ChunkedDecoder::Step ChunkedDecoder::on_size_bws(std::string_view in) {
    char c = in.front();
    // The same counter runs on through on_size_ext, so blanks and extensions share one limit per
    // size line; the digits have their own.
    if (++line_bytes_ > kMaxChunkLine)
        return http_error(400, "a chunk size or trailer line is too long");
    if (c == ';')
        state_ = State::size_ext;
    else if (c == '\r')
        state_ = State::size_lf;
    else if (c != ' ' && c != '\t')
        return http_error(
            400, "malformed chunk size line: only \";\" or the line end may follow a size");
    return 1;
}

// Chunk extensions are skipped up to the CR, within the line's limit.
ChunkedDecoder::Step ChunkedDecoder::on_size_ext(std::string_view in) {
    // Takes all the input at hand; if no CR is found the state stays, and the next call goes on
    // with the extension.
    std::size_t i = 0;
    for (; i < in.size(); ++i) {
        auto c = static_cast<unsigned char>(in[i]);
        if (++line_bytes_ > kMaxChunkLine)
            return http_error(400, "a chunk size or trailer line is too long");
        if (c == '\r') {
            state_ = State::size_lf;
            return i + 1;
        }
        if (c == '\n' || (c < 0x20 && c != '\t'))
            return http_error(400, "malformed chunk extension");
    }
    return i;
}

ChunkedDecoder::Step ChunkedDecoder::on_size_lf(std::string_view in) {
    // A size line must end in CRLF; a bare LF is refused here, unlike in trailer lines.
    if (in.front() != '\n')
        return http_error(400, "malformed chunk size line");
    size_digits_ = 0;
    line_bytes_ = 0;
    // A size of 0 marks the last chunk, which has no data and no CRLF of its own, so the trailer
    // follows directly.
    state_ = remaining_ == 0 ? State::trailer : State::data;
    return 1;
}

// Hands out a view into `in` without copying, so it lives only as long as that input. A chunk may
// come in several pieces: with 26 bytes remaining and 10 at hand, 10 are given and 16 remain.
ChunkedDecoder::Step ChunkedDecoder::on_data(std::string_view in, std::string_view& data) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
    data = in.substr(0, n);
    remaining_ -= n;
    if (remaining_ == 0)
        state_ = State::data_cr;
    return n;
}

// The CRLF after a chunk's data.
ChunkedDecoder::Step ChunkedDecoder::on_data_end(std::string_view in) {
    // CR and LF are separate states because they may arrive in different reads.
    const char expected = state_ == State::data_cr ? '\r' : '\n';
    if (in.front() != expected)
        return http_error(400, "a chunk is longer than its size");
    state_ = state_ == State::data_cr ? State::data_lf : State::size;
    return 1;
}

// Trailer lines up to the empty line, ended by CRLF or a bare LF as head lines are, held to the
// head's limits.
ChunkedDecoder::Step ChunkedDecoder::on_trailer(std::string_view in) {
    auto nl = in.find('\n');
    std::string_view piece = in.substr(0, nl);
    // Checked before appending, so the buffered line never grows past max_line + 1 bytes, however
    // the input is cut up.
    if (trailer_line_.size() + piece.size() > limits_.max_line + 1)  // + 1: the CR
        return http_error(
            431, "a trailer line is longer than " + std::to_string(limits_.max_line) + " bytes");
    trailer_bytes_ += piece.size() + (nl == std::string_view::npos ? 0 : 1);
    if (trailer_bytes_ > limits_.max_head)
        return http_error(431, "the trailer section is longer than " +
                                   std::to_string(limits_.max_head) + " bytes");
    trailer_line_.append(piece);
    if (nl == std::string_view::npos)
        return in.size();
    if (auto ended = end_trailer_line(); !ended)
        return std::unexpected(ended.error());
    // Bytes after the line end are not consumed; after the empty line they belong to whatever
    // follows the body.
    return nl + 1;
}

base::Result<void> ChunkedDecoder::end_trailer_line() {
    // Empties the buffer for the next line before any of the returns below.
    std::string line = std::exchange(trailer_line_, {});
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.empty()) {
        state_ = State::done;
        return {};
    }
    if (line.find('\r') != std::string::npos)
        return http_error(400, "a trailer line holds a bare carriage return");
    if (++trailer_fields_ > limits_.max_fields)
        return http_error(431, "the trailer section has more than " +
                                   std::to_string(limits_.max_fields) + " lines");
    // The field is checked for its form and then dropped; trailers are not passed on.
    if (auto field = parse_field_line(line); !field)
        return std::unexpected(field.error());
    return {};
}

}  // namespace http
}  // namespace qserver
