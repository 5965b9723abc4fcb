// Shows three faults of libsoup 3.2's server side that made quorvel-server leave SoupServer for an
// HTTP layer of its own. Each check prints what a correct server would do and what libsoup did.
// Not a test of this project: run it by hand (build target soup_faults) to see whether the
// installed libsoup still has them.
#include <libsoup/soup.h>

#include "base/gobject_ptr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using base::GErrorPtr;
using base::GObjectPtr;
using base::out;

namespace {

// 1. The multipart reader takes "--BOUNDARY" in the middle of a line for a delimiter.
void boundary_inside_data() {
    const std::string body =
        "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n"
        "abc--XyZ--def\r\n--XyZ--\r\n";
    auto msg = base::GObjectPtr<SoupMessage>::adopt(soup_message_new("POST", "http://localhost/"));
    soup_message_headers_replace(soup_message_get_response_headers(msg.get()), "Content-Type",
                                 "multipart/form-data; boundary=XyZ");
    auto in = base::GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_data(
        body.data(), static_cast<gssize>(body.size()), nullptr));
    auto mp = base::GObjectPtr<SoupMultipartInputStream>::adopt(
        soup_multipart_input_stream_new(msg.get(), in.get()));
    base::GErrorPtr err;
    std::string got;
    if (auto part = base::GObjectPtr<GInputStream>::adopt(
            soup_multipart_input_stream_next_part(mp.get(), nullptr, out(err)))) {
        char buf[256];
        gssize n;
        while ((n = g_input_stream_read(part.get(), buf, sizeof buf, nullptr, nullptr)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
    }
    std::printf(
        "1. file bytes \"abc--XyZ--def\": expected them whole, the multipart reader gave "
        "\"%s\"%s%s\n",
        got.c_str(), err ? ", error: " : "", err ? err->message : "");
}

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends a request and waits up to 3 s for the first bytes of an answer.
std::string ask(int port, const std::string& request) {
    int fd = connect_to(port);
    if (fd < 0)
        return "(cannot connect)";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    std::string answer = "(no answer in 3 s)";
    if (::poll(&p, 1, 3000) == 1) {
        char buf[64] = {};
        ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
        answer = n > 0 ? std::string(buf, static_cast<std::size_t>(n)).substr(0, 12)
                       : "(closed without an answer)";
    }
    ::close(fd);
    return answer;
}

void handler(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
    soup_server_message_set_status(msg, 200, nullptr);
}

// Runs `client` on a thread while the main loop serves.
void with_server(const std::function<void(int port)>& client) {
    auto server = base::GObjectPtr<SoupServer>::adopt(soup_server_new(nullptr, nullptr));
    soup_server_add_handler(server.get(), nullptr, handler, nullptr, nullptr);
    soup_server_listen_local(server.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr);
    struct UriListFree {
        void operator()(GSList* l) const {
            g_slist_free_full(l, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        }
    };
    std::unique_ptr<GSList, UriListFree> uris(soup_server_get_uris(server.get()));
    int port = g_uri_get_port(static_cast<GUri*>(uris->data));
    std::atomic<bool> done = false;
    std::thread t([&] {
        client(port);
        done = true;
        g_main_context_wakeup(nullptr);
    });
    while (!done)
        g_main_context_iteration(nullptr, TRUE);
    t.join();
}

}  // namespace

int main() {
    boundary_inside_data();
    with_server([](int port) {
        std::printf("2. Content-Length: -1: expected 400, libsoup: %s\n",
                    ask(port, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n").c_str());
    });
    rlimit low{48, 48};
    ::setrlimit(RLIMIT_NOFILE, &low);
    with_server([](int port) {
        std::vector<int> held;
        for (int i = 0; i < 40; ++i)
            if (int fd = connect_to(port); fd >= 0)
                held.push_back(fd);
        ::usleep(500000);  // let the server run into EMFILE
        for (int fd : held)
            ::close(fd);
        std::printf(
            "3. after running out of descriptors and getting them back: expected 200, "
            "libsoup: %s\n",
            ask(port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").c_str());
    });
}
