// Answers a request of a private URI scheme with a status, headers and a body.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <utility>
#include <vector>

namespace runtime::assets {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// `headers` are sent in the order given; "Content-Type" is among them, since the header set
// given to the engine replaces the response's own.
void finish_scheme_request(WebKitURISchemeRequest* request, int status, std::string body,
                           const HeaderList& headers);

// The same with a body read from `body` (of `size` bytes, -1 when unknown) as the engine asks.
void finish_scheme_request_stream(WebKitURISchemeRequest* request, int status, GInputStream* body,
                                  gint64 size, const HeaderList& headers);

}  // namespace runtime::assets
