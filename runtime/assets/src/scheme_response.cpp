/*
 * Turns a status, a body and a header list into the WebKit response that ends a scheme request.
 * The string form wraps its body in a memory stream without copying the heap string's bytes, then
 * continues in the stream form, which builds the headers and finishes the request.
 */
#include "runtime/assets/scheme_response.h"

#include <libsoup/soup.h>

#include "base/gobject_ptr.h"

namespace runtime::assets {

void finish_scheme_request(WebKitURISchemeRequest* request, int status, std::string body,
                           const HeaderList& headers) {
    // Read before the move below, which leaves the body's size unspecified.
    const gint64 size = static_cast<gint64>(body.size());
    // The bytes object points into this string, so the string must keep its heap address until the
    // free function deletes it.
    auto* heap = new std::string(std::move(body));
    base::GBytesPtr bytes(g_bytes_new_with_free_func(
        heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap));
    auto stream =
        base::GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    finish_scheme_request_stream(request, status, stream.get(), size, headers);
}

void finish_scheme_request_stream(WebKitURISchemeRequest* request, int status, GInputStream* body,
                                  gint64 size, const HeaderList& headers) {
    auto response = base::GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(body, size));

    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string content_type;
    for (const auto& [name, value] : headers) {
        soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
        // Header names compare without regard to case, and among several Content-Type entries the
        // last non-empty check below sees only the final one.
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            content_type = value;
    }
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    if (!content_type.empty())
        webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace runtime::assets
