// The one-time addresses under which the files of the latest desktop drop are served to the
// page, and the decision whether a request for one is answered. Pure: no GTK, no engine.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dropped_files.h"

namespace runtime {

// 128 random bits from the kernel's secure source as 32 lowercase hex digits; nullopt when the
// source fails (no address is issued then).
std::optional<std::string> random_token();

// The token of an address "<scheme>://localhost/<32 lowercase hex digits>"; "" for anything else.
std::string token_from_uri(std::string_view uri, std::string_view scheme);

// What the shell knows about one request for an address.
struct DropRequest {
    std::string_view token;       // from token_from_uri
    std::string_view method;      // "GET", ...
    std::string_view origin;      // the request's Origin header, "" when absent
    bool from_drop_view = false;  // made by the web view that the files were dropped on
};

struct DropAnswer {
    int status = 404;                 // 200, 403, 404 or 405
    std::optional<DroppedFile> file;  // set with 200
};

class DropGrants {
  public:
    explicit DropGrants(std::string page_origin) : page_origin_(std::move(page_origin)) {}

    // Issues one new token per file, in order ("" where none could be made). Tokens of earlier
    // drops stop working: only the files of the latest drop are ever reachable.
    std::vector<std::string> issue(std::vector<DroppedFile> files);

    // Decides a request. A token is good for one request: any request that names a live token
    // uses it up, whether or not it is answered with the file.
    DropAnswer answer(const DropRequest& request);

    void clear() { grants_.clear(); }
    size_t live() const { return grants_.size(); }
    const std::string& page_origin() const { return page_origin_; }

  private:
    std::string page_origin_;
    std::map<std::string, DroppedFile, std::less<>> grants_;
};

}  // namespace runtime
