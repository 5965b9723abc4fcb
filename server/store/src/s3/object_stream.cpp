/*
 * Streams objects from the store to readers that take bytes at their own pace. Client::stream()
 * posts a command to the client's one engine thread, which runs the GETs on a curl multi handle,
 * and then waits for the head. The curl callbacks append the body to the buffer in
 * ObjectStream::Shared under its mutex; the reader looks at the front with peek() and frees it
 * with take(). A full buffer pauses the transfer until take() has made room, and a broken transfer
 * is continued by a GET for the missing bytes. Destroying the ObjectStream cancels its transfer.
 */
#include "server/store/s3/object_stream.h"

#include "client_exchange.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <thread>

namespace qserver::s3 {

namespace {

using CurlMulti = base::Owner<CURLM, curl_multi_cleanup>;
using Clock = std::chrono::steady_clock;

// Attempts of one stream in all: the first GET, then GETs taking it up after a failure.
constexpr int kAttempts = 4;
// Bytes that arrive while the last piece is still being read join it up to this size, so that
// the reader sends large pieces.
constexpr std::size_t kJoinUpTo = 256u << 10;
// What curl reads from the store at a time.
constexpr long kReceiveBuffer = 128 * 1024;
// What is kept of a refusal's body.
constexpr std::size_t kMaxRefusal = 64u << 10;

// The first and the last byte of a "bytes A-B/N" Content-Range.
std::optional<ByteSpan> content_range(const std::string& value) {
    unsigned long long a = 0, b = 0;
    if (std::sscanf(value.c_str(), "bytes %llu-%llu/", &a, &b) != 2 || b < a)
        return std::nullopt;
    return ByteSpan{a, b - a + 1};
}

}  // namespace

// What the reader and the engine hold in common, through shared_ptr: the ObjectStream owns a
// share, and so does the queued command, Active or Retry that deals with it. It therefore outlives
// whichever side goes first.
struct ObjectStream::Shared {
    // Set when the stream starts, then read only.
    std::string key;
    std::optional<ByteSpan> range;
    // Buffered bytes at which the transfer pauses. It is tested before a piece is added, so the
    // buffer may pass it by one piece.
    std::size_t limit = 0;

    mutable std::mutex m;
    std::condition_variable head_cv;
    Response head;
    bool head_done = false;
    std::optional<base::Error> head_error;  // the store could not be reached before the head
    ByteSpan expected;                      // from the head: where the answer's bytes lie
    std::deque<std::string> chunks;
    // Bytes of chunks.front() already taken; back to 0 when that chunk is dropped.
    std::size_t front_taken = 0;
    // Bytes in chunks not yet taken: on_body() adds to it, take() subtracts.
    std::size_t buffered = 0;
    // Body bytes stored over all attempts, taken or not. It does not shrink, as the next GET's
    // first byte is computed from it.
    std::uint64_t received = 0;
    bool paused = false;
    bool cancelled = false;
    State state = State::open;
    std::string failure;
    // Good for one call: peek() sets it when there is nothing to read, notify() moves it out.
    std::function<void()> wake;
    std::function<void(bool cancel)> tell_engine;  // unpause or cancel, on the engine's thread
};

class Client::Streams {
  public:
    explicit Streams(Client& client) : client_(client), multi_(curl_multi_init()) {
        // Started in the body, not in the initialiser list: run() uses members declared after
        // thread_, which are constructed only by now.
        thread_ = std::thread([this] { run(); });
    }
    ~Streams() {
        {
            std::lock_guard lock(queue_mutex_);
            stopping_ = true;
        }
        // The loop may be asleep in curl_multi_poll(). The flag is set first, so the woken loop
        // sees it, and the join keeps the members alive until run() has returned.
        curl_multi_wakeup(multi_.get());
        thread_.join();
    }

    void start(std::shared_ptr<ObjectStream::Shared> s) {
        // The Shared owns this function, so holding a shared_ptr to itself here would keep it
        // alive for good. It is set before the add command is posted, while the engine does not
        // know the stream yet.
        s->tell_engine = [this, weak = std::weak_ptr(s)](bool cancel) {
            if (auto strong = weak.lock())
                post(cancel ? Command::cancel : Command::unpause, std::move(strong));
        };
        post(Command::add, std::move(s));
    }

  private:
    enum class Command { add, unpause, cancel };
    // One GET under way. curl's callbacks get its bare address, so it is held by unique_ptr and
    // stays in place while active_ grows or shrinks.
    struct Active {
        Streams* engine = nullptr;
        std::shared_ptr<ObjectStream::Shared> s;
        std::unique_ptr<Exchange> x;
        bool taking_up = false;  // a GET after a failure: its head must match the first one's
        long status = 0;
        Fields fields;
        bool refused = false;  // its head did not match: aborted
    };
    struct Retry {
        std::shared_ptr<ObjectStream::Shared> s;
        int attempt;
        Clock::time_point at;
    };

    // Hands a command to the engine thread from any thread; curl_multi_wakeup() is made for being
    // called from outside. The command is queued before the wakeup, or the loop could wake, find
    // nothing and sleep again.
    void post(Command c, std::shared_ptr<ObjectStream::Shared> s) {
        {
            std::lock_guard lock(queue_mutex_);
            queue_.emplace_back(c, std::move(s));
        }
        curl_multi_wakeup(multi_.get());
    }

    // Called with the lock held, returns with it released, so the caller must not touch the
    // Shared's guarded fields afterwards. The wake runs unlocked because it may call peek(), which
    // locks the same mutex.
    static void notify(std::shared_ptr<ObjectStream::Shared>& s,
                       std::unique_lock<std::mutex>& lock) {
        auto wake = std::move(s->wake);
        s->wake = nullptr;
        lock.unlock();
        if (wake)
            wake();
    }

    // Starts one GET on the engine thread. Before a head has been accepted it asks for what the
    // caller asked; after that only for the bytes still missing.
    void begin(std::shared_ptr<ObjectStream::Shared> s, int attempt) {
        Request r{"GET", s->key};
        bool taking_up = false;
        {
            std::lock_guard lock(s->m);
            if (s->cancelled)
                return;
            if (!s->head_done)
                s->head.body.clear();  // of an earlier attempt's failure
            if (s->head_done) {
                // Taken up after the bytes that arrived.
                taking_up = true;
                // With 500 bytes expected from byte 1000 and 200 received, this asks for
                // bytes=1200-1499.
                const std::uint64_t first = s->expected.first + s->received;
                r.headers.emplace_back(
                    "Range", "bytes=" + std::to_string(first) + "-" +
                                 std::to_string(s->expected.first + s->expected.length - 1));
            } else if (s->range) {
                r.headers.emplace_back("Range",
                                       "bytes=" + std::to_string(s->range->first) + "-" +
                                           std::to_string(s->range->first + s->range->length - 1));
            }
        }
        auto a = std::make_unique<Active>();
        a->engine = this;
        a->s = std::move(s);
        a->taking_up = taking_up;
        // prepare() leaves the exchange with a pointer to r's sink, and r ends with this function.
        // The write callback that would follow it is replaced below, so these options must be set
        // after prepare().
        a->x = client_.prepare(r);
        CURL* e = a->x->easy.get();
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Streams::on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, a.get());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Streams::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, a.get());
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        curl_easy_setopt(e, CURLOPT_PRIVATE, a.get());
        curl_multi_add_handle(multi_.get(), e);
        attempts_[a->s.get()] = attempt;
        active_.push_back(std::move(a));
    }

    // curl calls this once for each header line. A status line starts a new head, and the blank
    // line ends it, which is when status and fields are judged. Returning 0 instead of the line's
    // size makes curl abort the transfer.
    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self) {
        auto& a = *static_cast<Active*>(self);
        std::string_view line(data, size * n);
        if (line.starts_with("HTTP/")) {
            a.fields.clear();
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            a.fields.emplace_back(lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
        } else if (line == "\r\n" || line == "\n") {
            curl_easy_getinfo(a.x->easy.get(), CURLINFO_RESPONSE_CODE, &a.status);
            if (a.status < 200)
                return size * n;  // 100 Continue: the real head follows
            if (!head_arrived(a))
                return 0;
        }
        return size * n;
    }

    // The head of one GET has arrived: where its bytes lie. False to abort it.
    static bool head_arrived(Active& a) {
        std::unique_lock lock(a.s->m);
        ObjectStream::Shared& s = *a.s;
        if (s.cancelled)
            return false;
        if (a.status < 200 || a.status >= 300)
            return true;  // its body is the refusal's text; finished() decides
        auto field = [&](std::string_view name) -> std::optional<std::string> {
            for (const auto& [n, v] : a.fields)
                if (n == name)
                    return v;
            return std::nullopt;
        };
        std::optional<ByteSpan> span;
        // A 206 says in Content-Range where its bytes lie. Another success is taken as the object
        // from byte 0, so Content-Length 500 gives first 0, length 500; without a length there is
        // no span and the answer is not accepted.
        if (a.status == 206) {
            if (auto cr = field("content-range"))
                span = content_range(*cr);
        } else if (auto cl = field("content-length")) {
            char* end = nullptr;
            const unsigned long long n = std::strtoull(cl->c_str(), &end, 10);
            // The whole field must be a number: "500x" leaves end at the 'x' and gives no span.
            if (end && *end == '\0' && !cl->empty())
                span = ByteSpan{0, n};
        }
        // The rest must start at the first missing byte, end where the first answer was to end and
        // carry the same ETag; otherwise bytes of a replaced object could be joined to the old
        // one's. A mismatch sets refused, and finished() then gives up instead of asking again.
        if (a.taking_up) {
            const std::uint64_t first = s.expected.first + s.received;
            a.refused = a.status != 206 || !span || span->first != first ||
                        span->first + span->length != s.expected.first + s.expected.length ||
                        field("etag") != s.head.header("etag");
            return !a.refused;
        }
        // Without a range only a 200 will do. With one, the span must be exactly the one asked: if
        // 1000 bytes from 0 are asked of a 500-byte object, an answer of 0-499 is turned down.
        const bool as_asked =
            span && (!s.range ? a.status == 200
                              : span->first == s.range->first && span->length == s.range->length);
        if (!as_asked) {
            s.head_error = base::Error{"the object store answered GET " + s.key +
                                       " with other bytes than the ones asked (HTTP " +
                                       std::to_string(a.status) + ")"};
            // With the state no longer open, finished() returns at once for this transfer, so
            // wrong bytes are not asked for again.
            s.state = ObjectStream::State::failed;
            s.failure = s.head_error->message;
            s.head_done = true;
            s.head_cv.notify_all();
            return false;
        }
        s.head.status = a.status;
        s.head.headers = a.fields;
        s.expected = *span;
        // Set after head and expected are filled, since it is what stream() waits for.
        s.head_done = true;
        s.head_cv.notify_all();
        return true;
    }

    // Stores one piece of the body. Returning less than len makes curl abort, so 0 is used for a
    // stream that is cancelled, refused or overfull.
    static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) {
        auto& a = *static_cast<Active*>(self);
        const std::size_t len = size * n;
        std::unique_lock lock(a.s->m);
        ObjectStream::Shared& s = *a.s;
        if (s.cancelled || a.refused)
            return 0;
        if (a.status < 200 || a.status >= 300) {
            if (s.head.body.size() + len <= kMaxRefusal)
                s.head.body.append(data, len);
            // A piece that would pass the limit is dropped but still counted as consumed, so the
            // transfer ends normally and finished() sees the status.
            return len;
        }
        // On a pause curl keeps this piece and delivers it again after the unpause, so nothing may
        // be stored or counted here.
        if (s.buffered >= s.limit) {
            s.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (s.received + len > s.expected.length) {
            s.state = ObjectStream::State::failed;
            s.failure = "the object store sent more bytes than its answer's length";
            notify(a.s, lock);
            return 0;
        }
        // Joining needs two chunks because the reader may hold a peek() view of the front one, and
        // an append could move its bytes. Adding a chunk at the end of a deque leaves the others
        // in place.
        if (s.chunks.size() >= 2 && s.chunks.back().size() + len <= kJoinUpTo)
            s.chunks.back().append(data, len);
        else
            s.chunks.emplace_back(data, len);
        s.buffered += len;
        s.received += len;
        notify(a.s, lock);
        return len;
    }

    // Decides what a completed transfer means: the end of the object, a refusal to pass on,
    // another attempt or failure for good.
    void finished(Active& a, CURLcode code) {
        std::unique_lock lock(a.s->m);
        ObjectStream::Shared& s = *a.s;
        // A state other than open was set by head_arrived() or on_body(), whose message stands.
        if (s.cancelled || s.state != ObjectStream::State::open)
            return;
        const bool success_head = a.status >= 200 && a.status < 300;
        if (!s.head_done) {
            // Asking again would not change such an answer, so the stream ends without chunks.
            // on_body() has already put the text in head.body.
            if (code == CURLE_OK && a.status < 500) {
                // A refusal (404, 403, 412...): its status and body are the answer.
                s.head.status = a.status;
                s.head.headers = std::move(a.fields);
                s.head_done = true;
                s.state = ObjectStream::State::ended;
                s.head_cv.notify_all();
                return;
            }
        } else if (success_head && code == CURLE_OK && s.received == s.expected.length) {
            // Ended only with every expected byte received. Chunks may still wait for the reader.
            s.state = ObjectStream::State::ended;
            notify(a.s, lock);
            return;
        }
        const std::string why =
            a.refused          ? "the object store's answer to the rest of the object was another's"
            : code != CURLE_OK ? std::string(a.x->error[0] ? a.x->error : curl_easy_strerror(code))
                               : "HTTP " + std::to_string(a.status) + " " +
                                     Response{a.status, s.head.body, {}}.error_code();
        const int attempt = attempts_[a.s.get()];
        // Pauses are 200, 400 and 800 ms after attempts 1, 2 and 3; the fourth failure is final.
        if (!a.refused && attempt < kAttempts) {
            // Idempotent: asked again after a pause (doubling), from the first byte missing.
            retries_.push_back(Retry{
                a.s, attempt + 1, Clock::now() + std::chrono::milliseconds(200 << (attempt - 1))});
            return;
        }
        if (!s.head_done) {
            s.head_error = base::Error{
                "the object store cannot be reached (GET " + s.key + "): " + why, kUnreachable};
            s.head_done = true;
            s.state = ObjectStream::State::failed;
            s.failure = s.head_error->message;
            s.head_cv.notify_all();
            return;
        }
        // The chunks already stored stay, and peek() still hands them out after the failure.
        s.state = ObjectStream::State::failed;
        s.failure = "reading " + s.key + " from the object store failed after " +
                    std::to_string(s.received) + " of " + std::to_string(s.expected.length) +
                    " bytes: " + why;
        notify(a.s, lock);
    }

    void handle(Command c, std::shared_ptr<ObjectStream::Shared> s) {
        if (c == Command::add)
            return begin(std::move(s), 1);
        auto it =
            std::find_if(active_.begin(), active_.end(), [&](const auto& a) { return a->s == s; });
        if (c == Command::unpause) {
            // A stream that has finished or waits for a retry has no handle, and nothing needs
            // doing. The mutex of the Shared must not be held here: curl may deliver the kept
            // piece inside this call, and on_body() locks it.
            if (it != active_.end())
                curl_easy_pause((*it)->x->easy.get(), CURLPAUSE_CONT);
            return;
        }
        if (it != active_.end()) {
            // The handle leaves the multi handle before erase() destroys it along with its Active.
            curl_multi_remove_handle(multi_.get(), (*it)->x->easy.get());
            active_.erase(it);
        }
        retries_.remove_if([&](const Retry& r) { return r.s == s; });
        attempts_.erase(s.get());
    }

    // The engine's loop. Each round carries out the posted commands, starts the retries that are
    // due, lets curl move data, settles the completed transfers and then sleeps until something
    // happens.
    void run() {
        for (;;) {
            std::vector<std::pair<Command, std::shared_ptr<ObjectStream::Shared>>> commands;
            {
                std::lock_guard lock(queue_mutex_);
                if (stopping_)
                    break;
                // Swapped out so that the commands run without queue_mutex_, and readers can post
                // meanwhile.
                commands.swap(queue_);
            }
            for (auto& [c, s] : commands)
                handle(c, std::move(s));
            const auto now = Clock::now();
            for (auto it = retries_.begin(); it != retries_.end();) {
                if (it->at <= now) {
                    auto r = std::move(*it);
                    it = retries_.erase(it);
                    begin(std::move(r.s), r.attempt);
                } else {
                    ++it;
                }
            }
            int running = 0;
            curl_multi_perform(multi_.get(), &running);
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi_.get(), &left)) {
                if (m->msg != CURLMSG_DONE)
                    continue;
                auto it = std::find_if(active_.begin(), active_.end(), [&](const auto& a) {
                    return a->x->easy.get() == m->easy_handle;
                });
                if (it == active_.end())
                    continue;
                // Copied first, because curl_multi_remove_handle() invalidates the message m
                // points to.
                const CURLcode code = m->data.result;
                std::unique_ptr<Active> done = std::move(*it);
                active_.erase(it);
                curl_multi_remove_handle(multi_.get(), done->x->easy.get());
                finished(*done, code);
                // The count is kept only if finished() has queued another attempt. The map's key
                // is a bare address, which a later stream may get again.
                if (std::none_of(retries_.begin(), retries_.end(),
                                 [&](const Retry& r) { return r.s == done->s; }))
                    attempts_.erase(done->s.get());
            }
            // Sleeps a second at most, less when a retry is due sooner: one due in 200 ms gives
            // 200, an overdue one 0. post() ends the sleep early.
            int wait_ms = 1000;
            for (const auto& r : retries_)
                wait_ms = std::min<int>(
                    wait_ms, static_cast<int>(std::max<long long>(
                                 0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        r.at - Clock::now())
                                        .count())));
            curl_multi_poll(multi_.get(), nullptr, 0, wait_ms, nullptr);
        }
        // The client goes: every stream still under way fails.
        for (auto& a : active_) {
            curl_multi_remove_handle(multi_.get(), a->x->easy.get());
            std::unique_lock lock(a->s->m);
            a->s->state = ObjectStream::State::failed;
            a->s->failure = "the object store's client was stopped";
            a->s->head_done = true;
            a->s->head_cv.notify_all();
            notify(a->s, lock);
        }
        active_.clear();
    }

    Client& client_;
    CurlMulti multi_;
    std::thread thread_;
    // Guards queue_ and stopping_.
    std::mutex queue_mutex_;
    std::vector<std::pair<Command, std::shared_ptr<ObjectStream::Shared>>> queue_;
    bool stopping_ = false;
    // The engine thread's own.
    std::vector<std::unique_ptr<Active>> active_;
    std::list<Retry> retries_;
    // Number of the latest attempt of each stream, written by begin() and read by finished().
    std::map<const ObjectStream::Shared*, int> attempts_;
};

ObjectStream::ObjectStream(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

// Marks the stream cancelled first, so callbacks stop storing even before the engine gets to the
// command. The engine is told after the lock is released, so the queue's mutex is not taken inside
// this one.
ObjectStream::~ObjectStream() {
    std::function<void(bool)> tell;
    {
        std::lock_guard lock(shared_->m);
        shared_->cancelled = true;
        shared_->wake = nullptr;
        tell = shared_->tell_engine;
    }
    if (tell)
        tell(true);
}

const Response& ObjectStream::head() const {
    return shared_->head;
}

// An empty view means nothing to read now, and state() tells whether more may come. The emptiness
// test and the storing of wake share one lock, so a piece cannot arrive unnoticed between them.
// The view holds until take() drops the front chunk.
std::string_view ObjectStream::peek(std::function<void()> wake) {
    std::lock_guard lock(shared_->m);
    if (shared_->chunks.empty()) {
        if (shared_->state == State::open)
            shared_->wake = std::move(wake);
        return {};
    }
    return std::string_view(shared_->chunks.front()).substr(shared_->front_taken);
}

void ObjectStream::take(std::size_t n) {
    bool unpause = false;
    std::function<void(bool)> tell;
    {
        std::lock_guard lock(shared_->m);
        Shared& s = *shared_;
        if (s.chunks.empty())
            return;
        // Limited to the front chunk, the one peek() showed; one call does not reach into the
        // next.
        n = std::min(n, s.chunks.front().size() - s.front_taken);
        s.front_taken += n;
        s.buffered -= n;
        if (s.front_taken == s.chunks.front().size()) {
            s.chunks.pop_front();
            s.front_taken = 0;
        }
        // Taken up again once a good part of the buffer is free, not for every piece sent.
        if (s.paused && s.buffered <= s.limit / 2) {
            // Cleared under the lock, so one pause leads to one unpause. With a limit of 1 MiB
            // that happens at 512 KiB buffered or less.
            s.paused = false;
            unpause = true;
            tell = s.tell_engine;
        }
    }
    if (unpause && tell)
        tell(false);
}

// Ended or failed speaks of the transfer, not of the buffer: the reader must empty peek() before
// it acts on either.
ObjectStream::State ObjectStream::state() const {
    std::lock_guard lock(shared_->m);
    return shared_->state;
}

std::string ObjectStream::failure() const {
    std::lock_guard lock(shared_->m);
    return shared_->failure;
}

// Blocks the caller until a head is accepted or refused, retries and their pauses included. A
// refusal such as 404 is not an error here: the stream comes back ended, with status and body in
// head(), which the caller has to check.
base::Result<std::unique_ptr<ObjectStream>> Client::stream(const std::string& key,
                                                           std::optional<ByteSpan> range,
                                                           std::size_t buffer_bytes) {
    auto s = std::make_shared<ObjectStream::Shared>();
    s->key = key;
    s->range = range;
    // With a limit of 0 on_body() would pause on an empty buffer, and no byte would arrive.
    s->limit = std::max<std::size_t>(buffer_bytes, 1);
    {
        // The engine is made by the first stream; the lock keeps two callers from making one each.
        std::lock_guard lock(streams_mutex_);
        if (!streams_)
            streams_ = std::make_shared<Streams>(*this);
        streams_->start(s);
    }
    // Made before the wait, so that an error return destroys it and thereby cancels the transfer.
    // The lock is declared after it and so released first, which matters because the destructor
    // locks the same mutex.
    auto stream = std::make_unique<ObjectStream>(s);
    std::unique_lock lock(s->m);
    s->head_cv.wait(lock, [&] { return s->head_done; });
    if (s->head_error)
        return std::unexpected(*s->head_error);
    return stream;
}

}  // namespace qserver::s3
