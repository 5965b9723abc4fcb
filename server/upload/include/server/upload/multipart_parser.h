// A streaming reader of multipart/form-data bodies (RFC 7578 over RFC 2046). Bytes are fed as they
// arrive; part contents are handed on as they are found, so no part is held in memory. A
// delimiter counts only at the start of a line ("\r\n--BOUNDARY") and only when "--" or a line
// break follows it: "--BOUNDARY" anywhere else in a part's bytes is data.
#pragma once

#include "server/upload/upload_error.h"

#include <optional>
#include <string>
#include <string_view>

namespace qserver {
inline namespace upload {

struct PartHeaders {
    std::string name;
    std::optional<std::string> filename;  // set when the disposition names a file
    std::string content_type;
};

class PartHandler {
  public:
    virtual ~PartHandler() = default;
    virtual base::Result<void> begin_part(const PartHeaders& headers) = 0;
    virtual base::Result<void> part_data(std::string_view bytes) = 0;
    virtual base::Result<void> end_part() = 0;
};

class MultipartParser {
  public:
    explicit MultipartParser(std::string boundary);

    base::Result<void> feed(std::string_view bytes, PartHandler& handler);
    // The body has ended: an error unless the closing delimiter was seen.
    base::Result<void> finish() const;
    bool complete() const { return state_ == State::epilogue; }

  private:
    enum class State { preamble, delimiter_end, headers, data, epilogue };
    using Step = base::Result<bool>;  // whether it moved on (else more bytes are needed)
    base::Result<void> run(PartHandler& handler);
    // One function per state; each reads from the front of `rest`, the bytes not yet handled.
    Step on_preamble(std::string_view rest);
    Step on_delimiter_end(std::string_view rest);
    Step on_headers(std::string_view rest, PartHandler& handler);
    Step on_data(std::string_view rest, PartHandler& handler);
    Step hand_on(std::string_view data, PartHandler& handler);
    base::Result<void> read_headers(std::string_view block, PartHeaders& out) const;

    std::string delimiter_;  // "\r\n--" + boundary
    std::string buffer_;     // bytes not yet handled
    std::size_t start_ = 0;  // where the unhandled bytes begin in buffer_
    std::size_t preamble_bytes_ = 0;
    State state_ = State::preamble;
    bool at_body_start_ = true;
};

// The Content-Disposition of a form part: `form-data; name="..."; filename="..."`. Parameter
// values are tokens or quoted strings, read as the HTML form encoding writes them: a backslash is
// an ordinary character and a quote in a name arrives as "%22".
base::Result<PartHeaders> parse_form_disposition(std::string_view value);

// The boundary of a multipart/form-data content type; nullopt when it is another type or has none.
std::optional<std::string> form_boundary(std::string_view content_type);

}  // namespace upload
}  // namespace qserver
