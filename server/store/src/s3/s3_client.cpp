/*
 * Builds, signs and sends requests to the object store with libcurl. prepare() turns a Request
 * into an Exchange with its own easy handle; send() runs one at a time, send_all() several on a
 * multi handle. Transport errors and 5xx answers are tried again where the request allows it, each
 * time with a new Exchange and so a fresh signature, while other statuses go back to the caller as
 * answers. The handles use one pool of connections and names in Client::Shared. presigned_get()
 * only computes a URL and sends nothing.
 */
#include "server/store/s3/s3_client.h"

#include "client_exchange.h"

#include "base/owner.h"
#include "base/sha256.h"

#include <curl/curl.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

namespace qserver::s3 {

namespace {

using CurlMulti = base::Owner<CURLM, curl_multi_cleanup>;
using CurlShare = base::Owner<CURLSH, curl_share_cleanup>;

// Attempts in all, the first included.
constexpr int kAttempts = 4;

struct CurlInit {
    CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensure_curl() {
    // A local static is initialised once even when several threads get here together, so the
    // global setup runs a single time.
    static CurlInit once;
}

}  // namespace

// Matches only lower-case names, since the header callbacks store them that way. Of a repeated
// field the first is returned.
std::optional<std::string> Response::header(std::string_view lower_name) const {
    for (const auto& [n, v] : headers)
        if (n == lower_name)
            return v;
    return std::nullopt;
}

// Empty when the body is not well-formed XML or has no Code element.
std::string Response::error_code() const {
    auto codes = xml_texts(body, "Code");
    return codes && !codes->empty() ? codes->front() : "";
}

// Connections and names shared by every request of one client.
struct Client::Shared {
    CurlShare share;
    // One mutex for each kind of shared data, so that a name lookup need not wait for the
    // connection pool.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    Shared() : share(curl_share_init()) {
        curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        // curl keeps this address for the lock callbacks, so a Shared must not move; the client
        // holds it by unique_ptr.
        curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
        // The plus turns the lambda into a plain function pointer, which a variadic call such as
        // this one needs.
        curl_share_setopt(
            share.get(), CURLSHOPT_LOCKFUNC,
            +[](CURL*, curl_lock_data d, curl_lock_access, void* self) {
                static_cast<Shared*>(self)->locks[d].lock();
            });
        curl_share_setopt(
            share.get(), CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* self) {
                static_cast<Shared*>(self)->locks[d].unlock();
            });
    }
};

Client::Client(Location location, Credentials credentials)
    : location_(std::move(location)), credentials_(std::move(credentials)) {
    // Before the Shared, whose constructor already calls into curl.
    ensure_curl();
    shared_ = std::make_unique<Shared>();
}

Client::~Client() = default;

std::string Client::host() const {
    std::string_view e = location_.endpoint;
    const bool https = e.starts_with("https://");
    e.remove_prefix(e.find("://") == std::string_view::npos ? 0 : e.find("://") + 3);
    std::string h(e);
    // The port is left out of Host where it is the scheme's own, as curl leaves it out.
    if (https && h.ends_with(":443"))
        h.resize(h.size() - 4);
    else if (!https && h.ends_with(":80"))
        h.resize(h.size() - 3);
    return location_.virtual_host ? location_.bucket + "." + h : h;
}

// For bucket "b" and key "x/y" this is "/x/y" with a virtual host, else "/b/x/y". An empty key
// means the bucket itself: "/" or "/b".
std::string Client::path_of(const std::string& key) const {
    if (location_.virtual_host)
        return "/" + key;
    return "/" + location_.bucket + (key.empty() ? "" : "/" + key);
}

// The payload hash goes in twice: as a part of the request to sign and as a field that is sent and
// signed too.
RequestToSign Client::to_sign(const Request& r, const std::string& payload_sha256) const {
    RequestToSign s{r.method, host(), path_of(r.key), r.query, r.headers, payload_sha256};
    s.headers.emplace_back("x-amz-content-sha256", payload_sha256);
    return s;
}

// The result refers to r's body and sink without copying them, so r must outlive the transfer.
// curl is given bare pointers into the Exchange; it lives on the heap, so moving the unique_ptr
// does not disturb them.
std::unique_ptr<Client::Exchange> Client::prepare(const Request& r) const {
    auto x = std::make_unique<Exchange>();
    base::Sha256 sum;
    sum.update(r.body.data(), r.body.size());
    RequestToSign s = to_sign(r, sum.hex());
    Fields fields = s.headers;
    for (auto& f : sign(s, credentials_, Scope{location_.region, "s3"}, std::time(nullptr)))
        fields.push_back(std::move(f));
    // Added after sign(), so it is not among the signed fields.
    fields.emplace_back("Expect", "");  // no 100-continue round trip
    std::string scheme_host = location_.endpoint;
    if (location_.virtual_host) {
        auto at = scheme_host.find("://");
        scheme_host.insert(at == std::string::npos ? 0 : at + 3, location_.bucket + ".");
    }
    // Encoded from the same s that was signed, so the path and query sent are those the signature
    // covers.
    x->url = scheme_host + encoded_target(s);
    curl_slist* list = nullptr;
    // curl reads "Name;" as a field with an empty value; "Name:" would remove the field instead.
    for (const auto& [n, v] : fields)
        list = curl_slist_append(list, (n + (v.empty() ? ";" : ": " + v)).c_str());
    x->fields.reset(list);
    x->body = r.body;
    x->sink = &r.sink;
    CURL* e = x->easy.get();
    curl_easy_setopt(e, CURLOPT_URL, x->url.c_str());
    // curl does not copy the list, so the Exchange owns it for as long as the handle is in use.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, x->fields.get());
    curl_easy_setopt(e, CURLOPT_SHARE, shared_->share.get());
    // Keeps curl from using signals for timeouts, which does not go with several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 10L);
    // A transfer that moves nothing for a minute has stalled.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x->error);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, x.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, x.get());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    if (r.method == "HEAD") {
        // A HEAD answer may announce a length but has no body; without this curl would wait for
        // one.
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.method == "PUT" || r.method == "POST") {
        // An upload is a PUT to curl, so the method is named again below for POST. The size given
        // here is sent as Content-Length.
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::read);
        curl_easy_setopt(e, CURLOPT_READDATA, x.get());
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    } else if (r.method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    return x;
}

namespace {

// Whether an attempt's outcome calls for another one.
bool worth_repeating(CURLcode code, long status) {
    // A 404 is an answer and returns false; a 503 or a broken connection returns true.
    return code != CURLE_OK || status >= 500;
}

base::Error unreachable(const std::string& method, const std::string& key, CURLcode code,
                        const char* detail, const Response& response) {
    std::string what = method + " " + (key.empty() ? "(bucket)" : key);
    if (code != CURLE_OK)
        return base::Error{
            "the object store cannot be reached (" + what + "): " +
                (detail && *detail ? std::string(detail) : std::string(curl_easy_strerror(code))),
            kUnreachable};
    std::string code_text = response.error_code();
    return base::Error{"the object store failed (" + what + "): HTTP " +
                           std::to_string(response.status) +
                           (code_text.empty() ? "" : " " + code_text),
                       kUnreachable};
}

}  // namespace

// Blocks through all attempts and their pauses. A 4xx comes back as a Response, not as an error,
// so the caller must look at the status.
base::Result<Response> Client::send(const Request& r) {
    auto pause = first_backoff_;
    for (int attempt = 1;; ++attempt) {
        auto x = prepare(r);
        CURLcode code = curl_easy_perform(x->easy.get());
        curl_easy_getinfo(x->easy.get(), CURLINFO_RESPONSE_CODE, &x->response.status);
        if (!worth_repeating(code, x->response.status))
            return std::move(x->response);
        // Once bytes have reached the sink, another attempt would hand it the same bytes again.
        // That also covers a sink that stopped the transfer by returning false, which curl reports
        // as an error.
        if (!r.idempotent || x->delivered || attempt >= kAttempts)
            return std::unexpected(unreachable(r.method, r.key, code, x->error, x->response));
        std::this_thread::sleep_for(pause);
        // With a first pause of p the waits are p, 2p and 4p before the fourth and last attempt.
        pause *= 2;
    }
}

// Answers come back in the order of rs, whatever order they finish in. One request that fails for
// good fails the whole call: the loop ends, the transfers still running are dropped and the
// answers already received are not returned.
base::Result<std::vector<Response>> Client::send_all(const std::vector<Request>& rs,
                                                     std::size_t parallel) {
    std::vector<Response> out(rs.size());
    struct Slot {
        std::size_t index;
        int attempt;
        std::unique_ptr<Exchange> x;
    };
    CurlMulti multi(curl_multi_init());
    std::deque<std::pair<std::size_t, int>> waiting;
    for (std::size_t i = 0; i < rs.size(); ++i)
        waiting.emplace_back(i, 1);
    std::vector<Slot> running;
    std::optional<base::Error> failed;
    // One pause for the whole batch, doubled at each repeat whichever request needs it.
    auto pause = first_backoff_;
    while (!failed && (!waiting.empty() || !running.empty())) {
        // A parallel of 0 counts as 1; otherwise nothing would start and the loop would not end.
        while (running.size() < std::max<std::size_t>(parallel, 1) && !waiting.empty()) {
            auto [i, attempt] = waiting.front();
            waiting.pop_front();
            Slot s{i, attempt, prepare(rs[i])};
            curl_multi_add_handle(multi.get(), s.x->easy.get());
            running.push_back(std::move(s));
        }
        int active = 0;
        curl_multi_perform(multi.get(), &active);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi.get(), &left)) {
            if (m->msg != CURLMSG_DONE)
                continue;
            auto it = std::find_if(running.begin(), running.end(), [&](const Slot& s) {
                return s.x->easy.get() == m->easy_handle;
            });
            if (it == running.end())
                continue;
            // Read before the handle is removed, since the removal invalidates m.
            const CURLcode code = m->data.result;
            curl_multi_remove_handle(multi.get(), it->x->easy.get());
            curl_easy_getinfo(it->x->easy.get(), CURLINFO_RESPONSE_CODE, &it->x->response.status);
            const Request& r = rs[it->index];
            if (!worth_repeating(code, it->x->response.status)) {
                out[it->index] = std::move(it->x->response);
            } else if (r.idempotent && !it->x->delivered && it->attempt < kAttempts) {
                // Goes to the back of the queue with its index, so its answer still lands in the
                // right place.
                waiting.emplace_back(it->index, it->attempt + 1);
                std::this_thread::sleep_for(pause);
                pause *= 2;
            } else {
                failed = unreachable(r.method, r.key, code, it->x->error, it->x->response);
            }
            running.erase(it);
        }
        if (!running.empty() && !failed)
            curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    // After a failure some handles may still be attached; they must leave the multi handle before
    // their slots are destroyed.
    for (auto& s : running)
        curl_multi_remove_handle(multi.get(), s.x->easy.get());
    if (failed)
        return std::unexpected(*failed);
    return out;
}

std::string Client::presigned_get(const std::string& key, std::chrono::seconds lifetime,
                                  const Fields& query) const {
    RequestToSign s{"GET", host(), path_of(key), query, {}, ""};
    std::string scheme_host = location_.endpoint;
    if (location_.virtual_host) {
        auto at = scheme_host.find("://");
        scheme_host.insert(at == std::string::npos ? 0 : at + 3, location_.bucket + ".");
    }
    // The caller's query goes through presigned_query() with s, so it is left out of the path part
    // here.
    RequestToSign path_only = s;
    path_only.query.clear();
    return scheme_host + encoded_target(path_only) + "?" +
           presigned_query(s, credentials_, Scope{location_.region, "s3"}, std::time(nullptr),
                           static_cast<int>(lifetime.count()));
}

// Returns the text of each element called name, in document order, or nothing if the XML is not
// well-formed. A well-formed document without such an element gives an empty list, which callers
// must tell apart.
std::optional<std::vector<std::string>> xml_texts(std::string_view xml, std::string_view name) {
    struct Collect {
        std::string_view name;
        int inside = 0;
        std::string text;
        std::vector<std::string> out;
    } c{name, 0, {}, {}};
    GMarkupParser parser{};
    parser.start_element = [](GMarkupParseContext*, const gchar* element, const gchar**,
                              const gchar**, gpointer self, GError**) {
        auto* c = static_cast<Collect*>(self);
        // Counts the depth below the matching element: 1 at its start, 2 in a child, back to 1
        // after the child. The text is stored only at 0, so it includes the text of children.
        if (c->inside || element == c->name)
            ++c->inside;
    };
    parser.end_element = [](GMarkupParseContext*, const gchar*, gpointer self, GError**) {
        auto* c = static_cast<Collect*>(self);
        if (c->inside && --c->inside == 0) {
            c->out.push_back(std::move(c->text));
            c->text.clear();
        }
    };
    parser.text = [](GMarkupParseContext*, const gchar* text, gsize len, gpointer self, GError**) {
        auto* c = static_cast<Collect*>(self);
        // Appended, as a child element splits its parent's text into several calls.
        if (c->inside)
            c->text.append(text, len);
    };
    using Context = base::Owner<GMarkupParseContext, g_markup_parse_context_free>;
    Context context(g_markup_parse_context_new(&parser, GMarkupParseFlags{}, &c, nullptr));
    base::GErrorPtr error;
    // The end_parse call is needed too: it is what reports a document cut off in the middle.
    if (!g_markup_parse_context_parse(context.get(), xml.data(), static_cast<gssize>(xml.size()),
                                      base::out(error)) ||
        !g_markup_parse_context_end_parse(context.get(), base::out(error)))
        return std::nullopt;
    return std::move(c.out);
}

}  // namespace qserver::s3
