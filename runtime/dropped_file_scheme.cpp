/*
 * Serves dropped files to the page over a private URI scheme. on_request gathers the token,
 * method, origin and view of a request and lets the shared grants decide; a granted file is then
 * opened and streamed, anything else goes to refuse. The grants must be filled through the same
 * DroppedFileSource that was registered, since the handler looks tokens up there.
 */
#include "dropped_file_scheme.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gobject_ptr.h"
#include "scheme_response.h"

namespace runtime {
namespace {

void refuse(WebKitURISchemeRequest* request, int status, const std::string& origin) {
    // The page may read why its request failed; other origins may not.
    finish_scheme_request(
        request, status, "not available",
        {{"Content-Type", "text/plain"}, {"Access-Control-Allow-Origin", origin}});
}

// Opens the resolved path once more without following a link in its last component and
// without waiting on a pipe, and accepts only a regular file.
int open_regular_file(const std::string& path, gint64* size) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st {};
    // Checks the open descriptor, not the path, so type and size belong to the very file that will
    // be read even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    *size = st.st_size;
    return fd;
}

void on_request(WebKitURISchemeRequest* request, gpointer user_data) {
    // user_data is the heap-allocated shared_ptr made at registration, hence the two dereferences.
    auto& source = **static_cast<std::shared_ptr<DroppedFileSource>*>(user_data);
    const std::string& origin = source.grants.page_origin();
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* request_origin =
        headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    std::string token = token_from_uri(uri ? uri : "", kDroppedFileScheme);

    // The request holds views into token and the strings above, which outlive this call. While
    // source.view is null the last field is false, so a GET with a live token gets 403.
    DropAnswer answer = source.grants.answer(
        DropRequest{token, method ? method : "GET", request_origin ? request_origin : "",
                    source.view && webkit_uri_scheme_request_get_web_view(request) == source.view});
    if (answer.status != 200)
        return refuse(request, answer.status, origin);

    gint64 size = 0;
    // The token is already spent here, so a failed open cannot be retried under the same address.
    int fd = open_regular_file(answer.file->path, &size);
    if (fd < 0)
        return refuse(request, 404, origin);  // vanished or replaced since the drop
    // TRUE makes the stream own fd and close it; it must not be closed here as well.
    auto stream = GObjectPtr<GInputStream>::adopt(g_unix_input_stream_new(fd, TRUE));
    const std::string& type = answer.file->type;
    finish_scheme_request_stream(
        request, 200, stream.get(), size,
        {{"Access-Control-Allow-Origin", origin},
         {"Content-Type", type.empty() ? "application/octet-stream" : type},
         {"Cache-Control", "no-store"}});
}

}  // namespace

std::string dropped_file_address(const std::string& token) {
    return std::string(kDroppedFileScheme) + "://localhost/" + token;
}

void register_dropped_file_scheme(WebKitWebContext* web_context,
                                  std::shared_ptr<DroppedFileSource> source) {
    // The context holds its own shared_ptr copy, which keeps the source alive for requests until
    // the destroy callback deletes it.
    webkit_web_context_register_uri_scheme(
        web_context, kDroppedFileScheme, on_request,
        new std::shared_ptr<DroppedFileSource>(std::move(source)),
        [](gpointer p) { delete static_cast<std::shared_ptr<DroppedFileSource>*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kDroppedFileScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kDroppedFileScheme);
}

}  // namespace runtime
