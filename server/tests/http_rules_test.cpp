// The pure parts of the HTTP layer: request heads, chunked bodies, multipart forms, queries and
// Host names.
#include "admission.h"
#include "server/http/http_error.h"
#include "server/http/http_request.h"
#include "server/http/percent_decoding.h"
#include "server/http/secret_mask.h"
#include "server/http/server_config.h"
#include "server/top/routes.h"
#include "server/upload/multipart_parser.h"
#include "server/upload/upload_error.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <functional>

using namespace qserver;

namespace {

// The status that an HTTP layer's failure names; 0 for a failure of another kind.
int http_status(const base::Error& e) {
    // A failure whose kind is not an HttpStatus gives 0, which no HTTP answer uses, so a check for
    // 400 or 431 also fails when the error came from another layer.
    auto status = e.kind.as<HttpStatus>();
    return status ? static_cast<int>(*status) : 0;
}

// Writes the parser's events as text: [name|filename]data...<end>
class Recorder final : public PartHandler {
  public:
    base::Result<void> begin_part(const PartHeaders& h) override {
        // A part without a filename is written with "-", so a plain field reads "[os|-]" and a
        // file reads "[file|a b.deb]".
        events += "[" + h.name + "|" + h.filename.value_or("-") + "]";
        return {};
    }
    base::Result<void> part_data(std::string_view bytes) override {
        // Pieces of data are joined without a mark between them. How many calls the parser makes
        // depends on how the body is cut, and the text must not show it.
        events.append(bytes);
        return {};
    }
    base::Result<void> end_part() override {
        events += "<end>";
        return {};
    }
    std::string events;
};

// Parses `body` with the boundary XyZ, handing over `piece` bytes at a time, and returns the
// recorded events or the first error. `piece` must be above zero, or the loop would never advance;
// the last piece may be shorter, since substr stops at the end of the body.
base::Result<std::string> parse_in_pieces(const std::string& body, std::size_t piece) {
    MultipartParser p("XyZ");
    Recorder r;
    for (std::size_t at = 0; at < body.size(); at += piece)
        if (auto ok = p.feed(std::string_view(body).substr(at, piece), r); !ok)
            return std::unexpected(ok.error());
    // Only finish can tell that no more bytes will come, so a body that lacks its closing
    // delimiter is refused here and not in feed.
    if (auto ok = p.finish(); !ok)
        return std::unexpected(ok.error());
    return r.events;
}

TEST(Multipart, SameEventsHoweverTheBodyIsCut) {
    // The file part is full of near misses that must stay data: "--XyY", "--XyZZ" (the boundary
    // with one letter more), "--XyZ" with no line break before it, a doubled CR, and a lone
    // "--Xy". Header names and "FORM-DATA" change case, and the parameters come in either order.
    // Text before the first delimiter and after the closing one is dropped, even where the
    // epilogue spells the boundary again.
    const std::string body =
        "preamble\r\n--XyZ\r\n"
        "Content-Disposition: form-data; name=\"os\"\r\n\r\nlinux\r\n"
        "--XyZ  \r\n"  // transport padding after a delimiter
        "content-disposition: FORM-DATA; filename=\"a b.deb\"; name=file\r\n"
        "Content-Type: application/octet-stream\r\n\r\n"
        "\r\n--XyY\r\n--XyZZ is not it either?--XyZ\r\r\n-\r\n--Xy\r\n--XyZ\r\n"
        "Content-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n"
        "--XyZ--\r\nepilogue --XyZ\r\n";
    // The line break before a delimiter belongs to the delimiter, so "linux" ends without one and
    // the last part is empty. The file's data does begin with a line break, because that one
    // follows the blank line that ends its headers.
    const std::string expected =
        "[os|-]linux<end>[file|a b.deb]\r\n--XyY\r\n--XyZZ is not it "
        "either?--XyZ\r\r\n-\r\n--Xy<end>"
        "[empty|-]<end>";
    // "\r\n--XyZ" is seven bytes long. Pieces of one, two and three bytes always split it over
    // several feeds, so a partial match has to survive from one feed to the next.
    for (std::size_t piece :
         {body.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
        SCOPED_TRACE(piece);
        auto events = parse_in_pieces(body, piece);
        ASSERT_TRUE(events) << events.error().message;
        EXPECT_EQ(*events, expected);
    }
    // A delimiter right at the start needs no line break before it.
    auto direct =
        parse_in_pieces("--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ--", 1);
    // This body also ends right at the closing "--", with no line break after it, and gives its
    // name without quotes.
    ASSERT_TRUE(direct);
    EXPECT_EQ(*direct, "[a|-]1<end>");
}

TEST(Multipart, MalformedBodies) {
    // Each body is paired with words its error message must hold, so a body refused for the wrong
    // reason fails the test. The 20000-byte header is over 16 KiB (16384 bytes), and the 70000
    // bytes without a delimiter show that the search through a preamble is bounded too.
    const std::pair<std::string, std::string> cases[] = {
        {"--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n1", "closing delimiter"},
        {"--XyZ\r\nContent-Disposition: =x; name=\"a\"\r\n\r\n1\r\n--XyZ--", "Content-Disposition"},
        {"--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\n1\r\n--XyZ--",
         "Content-Disposition"},
        {"--XyZ\r\nContent-Type: text/plain\r\n\r\n1\r\n--XyZ--", "no Content-Disposition"},
        {"--XyZ\r\nContent-Disposition: form-data; filename=x\r\n\r\n1\r\n--XyZ--", "no name"},
        {"--XyZ\r\nContent-Disposition: form-data; name=a\r\nX: " + std::string(20000, 'h') +
             "\r\n\r\n--XyZ--",
         "16 KiB"},
        {"--XyZjunk\r\n", "line break"},
        {std::string(70000, 'p'), "no delimiter"},
    };
    for (const auto& [body, says] : cases) {
        SCOPED_TRACE(says);
        // In pieces of five bytes the long header takes some 4000 feeds, so its limit has to count
        // what earlier feeds brought and not just the piece at hand.
        auto events = parse_in_pieces(body, 5);
        ASSERT_FALSE(events);
        EXPECT_TRUE(events.error().kind == UploadFailure::malformed);
        EXPECT_NE(events.error().message.find(says), std::string::npos) << events.error().message;
    }
}

// Padding after a delimiter is held to one bound whether the line break arrives with it or
// later: the same body gets the same answer however it is cut.
TEST(Multipart, PaddingAfterADelimiterHasOneBoundHoweverTheBodyIsCut) {
    // The blanks stand between the opening delimiter and its line break, before any part has
    // begun.
    auto body = [](std::size_t blanks) {
        return "--XyZ" + std::string(blanks, ' ') +
               "\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ--";
    };
    // At 1000 the whole body arrives in one feed, line break included. At 1 the parser has seen
    // 300 blanks before it learns whether a line break follows, and at 64 the blanks span several
    // feeds.
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{64}, std::size_t{1000}}) {
        SCOPED_TRACE(piece);
        auto padded = parse_in_pieces(body(200), piece);
        ASSERT_TRUE(padded) << padded.error().message;
        EXPECT_EQ(*padded, "[a|-]1<end>");
        // Ahead of the first part there is no data that an overlong delimiter line could belong
        // to, so it is an error. Inside a part the same line would be kept as data, as the next
        // test shows.
        auto too_long = parse_in_pieces(body(300), piece);
        ASSERT_FALSE(too_long);
        EXPECT_TRUE(too_long.error().kind == UploadFailure::malformed);
        EXPECT_NE(too_long.error().message.find("delimiter line is too long"), std::string::npos)
            << too_long.error().message;
    }
}

// Inside a part, "--BOUNDARY" with at most 256 blanks before the line break ends the part; with
// more it is data: the same however the body is cut, also right after the blanks.
TEST(Multipart, PaddingDecidesADelimiterInAPartHoweverTheBodyIsCut) {
    // Here the blanks follow the delimiter between two parts, so reading it as data swallows the
    // headers of part b.
    auto body = [](std::size_t blanks) {
        return "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ" +
               std::string(blanks, ' ') +
               "\r\nContent-Disposition: form-data; name=b\r\n\r\n2\r\n--XyZ--";
    };
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{1000}}) {
        SCOPED_TRACE(piece);
        // 256 blanks are the most a delimiter may carry. After them the next byte decides: a line
        // break ends part a, while one more blank turns the line into data.
        auto delimiter = parse_in_pieces(body(256), piece);
        ASSERT_TRUE(delimiter) << delimiter.error().message;
        EXPECT_EQ(*delimiter, "[a|-]1<end>[b|-]2<end>");
        auto data = parse_in_pieces(body(257), piece);
        ASSERT_TRUE(data) << data.error().message;
        // Nothing held back while the question was open may be lost: the line break, the dashes,
        // the boundary and all 257 blanks come out as data of part a, followed by what would have
        // been the headers and value of part b. The part then ends at the closing delimiter.
        EXPECT_EQ(*data, "[a|-]1\r\n--XyZ" + std::string(257, ' ') +
                             "\r\nContent-Disposition: form-data; name=b\r\n\r\n2<end>");
    }
}

TEST(Multipart, Boundaries) {
    EXPECT_EQ(form_boundary("multipart/form-data; boundary=abc"), "abc");
    // The quotes are taken off, while the blank and the colon inside them stay part of the
    // boundary. The media type is compared without regard to case.
    EXPECT_EQ(form_boundary("Multipart/Form-Data;boundary=\"a b:c\""), "a b:c");
    EXPECT_EQ(form_boundary("multipart/form-data; charset=utf-8; boundary=----x"), "----x");
    // An empty boundary counts as none, quoted or not, and two boundary parameters are refused
    // rather than one of them being picked.
    for (const char* bad : {"", "multipart/form-data",
                            "multipart/form-data; boundary=", "multipart/form-data; boundary=\"\"",
                            "text/plain; boundary=a", "multipart/form-data; boundary=a; boundary=b",
                            "multipart/form-data; boundary=\"unterminated"})
        EXPECT_FALSE(form_boundary(bad)) << bad;
}

TEST(Chunked, DecodesHoweverTheBodyIsCut) {
    // Chunk sizes are hexadecimal, so "A" announces ten bytes. Blanks may follow the size, also
    // before the ";" of an extension, and extensions are ignored. The chunks hold 4, 5, 10 and 1
    // bytes, which makes the twenty bytes expected below.
    const std::string body =
        "4\r\nWiki\r\n5;name=value\r\npedia\r\nA \r\n0123456789\r\n1 \t; a=b\r\n!\r\n0\r\n"
        "Trailer: x\r\n\r\nNEXT";
    for (std::size_t piece : {body.size(), std::size_t{1}, std::size_t{3}}) {
        ChunkedDecoder d;
        std::string out;
        std::size_t used = 0;
        // feed returns how many bytes it used, which may be fewer than it was given; the unused
        // ones are offered again on the next turn. The loop therefore relies on each successful
        // call using at least one byte until the decoder is done.
        while (used < body.size() && !d.done()) {
            auto n = d.feed(std::string_view(body).substr(used, piece),
                            [&](std::string_view s) -> base::Result<void> {
                                out.append(s);
                                return {};
                            });
            ASSERT_TRUE(n) << n.error().message;
            used += *n;
        }
        EXPECT_TRUE(d.done());
        EXPECT_EQ(out, "Wikipedia0123456789!");
        EXPECT_EQ(body.substr(used), "NEXT");  // what follows the body is left alone
    }
    // Refused are a size that is not hexadecimal, data longer than its chunk, a size of sixteen
    // digits, a size line ended by a bare LF, a sign, and text after the size that no ";"
    // introduces. In the case with POST, a lenient decoder would take a request line for part of
    // the last chunk's size line.
    for (const char* bad : {"x\r\n", "4\r\nWikiX\r\n", "1000000000000000\r\n", "4\nWiki", "-1\r\n",
                            "0 x\r\n\r\n", "0\t\tPOST / HTTP/1.1\r\n\r\n", "4 \t=x\r\nWiki"}) {
        ChunkedDecoder d;
        // The bad bytes go in with a single call, which must itself report the refusal.
        auto n = d.feed(bad, [](std::string_view) -> base::Result<void> { return {}; });
        ASSERT_FALSE(n) << bad;
        EXPECT_EQ(http_status(n.error()), 400);
    }
}

// Feeds a chunked body split at `split` (and once whole); the decoded data and what is left after
// the body, or the refusal's status.
struct ChunkedOutcome {
    int status = 0;  // 0: decoded
    std::string data, rest;
};
// Default limits serve callers that do not test trailers. A refusal returns at once, with `rest`
// left empty and `data` holding what had been decoded by then.
ChunkedOutcome decode_split(std::string_view body, std::size_t split, HeadLimits limits = {}) {
    ChunkedDecoder d(limits);
    ChunkedOutcome o;
    std::size_t used = 0;
    for (std::string_view piece : {body.substr(0, split), body.substr(split)}) {
        // With a split at 0 or at the end one piece is empty and is skipped, so the body goes in
        // whole. Once the decoder is done, the remaining bytes are not fed to it.
        while (!piece.empty() && !d.done()) {
            auto n = d.feed(piece, [&](std::string_view s) -> base::Result<void> {
                o.data.append(s);
                return {};
            });
            if (!n) {
                o.status = http_status(n.error());
                return o;
            }
            used += *n;
            piece.remove_prefix(*n);
        }
    }
    // `used` counts over both pieces, so it is an offset into the whole body. The marker for an
    // unfinished body cannot equal the request that the test expects to find left over.
    o.rest = d.done() ? std::string(body.substr(used)) : "<unfinished>";
    return o;
}

TEST(Chunked, TrailersFollowTheHeadsRulesAndLimits) {
    const std::string next = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";
    // As the cases show, a line may have 100 bytes without its line break, the section 300 bytes,
    // and there may be five lines.
    const HeadLimits limits{100, 300, 5};
    struct Case {
        std::string name, body;
        int status;  // 0: decoded, and the next request is left whole
    };
    // Broken syntax gives 400 and an exceeded limit gives 431. "T: " with 97 letters makes exactly
    // 100 bytes and passes; with 98 it is refused. In the last case every line has 93 bytes and
    // only their sum, 372 without line breaks, is too much.
    const Case cases[] = {
        {"no trailer", "1\r\nx\r\n0\r\n\r\n", 0},
        {"a trailer", "1\r\nx\r\n0\r\nT: 1\r\n\r\n", 0},
        {"ended by a bare LF", "1\r\nx\r\n0\r\n\n", 0},
        {"a trailer ended by bare LFs", "1\r\nx\r\n0\r\nT: 1\n\n", 0},
        {"a NUL in a value", "0\r\nT: a" + std::string(1, '\0') + "b\r\n\r\n", 400},
        {"no colon", "0\r\nno colon here\r\n\r\n", 400},
        {"a folded line", "0\r\nT: 1\r\n more\r\n\r\n", 400},
        {"a bare CR", "0\r\nT: 1\rU: 2\r\n\r\n", 400},
        {"a name that is not a token", "0\r\nT T: 1\r\n\r\n", 400},
        {"a line over the limit", "0\r\nT: " + std::string(98, 'v') + "\r\n\r\n", 431},
        {"a line at the limit", "0\r\nT: " + std::string(97, 'v') + "\r\n\r\n", 0},
        {"more lines than the limit", "0\r\na: 1\r\nb: 1\r\nc: 1\r\nd: 1\r\ne: 1\r\nf: 1\r\n\r\n",
         431},
        {"a section over the limit",
         "0\r\n" + std::string("a: " + std::string(90, 'v') + "\r\n") +
             "b: " + std::string(90, 'v') + "\r\nc: " + std::string(90, 'v') +
             "\r\nd: " + std::string(90, 'v') + "\r\n\r\n",
         431},
    };
    for (const auto& c : cases) {
        // A second request follows directly, so a decoder that read past the trailers would leave
        // it damaged.
        const std::string body = c.body + next;
        // Every split point: the answer cannot depend on how the bytes arrive.
        for (std::size_t split = 0; split <= body.size(); ++split) {
            SCOPED_TRACE(c.name + ", split at " + std::to_string(split));
            auto o = decode_split(body, split, limits);
            ASSERT_EQ(o.status, c.status);
            if (c.status == 0) {
                EXPECT_EQ(o.rest, next);
                // Bodies that start with "1\r\n" carry the one-byte chunk "x"; the others open
                // with the last chunk and decode to nothing.
                EXPECT_EQ(o.data, c.body.starts_with("1\r\n") ? "x" : "");
            }
        }
    }
}

// A head is refused as soon as its method shows it is not HTTP, after any blank lines, however
// its bytes are split across reads.
TEST(RequestHead, NotHttpIsRefusedAtOnceWhateverTheSplit) {
    const HeadLimits limits;
    // The length is given because the bytes include NULs: built from the bare literal, the string
    // would stop at the first one, after four bytes.
    const std::string hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
    struct Case {
        std::string bytes;
        int status;  // 0: still waiting for the rest of the head
    };
    // Only the method is judged this early. A control byte in it is refused even as its second
    // character, while one in the target leaves the scanner waiting for the rest of the head.
    const Case cases[] = {
        {hello, 400},
        {"\r\n" + hello, 400},
        {"\n\r\n" + hello, 400},
        {"\r\n\r\nG\x01T / HTTP/1.1", 400},
        {"\r\nGET / HTTP/1.1\r\nHost: a\r\n", 0},
        {"\r\nGET /\x16 HTTP/1.1\r\n", 0},  // the target is the parser's to refuse
    };
    for (const auto& c : cases) {
        for (std::size_t split = 0; split <= c.bytes.size(); ++split) {
            SCOPED_TRACE(testing::PrintToString(c.bytes) + ", split at " + std::to_string(split));
            HeadScanner scanner(limits);
            std::string buffer = c.bytes.substr(0, split);
            auto first = scanner.scan(buffer);
            // The scanner is handed the whole buffer again, grown by the new bytes, and not just
            // those bytes. One scanner serves both calls, so whatever it remembers has to fit a
            // buffer that still begins at the same place.
            buffer = c.bytes;
            // A refusal from the first part is kept as the answer. If the first part passes, the
            // second scan has to reach the same verdict, also when the split is at the end and
            // nothing new has arrived.
            auto r = first ? scanner.scan(buffer) : first;
            if (c.status == 0) {
                ASSERT_TRUE(r) << r.error().message;
                // Success with an empty result means that no complete head has arrived yet.
                EXPECT_FALSE(*r);
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(http_status(r.error()), c.status);
            }
        }
    }
}

TEST(RequestHead, AbsoluteFormTargetsNameTheHost) {
    const HeadLimits limits;
    struct Case {
        std::string target;
        int status;  // 0: accepted
        std::string authority, path, query;
    };
    // An authority in the target wins over the Host field, and keeps its case and its port. The
    // path is decoded, so "%2F" becomes "/", and a missing path becomes "/"; the query stays
    // encoded. Other schemes, an empty host, user information, and the "*" and bare host:port
    // forms are refused.
    const Case cases[] = {
        {"/packages/filters?os=linux", 0, "origin.example", "/packages/filters", "os=linux"},
        {"http://repo.example/packages/filters", 0, "repo.example", "/packages/filters", ""},
        {"HTTP://Repo.Example:8080/packages?os=a%20b", 0, "Repo.Example:8080", "/packages",
         "os=a%20b"},
        {"https://[::1]:8443/packages/sync", 0, "[::1]:8443", "/packages/sync", ""},
        {"http://repo.example", 0, "repo.example", "/", ""},
        {"http://repo.example?x=1", 0, "repo.example", "/", "x=1"},
        {"http://repo.example/a%2Fb", 0, "repo.example", "/a/b", ""},
        // A "#" is a byte of the path (apt sends a file name's "#" unescaped), never a fragment.
        {"/files/a#b%23c?x#y", 0, "origin.example", "/files/a#b#c", "x#y"},
        {"http://repo.example/a#b", 0, "repo.example", "/a#b", ""},
        {"http://repo.example#b", 400, "", "", ""},
        {"ftp://repo.example/packages", 400, "", "", ""},
        {"http:/repo.example/packages", 400, "", "", ""},
        {"http:///packages", 400, "", "", ""},
        {"http://user@repo.example/packages", 400, "", "", ""},
        {"http://127>0.0.1:8080/packages", 400, "", "", ""},
        {"http://repo\"example/packages", 400, "", "", ""},
        {"repo.example:80", 400, "", "", ""},
        {"*", 400, "", "", ""},
        {"http://repo.example/%zz", 400, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // The Host field is the same in each request, so the authority that comes out shows
        // whether it was taken from the target or from the field.
        auto r = parse_request_head("GET " + c.target + " HTTP/1.1\r\nHost: origin.example\r\n\r\n",
                                    limits);
        if (c.status != 0) {
            ASSERT_FALSE(r);
            EXPECT_EQ(http_status(r.error()), c.status);
            continue;
        }
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->authority, c.authority);
        EXPECT_EQ(r->path, c.path);
        EXPECT_EQ(r->query, c.query);
        EXPECT_EQ(r->target, c.target);  // as sent, for the log
    }
    // The Host field is still required of an HTTP/1.1 request.
    auto no_host = parse_request_head("GET http://repo.example/ HTTP/1.1\r\n\r\n", limits);
    ASSERT_FALSE(no_host);
    EXPECT_EQ(http_status(no_host.error()), 400);
}

TEST(RequestHead, LengthsAndFraming) {
    EXPECT_EQ(parse_content_length("0"), 0u);
    // 5368709120 does not fit in 32 bits, so a body of this size shows that the length is kept in
    // a wider type.
    EXPECT_EQ(parse_content_length("5368709120"), 5368709120u);
    // Only plain digits count: no sign, blank, exponent or hexadecimal prefix, and no empty text.
    // 18446744073709551616 is 2^64, one more than 64 bits can hold, and must be refused instead of
    // wrapping round to 0.
    for (const char* bad :
         {"", "-1", "+1", "1e3", " 1", "1 ", "0x10", "18446744073709551616", "9999999999999999999"})
        EXPECT_FALSE(parse_content_length(bad)) << bad;

    HeadLimits limits;
    // The blank line before the request line is skipped. The field names and values mix upper and
    // lower case, to be matched without regard to it.
    auto head = parse_request_head(
        "\r\nPOST /packages/upload?x=1 HTTP/1.1\r\nHOST: a\r\nContent-Length: 12\r\n"
        "Connection: keep-alive, Close\r\nExpect: 100-continue\r\n\r\n",
        limits);
    ASSERT_TRUE(head) << head.error().message;
    EXPECT_EQ(head->method, "POST");
    EXPECT_EQ(head->path, "/packages/upload");
    EXPECT_EQ(head->query, "x=1");
    EXPECT_EQ(head->body, RequestHead::Body::length);
    EXPECT_EQ(head->content_length, 12u);
    // "close" anywhere in the Connection list ends the connection after this request, even next to
    // "keep-alive".
    EXPECT_FALSE(head->keep_alive);
    EXPECT_TRUE(head->expect_continue);
    ASSERT_NE(head->field("host"), nullptr);

    // HTTP/1.0 needs no Host field, and without a Connection field its connection is not kept
    // open.
    auto old = parse_request_head("GET / HTTP/1.0\r\n\r\n", limits);
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->keep_alive);
}

TEST(RequestHead, ScannerStopsAtTheLimitsAsBytesArrive) {
    HeadLimits limits{100, 300, 5};
    struct Case {
        std::string bytes;
        int status;  // 0: still waiting
    };
    // A line over the limit is refused before its end arrives: 414 for the request line, 431 for a
    // header. The line "aaaaaa" has no colon, yet the answer is 431 for six lines, not 400. In the
    // next case no line passes 100 bytes; the head has 296 bytes of text and 304 with line breaks,
    // so both the breaks and the request line count towards the 300.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n", 0},
        {"GET /" + std::string(200, 'a'), 414},
        {"GET / HTTP/1.1\r\nX: " + std::string(200, 'a'), 431},
        {"GET / HTTP/1.1\r\n" + std::string(6, 'a') +
             "\r\nb: 1\r\nc: 1\r\nd: 1\r\ne: 1\r\nf: 1\r\n",
         431},
        {"GET / HTTP/1.1\r\n" + std::string(4, 'x') + ": " + std::string(90, 'v') + "\r\n" +
             "Y: " + std::string(90, 'v') + "\r\nZ: " + std::string(90, 'v') + "\r\n",
         431},
        {"\x16\x03\x01", 400},
    };
    for (const auto& c : cases) {
        HeadScanner scanner(limits);
        auto r = scanner.scan(c.bytes);
        if (c.status == 0) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_FALSE(*r);
        } else {
            ASSERT_FALSE(r) << c.bytes;
            EXPECT_EQ(http_status(r.error()), c.status) << r.error().message;
        }
    }
}

// A complete head handed to the parser is held to the same limits as the scanner holds heads to
// while they arrive.
TEST(RequestHead, ParserHonoursTheLimitsItIsGiven) {
    HeadLimits limits{100, 300, 5};
    // The Host line added here counts as one of the five header lines allowed, so a case can add
    // four more and no fifth.
    auto head_with = [](const std::string& lines) {
        return "GET / HTTP/1.1\r\nHost: a\r\n" + lines + "\r\n";
    };
    struct Case {
        std::string head;
        int status;  // 0: accepted
    };
    // The long target makes a request line of 114 bytes, hence 414. In the last case the text
    // alone comes to exactly 300 bytes, and the line breaks take the head over the limit.
    const Case cases[] = {
        {head_with(""), 0},
        {head_with("X: " + std::string(97, 'v') + "\r\n"), 0},  // a line of exactly 100 bytes
        {"GET /" + std::string(100, 'a') + " HTTP/1.1\r\nHost: a\r\n\r\n", 414},
        {head_with("X: " + std::string(98, 'v') + "\r\n"), 431},
        {head_with("b: 1\r\nc: 1\r\nd: 1\r\ne: 1\r\n"), 0},  // five header lines
        {head_with("b: 1\r\nc: 1\r\nd: 1\r\ne: 1\r\nf: 1\r\n"), 431},
        {head_with("X: " + std::string(90, 'v') + "\r\nY: " + std::string(90, 'v') +
                   "\r\nZ: " + std::string(90, 'v') + "\r\n"),
         431},
    };
    for (const auto& c : cases) {
        auto r = parse_request_head(c.head, limits);
        if (c.status == 0) {
            // The message is built only when the expectation fails, so error() is not called on a
            // head that was accepted.
            EXPECT_TRUE(r) << c.head << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.head;
            EXPECT_EQ(http_status(r.error()), c.status) << r.error().message;
        }
    }
}

TEST(PercentDecoding, PathsKeepPlusQueriesMakeItABlank) {
    struct Case {
        std::string_view text;
        std::optional<std::string> path, form;
    };
    // nullopt stands for refused: one incomplete or non-hexadecimal escape spoils the whole text.
    // "%00" is decoded like any other escape, so a result may contain a NUL byte and callers
    // cannot treat it as a C string.
    const Case cases[] = {
        {"a+b%20c", "a+b c", "a b c"},
        {"%2Fx%2f", "/x/", "/x/"},
        {"%00", std::string(1, '\0'), std::string(1, '\0')},
        {"", "", ""},
        {"%", std::nullopt, std::nullopt},
        {"%4", std::nullopt, std::nullopt},
        {"a%zz", std::nullopt, std::nullopt},
        {"%4g", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percent_decode(c.text), c.path) << c.text;
        EXPECT_EQ(percent_decode(c.text, PlusSign::blank), c.form) << c.text;
    }
}

// What a log line and a refusal may hold of a target: every run that could spell a token (16 or
// more of a token's characters and "%") masked, a digest's spelling kept; in a refusal, only runs
// the target could have put there.
TEST(SecretMask, RunsThatCouldSpellATokenAreMaskedDigestsKept) {
    const std::string token = "Tu2lnnVx5sXWAfjqvUTEf39ZUNxal4ieEiSSnz0wcp0";
    const std::string digest(64, 'c');
    // An escape adds three characters to a run, so a token spelt in escapes is masked, while "%74"
    // alone stays. A "/" or "=" ends a run. A digest is kept only as exactly 64 lower-case
    // hexadecimal digits: one digit more, or capitals, and it is masked.
    const std::pair<std::string, std::string> logged[] = {
        {"/packages/filters?os=linux", "/packages/filters?os=linux"},
        {"//t/" + token + "/x", "//t/\u2026/x"},
        {"/%74/" + token + "/x?q=" + token, "/%74/\u2026/x?q=\u2026"},
        {"/x/%54%75%32%6C%6E%6E%56%78%35%73%58%57%41%66%6A/y", "/x/\u2026/y"},
        {"/x/abcdefghijklmno/y", "/x/abcdefghijklmno/y"},  // 15: no token
        {"/x/abcdefghijklmnop/y", "/x/\u2026/y"},
        {"/by-hash/SHA256/" + digest, "/by-hash/SHA256/" + digest},
        {"/by-hash/SHA256/" + digest + "0", "/by-hash/SHA256/\u2026"},
        {"/by-hash/SHA256/" + std::string(64, 'C'), "/by-hash/SHA256/\u2026"},
    };
    for (const auto& [target, expected] : logged)
        EXPECT_EQ(masked_target(target), expected) << target;
    // The escapes spell the letters A to P, sixteen characters once decoded. A refusal may quote
    // the decoded path, so the first case below expects the plain letters to be masked as well.
    const std::string target =
        "/t/\u2026/t/" + token + "/files/%41%42%43%44%45%46%47%48%49%4A%4B%4C%4D%4E%4F%50";
    // Unlike in a log line, length alone does not mask here: the 21 letters in the last case stay
    // because the target does not contain them. The first 20 characters of the token are masked,
    // as a piece of a run that the target does contain.
    const std::pair<std::string, std::string> refused[] = {
        {"not found: /t/" + token + "/files/ABCDEFGHIJKLMNOP", "not found: /t/\u2026/files/\u2026"},
        {"not found: " + token.substr(0, 20), "not found: \u2026"},  // cut short, still its run
        {"checksum mismatch: " + digest + " is not " + std::string(64, 'd'),
         "checksum mismatch: " + digest + " is not " + std::string(64, 'd')},
        {"a body's own words: abcdefghijklmnopqrstu", "a body's own words: abcdefghijklmnopqrstu"},
    };
    for (const auto& [text, expected] : refused)
        EXPECT_EQ(without_target_runs(text, target), expected) << text;
}

TEST(Routing, QueriesAndHosts) {
    // "os" comes twice, first empty, and reads as "linux". The empty piece in "&&" is passed over,
    // and a name without "=" has an empty value.
    auto q = parse_query("os=&package=kelbo+core&distro=a%2Fb&os=linux&&flag");
    ASSERT_TRUE(q);
    EXPECT_EQ((*q)["os"], "linux");
    EXPECT_EQ((*q)["package"], "kelbo core");
    EXPECT_EQ((*q)["distro"], "a/b");
    EXPECT_EQ((*q)["flag"], "");
    // One bad escape refuses the query as a whole, not just its own parameter.
    EXPECT_FALSE(parse_query("a=%zz"));

    const std::vector<std::string> allowed = {"repo.example"};
    // Loopback names and numeric addresses pass without being in the list. A port may follow, case
    // does not matter, and "localhost" may end in a dot.
    for (const char* ok : {"127.0.0.1", "127.0.0.1:8080", "localhost", "LOCALHOST:80", "localhost.",
                           "[::1]:8080", "[::1]", "10.1.2.3:9", "repo.example", "Repo.Example:1"})
        EXPECT_TRUE(host_allowed(ok, allowed)) << ok;
    // Names are compared whole, so neither an allowed name at the front of a longer one nor a
    // subdomain of a listed host gets through. A port must be a number, and brackets must be
    // closed and hold an address.
    for (const char* bad :
         {"", "evil.example", "evil.example:8080", "127.0.0.1.evil.example",
          "localhost.evil.example", "[::1", "[evil]:80", "repo.example:x", "sub.repo.example"})
        EXPECT_FALSE(host_allowed(bad, allowed)) << bad;
    EXPECT_EQ(find_route("/packages")->id, RouteId::list);
    // "/packages" matches exactly, whereas the prefixes below match whatever follows their final
    // slash, even nothing, as "/rpm/" shows.
    EXPECT_EQ(find_route("/packages/"), nullptr);
    // The reading prefixes are in the same table: the token gate sees them, and none changes data.
    const struct {
        const char* path;
        RouteId id;
    } below[] = {{"/files/linux/x.deb", RouteId::files},
                 {"/keys/archive.asc", RouteId::keys},
                 {"/apt/debian/dists/12/Release", RouteId::apt},
                 {"/rpm/", RouteId::rpm}};
    for (const auto& c : below) {
        const ServerRoute* r = find_route(c.path);
        // Stops the test before a null route is dereferenced.
        ASSERT_NE(r, nullptr) << c.path;
        EXPECT_EQ(r->id, c.id) << c.path;
        EXPECT_FALSE(r->route.changes_data) << c.path;
    }
    // A prefix without its final slash is no route.
    EXPECT_EQ(find_route("/files"), nullptr);
    EXPECT_EQ(find_route("/apt"), nullptr);
}

}  // namespace

// The default connection limit leaves descriptors for the rest of the server's work.
TEST(ConnectionLimit, FollowsTheDescriptorLimit) {
    // At 64 descriptors half go to connections; at 1024 and 20000 all but 256 do, giving 768 and
    // 19744. From 1048576 that would leave 1048320, so the cap of 1000000 applies, as it does for
    // RLIM_INFINITY. With 0 or 1 descriptors the answer is still one connection, never zero.
    const struct {
        std::uint64_t descriptors;
        unsigned connections;
    } cases[] = {
        {0, 1},
        {1, 1},
        {64, 32},
        {1024, 768},
        {20000, 19744},
        {1048576, 1000000},
        {RLIM_INFINITY, 1000000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qserver::connections_for_descriptors(c.descriptors), c.connections)
            << c.descriptors;
}
