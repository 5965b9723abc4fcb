/*
 * Runs a loopback HTTP server that records each request and answers it from replies scripted by
 * path. libsoup calls handle from the GLib main loop, so requests are served only while that loop
 * turns, as it does in wait_for_requests. handle stores the request first and then answers it,
 * parks it in held_ or drops its connection. Parked messages stay unanswered until release_held or
 * the destructor replies to them.
 */
#include <cstdlib>

#include "harness.h"

namespace pagetest {

using base::GCharPtr;
using base::GErrorPtr;
using base::GObjectPtr;

std::string RecordedRequest::header(std::string_view name) const {
    // Header names compare without regard to case and the first match wins. A missing header and
    // an empty one both give "".
    for (const auto& [n, v] : headers)
        if (g_ascii_strcasecmp(n.c_str(), std::string(name).c_str()) == 0)
            return v;
    return "";
}

RecordingServer::RecordingServer(std::string allowed_origin, unsigned port)
    : allowed_origin_(std::move(allowed_origin)) {
    server_ = base::GObjectPtr<SoupServer>::adopt(soup_server_new(nullptr, nullptr));
    // The null path makes this handler take every path. It holds a bare this, so the object must
    // stay at its address until the destructor disconnects the server.
    soup_server_add_handler(server_.get(), nullptr, &RecordingServer::handle, this, nullptr);
    base::GErrorPtr error;
    if (!soup_server_listen_local(server_.get(), port, SOUP_SERVER_LISTEN_IPV4_ONLY,
                                  base::out(error))) {
        if (port != 0)
            return;  // the caller checks listening()
        g_printerr("recording server: %s\n", error ? error->message : "cannot listen");
        std::abort();
    }
    // With port 0 the system picks a free port, so the real number is read back from the listening
    // address. The list and its URIs belong to the caller, hence the full free.
    GSList* uris = soup_server_get_uris(server_.get());
    if (uris)
        port_ = static_cast<unsigned>(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

RecordingServer::~RecordingServer() {
    // Held messages get their answer while the server is still connected.
    release_held(Reply::text(503, "test over"));
    soup_server_disconnect(server_.get());
}

std::string RecordingServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void RecordingServer::script(const std::string& path, Reply reply) {
    scripts_[path] = {std::move(reply)};
}

void RecordingServer::script(const std::string& path, std::vector<Reply> replies) {
    scripts_[path] = std::move(replies);
}

// Messages in held_ are left alone: they still wait for release_held.
void RecordingServer::clear() {
    scripts_.clear();
    requests_.clear();
}

// The path is compared without its query, and an empty method matches any. The result holds
// copies, so it outlasts a later clear().
std::vector<RecordedRequest> RecordingServer::requests_to(std::string_view path,
                                                          std::string_view method) const {
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_)
        if (r.path == path && (method.empty() || r.method == method))
            out.push_back(r);
    return out;
}

// Counts everything recorded since the start or the last clear(), not just what arrives during the
// wait.
bool RecordingServer::wait_for_requests(size_t count, int timeout_ms) {
    return spin_until([&] { return requests_.size() >= count; }, timeout_ms);
}

void RecordingServer::release_held(const Reply& reply) {
    // The list is taken out of held_ before any message is resumed, so a message held from then on
    // is not caught up in this loop.
    auto held = std::move(held_);
    held_.clear();
    for (auto& msg : held) {
        // The response must be complete before unpausing, which lets libsoup send it.
        respond(msg.get(), reply);
        soup_server_message_unpause(msg.get());
    }
}

void RecordingServer::respond(SoupServerMessage* msg, const Reply& reply) {
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    if (reply.cors)
        soup_message_headers_replace(headers, "Access-Control-Allow-Origin",
                                     allowed_origin_.c_str());
    // Keep every answer out of the engine's HTTP cache so that each case reaches the server.
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    soup_server_message_set_status(msg, static_cast<guint>(reply.status), nullptr);
    // The body is copied because the reply may be a local of handle, gone before libsoup writes
    // the bytes out.
    soup_server_message_set_response(msg, reply.content_type.c_str(), SOUP_MEMORY_COPY,
                                     reply.body.data(), reply.body.size());
}

void RecordingServer::handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*,
                             gpointer p) {
    auto* self = static_cast<RecordingServer*>(p);
    RecordedRequest r;
    r.method = soup_server_message_get_method(msg);
    r.path = path ? path : "";
    GUri* uri = soup_server_message_get_uri(msg);
    // A bare "?" gives an empty query rather than null, so has_query tells "/a?" from "/a".
    if (const char* q = g_uri_get_query(uri)) {
        r.query = q;
        r.has_query = true;
    }
    SoupMessageHeaders* req_headers = soup_server_message_get_request_headers(msg);
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, req_headers);
    const char *name, *value;
    while (soup_message_headers_iter_next(&it, &name, &value))
        r.headers.emplace_back(name, value);

    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    base::GBytesPtr bytes(soup_message_body_flatten(body));
    gsize size = 0;
    auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    // An empty body can come back as a null pointer, which assign must not be given.
    r.body.assign(data ? data : "", size);

    // Null for a request that is not multipart, which then keeps its raw body and has no parts.
    if (SoupMultipart* mp = soup_multipart_new_from_message(req_headers, bytes.get())) {
        for (int i = 0; i < soup_multipart_get_length(mp); ++i) {
            SoupMessageHeaders* part_headers = nullptr;
            GBytes* part_body = nullptr;
            // The part's headers and body still belong to mp, so all that is needed is copied
            // before mp is freed.
            if (!soup_multipart_get_part(mp, i, &part_headers, &part_body))
                continue;
            RecordedPart part;
            char* disposition = nullptr;
            GHashTable* raw_params = nullptr;
            if (soup_message_headers_get_content_disposition(part_headers, &disposition,
                                                             &raw_params)) {
                base::GCharPtr owned_disposition(disposition);
                std::unique_ptr<GHashTable, decltype(&g_hash_table_destroy)> params(
                    raw_params, &g_hash_table_destroy);
                if (auto* n = static_cast<const char*>(g_hash_table_lookup(params.get(), "name")))
                    part.name = n;
                if (auto* f =
                        static_cast<const char*>(g_hash_table_lookup(params.get(), "filename"))) {
                    // has_filename separates a file sent with an empty name from a plain text
                    // field.
                    part.filename = f;
                    part.has_filename = true;
                }
            }
            if (const char* ct = soup_message_headers_get_one(part_headers, "Content-Type"))
                part.content_type = ct;
            gsize psize = 0;
            auto* pdata = static_cast<const char*>(g_bytes_get_data(part_body, &psize));
            part.body.assign(pdata ? pdata : "", psize);
            r.parts.push_back(std::move(part));
        }
        soup_multipart_free(mp);
    }
    // Recorded before the reply is chosen, so held and broken requests count too.
    self->requests_.push_back(std::move(r));

    Reply reply;
    if (auto s = self->scripts_.find(path ? path : "");
        s != self->scripts_.end() && !s->second.empty()) {
        reply = s->second.front();
        // Replies are used up in order, but the last one stays: with 500 then 200 scripted, the
        // first call gets 500 and all later ones 200.
        if (s->second.size() > 1)
            s->second.erase(s->second.begin());
    }
    switch (reply.mode) {
        case Reply::Mode::Hold:
            // Pausing keeps libsoup from sending a response when this handler returns; the added
            // reference keeps the message alive until release_held.
            soup_server_message_pause(msg);
            self->held_.push_back(base::GObjectPtr<SoupServerMessage>::ref(msg));
            return;
        case Reply::Mode::Break: {
            // Stealing takes the connection away from libsoup, so closing it ends the exchange
            // with no response at all.
            auto stream =
                base::GObjectPtr<GIOStream>::adopt(soup_server_message_steal_connection(msg));
            if (stream)
                g_io_stream_close(stream.get(), nullptr, nullptr);
            return;
        }
        case Reply::Mode::Answer:
            self->respond(msg, reply);
            return;
    }
}

}  // namespace pagetest
