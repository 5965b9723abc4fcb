/*
 * Runs an HTTP server on the loopback interface for tests and records the requests it handles,
 * with the digest, size and, up to a limit, the content of each uploaded part. The constructor
 * starts a thread that owns the main context, the loop and the server. There on_request_started
 * hangs a Request on the message, got-headers gives it a MultipartDigester when the body is a
 * multipart form, got-chunk feeds that, and handle moves the parts into uploads_. That list is
 * shared with the test's thread and guarded by mutex_.
 */
#include "digesting_upload_server.h"

#include <condition_variable>
#include <memory>

namespace droptest {

MultipartDigester::MultipartDigester(std::string boundary)
    : delimiter_("\r\n--" + boundary), pending_("\r\n") {}  // the first delimiter has no CRLF

// Takes the first n bytes off pending_, so n must not exceed its size and a part must be open.
void MultipartDigester::emit(size_t n) {
    DigestedPart& part = parts.back();
    digest_->update(pending_.data(), n);
    // A piece that would pass the limit is left out whole, and since size still grows, so is every
    // later one. body is thus the full content or the front of it, never one with a gap.
    if (part.size + n <= DigestedPart::kKeptPartBytes)
        part.body.append(pending_, 0, n);
    part.size += n;
    pending_.erase(0, n);
}

void MultipartDigester::close_part() {
    parts.back().sha256 = digest_->hex();
    digest_.reset();
}

void MultipartDigester::feed(const char* data, size_t size) {
    pending_.append(data, size);
    for (;;) {
        switch (state_) {
            case State::Preamble:
            case State::Body: {
                size_t at = pending_.find(delimiter_);
                if (at == std::string::npos) {
                    // Keep what could be the start of a delimiter; the rest is settled.
                    size_t settled = pending_.size() >= delimiter_.size()
                                         ? pending_.size() - delimiter_.size() + 1
                                         : 0;
                    // With the boundary X the delimiter has 5 bytes: of 12 pending ones 8 are
                    // settled and 4 stay. Fewer than 5 settle nothing, and the size test above
                    // keeps the unsigned subtraction from wrapping.
                    if (state_ == State::Body)
                        emit(settled);
                    else
                        pending_.erase(0, settled);
                    return;
                }
                if (state_ == State::Body) {
                    emit(at);
                    close_part();
                } else {
                    pending_.erase(0, at);
                }
                pending_.erase(0, delimiter_.size());
                state_ = State::AfterDelimiter;
                break;
            }
            case State::AfterDelimiter:
                if (pending_.size() < 2)
                    return;
                if (pending_.compare(0, 2, "--") == 0) {
                    state_ = State::End;
                    return;
                }
                pending_.erase(0, 2);  // CRLF
                state_ = State::Headers;
                break;
            case State::Headers: {
                size_t end = pending_.find("\r\n\r\n");
                if (end == std::string::npos)
                    return;
                std::string headers = pending_.substr(0, end);
                pending_.erase(0, end + 4);
                DigestedPart part;
                // The leading "; " keeps name from matching inside filename. The offset skips ";
                // ", the key and the opening =": for name that is 4 + 4 = 8 characters. A missing
                // key gives an empty string.
                auto quoted = [&](const std::string& key) -> std::string {
                    size_t at = headers.find("; " + key + "=\"");
                    if (at == std::string::npos)
                        return "";
                    at += key.size() + 4;
                    return headers.substr(at, headers.find('"', at) - at);
                };
                part.name = quoted("name");
                part.filename = quoted("filename");
                parts.push_back(std::move(part));
                digest_.emplace();
                state_ = State::Body;
                break;
            }
            case State::End:
                pending_.clear();
                return;
        }
    }
}

struct DigestingUploadServer::Request {
    DigestingUploadServer* server;
    std::unique_ptr<MultipartDigester> digester;
};

DigestingUploadServer::DigestingUploadServer(std::string allowed_origin)
    : allowed_origin_(std::move(allowed_origin)) {
    std::mutex started_mutex;
    std::condition_variable started;
    bool ready = false;
    thread_ = std::thread([&] {
        context_ = g_main_context_new();
        // Makes this context the thread's default, so the server's sources attach to it and its
        // callbacks run in this thread.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        auto server = base::GObjectPtr<SoupServer>::adopt(soup_server_new(nullptr, nullptr));
        g_signal_connect(server.get(), "request-started", G_CALLBACK(on_request_started), this);
        soup_server_add_handler(server.get(), nullptr, handle, this, nullptr);
        // Port 0 lets the system choose a free one, which is then read back from the server's own
        // address. The loop runs only with a port; if listening fails, the thread goes straight on
        // to the teardown.
        if (soup_server_listen_local(server.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr)) {
            GSList* uris = soup_server_get_uris(server.get());
            if (uris)
                port_ = static_cast<unsigned>(g_uri_get_port(static_cast<GUri*>(uris->data)));
            g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        }
        {
            std::lock_guard lock(started_mutex);
            ready = true;
        }
        started.notify_one();
        if (port_)
            g_main_loop_run(loop_);
        // The server goes first, while its context is still alive and the thread's default.
        soup_server_disconnect(server.get());
        server.reset();
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    });
    // Waiting here means url() has its port, and the destructor its loop and context, as soon as
    // the object exists.
    std::unique_lock lock(started_mutex);
    started.wait(lock, [&] { return ready; });
}

DigestingUploadServer::~DigestingUploadServer() {
    if (port_) {
        // The quit runs as a source in the loop's own thread. Called directly from here it could
        // come before g_main_loop_run, which would then set the loop running again, and the join
        // would wait forever.
        g_main_context_invoke(
            context_,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
    }
    thread_.join();
}

std::string DigestingUploadServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<DigestingUploadServer::Upload> DigestingUploadServer::uploads() const {
    std::lock_guard lock(mutex_);
    return uploads_;
}

// Every POST body is read as it arrives, never kept whole.
void DigestingUploadServer::on_request_started(SoupServer*, SoupServerMessage* msg, gpointer p) {
    auto* request = new Request{static_cast<DigestingUploadServer*>(p), nullptr};
    // The message owns the Request, so the pointer given to the signal handlers below lives as
    // long as the message does.
    g_object_set_data_full(G_OBJECT(msg), "digesting-request", request,
                           [](gpointer r) { delete static_cast<Request*>(r); });
    g_signal_connect(
        msg, "got-headers", G_CALLBACK(+[](SoupServerMessage* m, gpointer r) {
            auto* req = static_cast<Request*>(r);
            // Must happen before the body arrives, or libsoup gathers it all in memory.
            soup_message_body_set_accumulate(soup_server_message_get_request_body(m), FALSE);
            GHashTable* params = nullptr;
            const char* type = soup_message_headers_get_content_type(
                soup_server_message_get_request_headers(m), &params);
            if (type && g_str_equal(type, "multipart/form-data") && params) {
                if (auto* b = static_cast<const char*>(g_hash_table_lookup(params, "boundary")))
                    req->digester = std::make_unique<MultipartDigester>(b);
            }
            // The table is the caller's to free, for other content types too; the digester has its
            // own copy of the boundary by now.
            if (params)
                g_hash_table_destroy(params);
        }),
        request);
    g_signal_connect(msg, "got-chunk",
                     G_CALLBACK(+[](SoupServerMessage*, GBytes* chunk, gpointer r) {
                         auto* req = static_cast<Request*>(r);
                         gsize size = 0;
                         auto* data = static_cast<const char*>(g_bytes_get_data(chunk, &size));
                         if (req->digester && data)
                             req->digester->feed(data, size);
                     }),
                     request);
}

void DigestingUploadServer::handle(SoupServer*, SoupServerMessage* msg, const char* path,
                                   GHashTable*, gpointer p) {
    auto* self = static_cast<DigestingUploadServer*>(p);
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin",
                                 self->allowed_origin_.c_str());
    std::string method = soup_server_message_get_method(msg);
    Upload upload{method, path ? path : "", false, {}};
    if (auto* request =
            static_cast<Request*>(g_object_get_data(G_OBJECT(msg), "digesting-request"));
        method == "POST" && request && request->digester) {
        upload.complete = request->digester->complete();
        upload.parts = std::move(request->digester->parts);
    }
    {
        // Recorded before the handler returns and the reply goes out, so a client that has its
        // answer finds its request in uploads(). Other methods are recorded too, without parts.
        std::lock_guard lock(self->mutex_);
        self->uploads_.push_back(std::move(upload));
    }
    if (method != "POST") {
        // Like a server that takes only uploads here: no preflight is answered.
        soup_server_message_set_status(msg, 405, nullptr);
        return;
    }
    soup_server_message_set_status(msg, 200, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "stored", 6);
}

}  // namespace droptest
