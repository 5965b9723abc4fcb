// Who hears of every answered request besides the access log: the audit log and the metrics. Told
// on the main loop's thread, after the answer's last byte went out (or the connection ended while
// it was written), never for a request that got no answer.
#pragma once

#include <cstdint>
#include <string_view>

namespace qserver {
inline namespace http {

struct AnsweredRequest {
    std::string_view method = {};  // empty when the head could not be read
    std::string_view path = {};    // percent-decoded, routed (a token taken out); empty as above
    std::string_view target = {};  // as the access log writes it (a token hidden)
    std::string_view client = {};  // as the access log names it
    std::string_view token_name = {};  // the token's name, when the gate found one with a name
    std::string_view subject = {};  // what the request acted on, as its answer says (may be empty)
    std::string_view failed_part =
        {};  // the part whose failure the answer reports ("index"), if any
    int status = 0;
    std::uint64_t bytes_received = 0;  // of the request's body
    std::uint64_t bytes_sent = 0;      // of the answer, head and body
    double seconds = 0;                // from the first byte of the head to the last of the answer
};

class RequestObserver {
  public:
    virtual ~RequestObserver() = default;
    virtual void answered(const AnsweredRequest& request) = 0;
};

}  // namespace http
}  // namespace qserver
