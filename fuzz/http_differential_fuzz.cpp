// The request head parser and the chunked decoder against an independent parser (the classic
// http_parser): the same bytes go to both, and a disagreement on what matters (accepted or
// refused, method, target, version, each header, the body's bytes) stops the run, unless it is
// one of the stricter choices listed in kStricterChoices (and in server/README.md).
#include "server/http/http_request.h"

#include <http_parser.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Message {
    std::string method, target;
    bool http10 = false;
    bool http09 = false;  // a request line without a version
    Fields fields;
    std::string body;
};

// A verdict on the first request of the input: a message, a refusal, or more bytes needed.
struct Verdict {
    enum class Kind { message, refused, incomplete } kind = Kind::incomplete;
    Message message;
    std::string reason;
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return std::string(s);
}

Verdict ours(std::string_view in) {
    Verdict v;
    qserver::HeadLimits limits;
    qserver::HeadScanner scanner(limits);
    auto end = scanner.scan(in);
    if (!end) {
        v.kind = Verdict::Kind::refused;
        v.reason = end.error().message;
        return v;
    }
    if (!*end)
        return v;
    auto head = qserver::parse_request_head(in.substr(0, **end), limits);
    if (!head) {
        v.kind = Verdict::Kind::refused;
        v.reason = head.error().message;
        return v;
    }
    std::string_view rest = in.substr(**end);
    Message& m = v.message;
    m.method = head->method;
    m.target = head->target;
    m.http10 = head->http10;
    m.fields = head->fields;
    if (head->body == qserver::RequestHead::Body::length) {
        if (rest.size() < head->content_length)
            return v;
        m.body = rest.substr(0, head->content_length);
    } else if (head->body == qserver::RequestHead::Body::chunked) {
        qserver::ChunkedDecoder decoder(limits);
        auto used = decoder.feed(rest, [&](std::string_view data) -> base::Result<void> {
            m.body.append(data);
            return {};
        });
        if (!used) {
            v.kind = Verdict::Kind::refused;
            v.reason = used.error().message;
            return v;
        }
        if (!decoder.done())
            return v;
    }
    v.kind = Verdict::Kind::message;
    return v;
}

struct TheirState {
    Message message;
    bool in_value = false, headers_done = false, complete = false;
};

TheirState& state_of(http_parser* p) {
    return *static_cast<TheirState*>(p->data);
}

Verdict theirs(std::string_view in) {
    TheirState state;
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &state;
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_url = [](http_parser* p, const char* at, std::size_t n) {
        state_of(p).message.target.append(at, n);
        return 0;
    };
    settings.on_header_field = [](http_parser* p, const char* at, std::size_t n) {
        auto& s = state_of(p);
        if (s.headers_done)
            return 0;  // a trailer: dropped, as ours drops them
        if (s.in_value || s.message.fields.empty())
            s.message.fields.emplace_back();
        s.in_value = false;
        s.message.fields.back().first.append(at, n);
        return 0;
    };
    settings.on_header_value = [](http_parser* p, const char* at, std::size_t n) {
        auto& s = state_of(p);
        if (s.headers_done)
            return 0;
        s.in_value = true;
        s.message.fields.back().second.append(at, n);
        return 0;
    };
    settings.on_headers_complete = [](http_parser* p) {
        state_of(p).headers_done = true;
        return 0;
    };
    settings.on_body = [](http_parser* p, const char* at, std::size_t n) {
        state_of(p).message.body.append(at, n);
        return 0;
    };
    settings.on_message_complete = [](http_parser* p) {
        state_of(p).complete = true;
        http_parser_pause(p, 1);  // the first request only
        return 0;
    };
    http_parser_execute(&parser, &settings, in.data(), in.size());
    Verdict v;
    auto err = HTTP_PARSER_ERRNO(&parser);
    if (state.complete) {
        v.kind = Verdict::Kind::message;
        v.message = std::move(state.message);
        v.message.method = http_method_str(static_cast<http_method>(parser.method));
        v.message.http10 = parser.http_major == 1 && parser.http_minor == 0;
        v.message.http09 = parser.http_major == 0;
        for (auto& [name, value] : v.message.fields) {
            name = lower(name);
            value = trimmed(value);
        }
    } else if (err != HPE_OK && err != HPE_PAUSED) {
        v.kind = Verdict::Kind::refused;
        v.reason = http_errno_name(err);
    }
    return v;
}

// Where ours refuses what the other accepts, on purpose: the beginning of our reason, and why.
// The same list is in server/README.md ("Stricter than the common parsers").
constexpr std::string_view kStricterChoices[] = {
    "malformed request line",  // exactly METHOD SP TARGET SP HTTP/1.x
    "folded header lines",     // obsolete line folding refused
    "malformed header name",   // names are tokens: no blanks, no separators
    "a line of the request head holds a bare carriage return",
    "the Host header is missing",  // HTTP/1.1 requires Host
    "more than one Host header",
    "unsupported Transfer-Encoding",  // only chunked
    "unsupported Expect",             // only 100-continue
    "chunked bodies need HTTP/1.1",
    "malformed Content-Length",  // 1 to 18 digits only
    "conflicting Content-Length",
    "both Content-Length and Transfer-Encoding",
    "the request line is longer",  // the head's limits
    "a header line is longer",
    "the request head is longer",
    "the request has more than",
    "a trailer line is longer",
    "the trailer section",
    "only HTTP/1.1 and HTTP/1.0",  // other versions
    "malformed request target",    // origin-form and absolute http(s) targets only
    "malformed percent-encoding",  // the path is decoded; a stray "%" refused
    "a header value holds a control character",
    "a trailer line holds a bare carriage return",
    "a chunk size is too large",  // at most 15 hexadecimal digits
    "malformed chunk extension",
    "a chunk size or trailer line is too long",
    "malformed chunk size line",        // CRLF after the size
    "a chunk is longer than its size",  // CRLF after the data
};

// Where ours accepts what the other refuses, on purpose: its error names. Any token is read as a
// method (the routes answer an unknown one 405 or 404) where the other knows a fixed list.
constexpr std::string_view kLenientChoices[] = {"HPE_INVALID_METHOD"};

bool lenient_by_choice(std::string_view their_reason) {
    return std::any_of(std::begin(kLenientChoices), std::end(kLenientChoices),
                       [&](std::string_view c) { return their_reason == c; });
}

bool stricter_by_choice(std::string_view reason) {
    return std::any_of(std::begin(kStricterChoices), std::end(kStricterChoices),
                       [&](std::string_view c) { return reason.starts_with(c); });
}

// A fault of the other parser: it reads a byte from 0x80 on in a chunk size as the digit 0 (its
// table of hexadecimal digits covers ASCII only), so such a size line ends its body where ours
// refuses the size.
bool their_high_byte_chunk_size(std::string_view in, std::string_view our_reason) {
    return our_reason.starts_with("malformed chunk size") &&
           std::any_of(in.begin(), in.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Where ours accepts on purpose what the other refuses: a Content-Length repeated with one value
// is read as that value, as RFC 9110 allows.
bool repeated_equal_length(const Message& ours, std::string_view their_reason) {
    if (their_reason != "HPE_UNEXPECTED_CONTENT_LENGTH")
        return false;
    int lengths = 0;
    for (const auto& f : ours.fields)
        lengths += f.first == "content-length";
    return lengths > 1;
}

// A fault of the other parser: a field whose name only begins with a name it acts on
// ("Transfer-Encodingc", "Content-Lengthx") is taken for that field, which then refuses requests
// that are sound.
bool their_name_prefix(const Message& ours) {
    constexpr std::string_view kActedOn[] = {"transfer-encoding", "content-length", "connection",
                                             "upgrade", "proxy-connection"};
    return std::any_of(ours.fields.begin(), ours.fields.end(), [&](const auto& f) {
        return std::any_of(std::begin(kActedOn), std::end(kActedOn), [&](std::string_view n) {
            return f.first.size() > n.size() && f.first.starts_with(n);
        });
    });
}

// A fault of the other parser: it does not take a tab as a blank everywhere RFC 9112 does (after
// a chunk size, after a value such as "chunked\t" or "12\t"), and refuses what such a tab is in.
bool their_tab_as_blank(std::string_view in, std::string_view their_reason) {
    return (their_reason == "HPE_INVALID_CHUNK_SIZE" ||
            their_reason == "HPE_INVALID_TRANSFER_ENCODING" ||
            their_reason == "HPE_INVALID_CONTENT_LENGTH") &&
           in.find('\t') != std::string_view::npos;
}

// Trailer fields are dropped here unread, as framing fields there must be; the other parser reads
// a Content-Length among them as if it framed the message.
bool their_trailer_content_length(const Message& ours, std::string_view their_reason) {
    return (their_reason == "HPE_INVALID_CONTENT_LENGTH" ||
            their_reason == "HPE_UNEXPECTED_CONTENT_LENGTH") &&
           std::any_of(ours.fields.begin(), ours.fields.end(),
                       [](const auto& f) { return f.first == "transfer-encoding"; });
}

[[noreturn]] void disagree(const char* what, const std::string& a, const std::string& b) {
    std::fprintf(stderr, "disagreement on %s:\n  ours:   %s\n  theirs: %s\n", what, a.c_str(),
                 b.c_str());
    std::abort();
}

void compare(const Message& a, const Message& b) {
    if (a.method != b.method)
        disagree("the method", a.method, b.method);
    if (a.target != b.target)
        disagree("the target", a.target, b.target);
    if (a.http10 != b.http10)
        disagree("the version", a.http10 ? "1.0" : "1.1", b.http10 ? "1.0" : "1.1");
    if (a.fields.size() != b.fields.size())
        disagree("the number of fields", std::to_string(a.fields.size()),
                 std::to_string(b.fields.size()));
    for (std::size_t i = 0; i < a.fields.size(); ++i)
        if (a.fields[i] != b.fields[i])
            disagree("a field", a.fields[i].first + ": " + a.fields[i].second,
                     b.fields[i].first + ": " + b.fields[i].second);
    if (a.body != b.body)
        disagree("the body", std::to_string(a.body.size()) + " bytes",
                 std::to_string(b.body.size()) + " bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    Verdict a = ours(in);
    Verdict b = theirs(in);
    using K = Verdict::Kind;
    if (a.kind == K::message && b.kind == K::message)
        compare(a.message, b.message);
    else if (a.kind == K::refused && b.kind == K::message && !b.message.http09 &&
             !stricter_by_choice(a.reason) && !their_high_byte_chunk_size(in, a.reason))
        disagree("refusing", a.reason, "accepted");
    else if (a.kind == K::message && b.kind == K::refused && !lenient_by_choice(b.reason) &&
             !their_name_prefix(a.message) && !their_tab_as_blank(in, b.reason) &&
             !their_trailer_content_length(a.message, b.reason) &&
             !repeated_equal_length(a.message, b.reason))
        disagree("refusing", "accepted", b.reason);
    return 0;
}
