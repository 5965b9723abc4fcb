/*
 * Splits a multipart/form-data body into parts while its bytes arrive in pieces of whatever size.
 * Each feed appends to buffer_, and run drives a state machine over it: preamble first, then
 * delimiter_end, headers and data for each part, and epilogue once the closing delimiter is read.
 * A step moves start_ past what it has dealt with and returns true to go on at once, or false to
 * wait for the next feed. Part contents leave through the PartHandler, as begin_part, part_data
 * zero or more times, then end_part.
 */
#include "server/upload/multipart_parser.h"

#include "server/http/http_text.h"

#include <glib.h>

#include <cstring>
#include <utility>
#include <vector>

namespace qserver {
inline namespace upload {

namespace {

constexpr std::size_t kMaxPartHead = 16 * 1024;  // all header lines of one part
constexpr std::size_t kMaxBoundary = 200;

// The lengths are compared first, since g_ascii_strncasecmp over a.size() bytes would call a equal
// to a longer b that merely begins with it.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::size_t find(std::string_view hay, std::string_view needle) {
    const void* at = ::memmem(hay.data(), hay.size(), needle.data(), needle.size());
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - hay.data())
              : std::string_view::npos;
}

enum class Delimiter { yes, no, undecided };

// Blanks between a delimiter and its line break (transport padding) at most.
constexpr std::size_t kMaxPadding = 256;

// Whether the bytes after "\r\n--BOUNDARY" make it a delimiter: "--", or at most kMaxPadding
// blanks and a line break. Undecided only while the bytes that decide have not arrived, so that
// the answer is the same however the body is cut.
Delimiter delimiter_kind(std::string_view after) {
    if (after.empty() || after == "-")
        return Delimiter::undecided;
    if (after.substr(0, 2) == "--")
        return Delimiter::yes;
    std::size_t i = 0;
    // The scan stops one past the bound: i reaches 257 only when there are too many blanks, and
    // that answer needs no further bytes.
    while (i < after.size() && i <= kMaxPadding && (after[i] == ' ' || after[i] == '\t'))
        ++i;
    if (i > kMaxPadding)
        return Delimiter::no;
    if (i + 2 <= after.size())
        return after.substr(i, 2) == "\r\n" ? Delimiter::yes : Delimiter::no;
    return i == after.size() || after.substr(i) == "\r" ? Delimiter::undecided : Delimiter::no;
}

struct Parameters {
    std::string type;
    std::vector<std::pair<std::string, std::string>> params;  // names lower-cased
};

// `type *( ";" name "=" ( token / quoted-string ) )`. Quoted strings end at the next quote.
std::optional<Parameters> parse_parameters(std::string_view text, bool type_has_slash) {
    Parameters out;
    std::size_t i = 0;
    auto skip_blank = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
    };
    auto token = [&]() {
        std::size_t from = i;
        while (i < text.size() && (is_tchar(static_cast<unsigned char>(text[i])) ||
                                   (type_has_slash && text[i] == '/')))
            ++i;
        return text.substr(from, i - from);
    };
    skip_blank();
    std::string_view type = token();
    if (type.empty())
        return std::nullopt;
    out.type = type;
    for (char& c : out.type)
        c = g_ascii_tolower(c);
    // The slash is let through in the type alone. An unquoted `boundary=a/b` ends its value at
    // "a", and the "/" left over is refused where a ";" is due; in quotes the same boundary is
    // taken whole.
    type_has_slash = false;
    skip_blank();
    while (i < text.size()) {
        if (text[i] != ';')
            return std::nullopt;
        ++i;
        skip_blank();
        if (i == text.size())
            break;  // a trailing ";" is harmless
        std::string name(token());
        // No blank is skipped around "=": `name =x` is refused here, and `name= x` below, where
        // the token comes out empty.
        if (name.empty() || i >= text.size() || text[i] != '=')
            return std::nullopt;
        ++i;
        std::string value;
        if (i < text.size() && text[i] == '"') {
            // The value runs to the next quote, so a ";" inside it is kept, and `name=""` gives an
            // empty value, which an unquoted one may not be.
            auto close = text.find('"', i + 1);
            if (close == std::string_view::npos)
                return std::nullopt;
            value = text.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            value = token();
            if (value.empty())
                return std::nullopt;
        }
        for (char& c : name)
            c = g_ascii_tolower(c);
        for (const auto& p : out.params)
            if (p.first == name)
                return std::nullopt;  // a parameter given twice is ambiguous
        out.params.emplace_back(std::move(name), std::move(value));
        skip_blank();
    }
    return out;
}

const std::string* param(const Parameters& p, std::string_view name) {
    for (const auto& [n, v] : p.params)
        if (n == name)
            return &v;
    return nullptr;
}

}  // namespace

std::optional<std::string> form_boundary(std::string_view content_type) {
    auto p = parse_parameters(content_type, true);
    if (!p || p->type != "multipart/form-data")
        return std::nullopt;
    const std::string* b = param(*p, "boundary");
    // An empty boundary would shrink the delimiter to "\r\n--", which ordinary lines of data can
    // match.
    if (!b || b->empty() || b->size() > kMaxBoundary)
        return std::nullopt;
    // The cast matters where char is signed: a byte of 0x80 or above would be negative there and
    // be refused as a control character.
    for (char c : *b)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return std::nullopt;
    return *b;
}

base::Result<PartHeaders> parse_form_disposition(std::string_view value) {
    auto p = parse_parameters(value, false);
    if (!p)
        return upload_error(UploadFailure::malformed,
                            "malformed multipart body: a part has a malformed "
                            "Content-Disposition");
    if (p->type != "form-data")
        return upload_error(UploadFailure::malformed,
                            "malformed multipart body: a part is not form-data");
    const std::string* name = param(*p, "name");
    if (!name)
        return upload_error(UploadFailure::malformed,
                            "malformed multipart body: a part has no name");
    PartHeaders h;
    h.name = *name;
    if (const std::string* f = param(*p, "filename"))
        h.filename = *f;
    return h;
}

MultipartParser::MultipartParser(std::string boundary) : delimiter_("\r\n--" + boundary) {}

// Takes the header lines without the blank line that ends them. Headers other than the two known
// ones need only a colon with something before it. A folded continuation line is not joined to the
// one above but read as a header of its own, so it is refused when it has no colon.
base::Result<void> MultipartParser::read_headers(std::string_view block, PartHeaders& out) const {
    bool seen_disposition = false;
    while (!block.empty()) {
        auto nl = block.find("\r\n");
        std::string_view line = block.substr(0, nl);
        block.remove_prefix(nl == std::string_view::npos ? block.size() : nl + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            return upload_error(UploadFailure::malformed,
                                "malformed multipart body: a part header line has no name");
        std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
        if (iequals(name, "content-disposition")) {
            if (seen_disposition)
                return upload_error(UploadFailure::malformed,
                                    "malformed multipart body: a part has two Content-Disposition "
                                    "headers");
            seen_disposition = true;
            auto h = parse_form_disposition(value);
            if (!h)
                return std::unexpected(h.error());
            // Moved field by field, so that the content type from a line before this one is not
            // wiped.
            out.name = std::move(h->name);
            out.filename = std::move(h->filename);
        } else if (iequals(name, "content-type")) {
            out.content_type = value;
        }
    }
    if (!seen_disposition)
        return upload_error(UploadFailure::malformed,
                            "malformed multipart body: a part has no Content-Disposition");
    return {};
}

base::Result<void> MultipartParser::feed(std::string_view bytes, PartHandler& handler) {
    if (state_ == State::epilogue)
        return {};  // what follows the closing delimiter is ignored
    // Handled bytes are erased only once they make up about half of the buffer, which keeps the
    // moving cheap: with 100 bytes and start_ at 60, 40 are moved to drop 60. It is done before
    // run, because the views the steps work on point into buffer_.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(bytes);
    return run(handler);
}

// rest is cut anew on each pass, as a step that returns true has moved start_. A failure ends the
// parse: state_ and start_ may already be past the step that failed, and nothing sets them back.
base::Result<void> MultipartParser::run(PartHandler& handler) {
    while (true) {
        std::string_view rest = std::string_view(buffer_).substr(start_);
        Step moved = true;
        switch (state_) {
            case State::preamble:
                moved = on_preamble(rest);
                break;
            case State::delimiter_end:
                moved = on_delimiter_end(rest);
                break;
            case State::headers:
                moved = on_headers(rest, handler);
                break;
            case State::data:
                moved = on_data(rest, handler);
                break;
            case State::epilogue:
                return {};
        }
        if (!moved)
            return std::unexpected(moved.error());
        if (!*moved)
            return {};
    }
}

MultipartParser::Step MultipartParser::on_preamble(std::string_view rest) {
    // The first delimiter may open the body without the line break before it.
    std::string_view first = std::string_view(delimiter_).substr(2);
    if (at_body_start_) {
        if (rest.size() < first.size() && first.substr(0, rest.size()) == rest)
            return false;
        at_body_start_ = false;
        if (rest.substr(0, first.size()) == first) {
            start_ += first.size();
            state_ = State::delimiter_end;
            return true;
        }
    }
    auto at = rest.find(delimiter_);
    if (at == std::string_view::npos) {
        // Keep only what could be the start of a delimiter.
        std::size_t keep = std::min(rest.size(), delimiter_.size() - 1);
        start_ += rest.size() - keep;
        preamble_bytes_ += rest.size() - keep;
        if (preamble_bytes_ > 64 * 1024)
            return upload_error(UploadFailure::malformed,
                                "malformed multipart body: no delimiter "
                                "\"--BOUNDARY\" in the first 64 KiB");
        return false;
    }
    start_ += at + delimiter_.size();
    state_ = State::delimiter_end;
    return true;
}

// "--" closes the body; else optional blanks and a line break open a part.
MultipartParser::Step MultipartParser::on_delimiter_end(std::string_view rest) {
    // A delimiter from on_data has already been judged by delimiter_kind, but on_preamble takes
    // its own unjudged. With the boundary "abc", a body that opens with "--abcd" is therefore
    // refused below, while the same line inside a part is data.
    if (rest.size() < 2)
        return false;
    if (rest.substr(0, 2) == "--") {
        state_ = State::epilogue;
        // rest points into buffer_ and must not be used after this. Returning false ends run, and
        // feed ignores whatever comes later.
        buffer_.clear();
        start_ = 0;
        return false;
    }
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t'))
        ++i;
    // The padding is held to its bound whether or not the line break has arrived with it, so
    // that a body gets the same answer however its bytes are cut.
    if (i > kMaxPadding)
        return upload_error(UploadFailure::malformed,
                            "malformed multipart body: a delimiter line is too long");
    if (i + 2 > rest.size())
        return false;
    if (rest.substr(i, 2) != "\r\n")
        return upload_error(
            UploadFailure::malformed,
            "malformed multipart body: a delimiter is not followed by a line break");
    start_ += i + 2;
    state_ = State::headers;
    return true;
}

MultipartParser::Step MultipartParser::on_headers(std::string_view rest, PartHandler& handler) {
    // A line break at once means there are no header lines. Without this case the search for a
    // blank line would run on into the part's contents and take them for headers.
    std::size_t end = rest.substr(0, 2) == "\r\n" ? 0 : rest.find("\r\n\r\n");
    if (end == std::string_view::npos || end > kMaxPartHead) {
        if (end != std::string_view::npos || rest.size() > kMaxPartHead)
            return upload_error(
                UploadFailure::malformed,
                "malformed multipart body: a part's headers are longer than 16 KiB");
        return false;
    }
    PartHeaders h;
    if (auto r = read_headers(rest.substr(0, end), h); !r)
        return std::unexpected(r.error());
    start_ += end == 0 ? 2 : end + 4;
    state_ = State::data;
    if (auto r = handler.begin_part(h); !r)
        return std::unexpected(r.error());
    return true;
}

MultipartParser::Step MultipartParser::on_data(std::string_view rest, PartHandler& handler) {
    auto at = find(rest, delimiter_);
    // "\r\n--BOUNDARY" followed by something other than "--" or a line break is data that merely
    // begins like a delimiter.
    while (at != std::string_view::npos) {
        Delimiter kind = delimiter_kind(rest.substr(at + delimiter_.size()));
        if (kind == Delimiter::yes)
            break;
        if (kind == Delimiter::undecided)
            return hand_on(rest.substr(0, at), handler);  // and wait for the bytes that decide
        // next counts from at + 1, hence the sum below. With the boundary "abc",
        // "x\r\n--abcd\r\n--abc--" has its first candidate at 1, which the "d" rules out; next is
        // 7, so at becomes 9, the real delimiter.
        auto next = find(rest.substr(at + 1), delimiter_);
        at = next == std::string_view::npos ? next : at + 1 + next;
    }
    if (at == std::string_view::npos) {
        // Hand on all but what could be the start of a delimiter: only a suffix that begins with
        // "\r" can start one.
        std::size_t keep = std::min(rest.size(), delimiter_.size() - 1);
        // With a 7-byte delimiter and "hello\r\n" in rest, the last 6 bytes are searched, the "\r"
        // is found at 5, and "hello" is handed on while 2 bytes stay. A tail without "\r" is
        // handed on whole.
        std::size_t cr = rest.find('\r', rest.size() - keep);
        keep = cr == std::string_view::npos ? 0 : rest.size() - cr;
        return hand_on(rest.substr(0, rest.size() - keep), handler);
    }
    // hand_on returns false on success too, but the delimiter is already here, so only its failure
    // counts. It leaves start_ at the delimiter, which is stepped over next; the "--" or line
    // break after it is left to on_delimiter_end.
    if (auto handed = hand_on(rest.substr(0, at), handler); !handed)
        return handed;
    start_ += delimiter_.size();
    state_ = State::delimiter_end;
    if (auto r = handler.end_part(); !r)
        return std::unexpected(r.error());
    return true;
}

// Hands on the bytes of a part that precede a possible delimiter; more bytes are needed.
MultipartParser::Step MultipartParser::hand_on(std::string_view data, PartHandler& handler) {
    // The buffer itself is not touched, so data stays valid during the call; a handler that needs
    // the bytes later has to copy them.
    start_ += data.size();
    if (!data.empty())
        if (auto r = handler.part_data(data); !r)
            return std::unexpected(r.error());
    return false;
}

// The epilogue is entered only by "--" after a delimiter, so a body that stops inside a part, or
// after a delimiter and a single "-", fails here.
base::Result<void> MultipartParser::finish() const {
    if (state_ != State::epilogue)
        return upload_error(UploadFailure::malformed,
                            "malformed multipart body: it ends before the closing delimiter "
                            "\"--BOUNDARY--\"");
    return {};
}

}  // namespace upload
}  // namespace qserver
