// One attempt of one request on an easy handle (private to the S3 client's files).
#pragma once

#include "server/store/s3/s3_client.h"

#include "base/owner.h"

#include <curl/curl.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>

namespace qserver::s3 {

using CurlEasy = base::Owner<CURL, curl_easy_cleanup>;
using CurlList = base::Owner<curl_slist, curl_slist_free_all>;

// What is kept of an answer's body without a sink (listings are ~250 KiB per 1000 keys).
inline constexpr std::size_t kMaxCollected = 16u << 20;

inline std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

inline std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

// One attempt of one request: its easy handle, its fields, what came back.
struct Client::Exchange {
    CurlEasy easy{curl_easy_init()};
    CurlList fields;
    std::string url;
    std::string_view body;
    std::size_t sent = 0;
    const std::function<bool(std::string_view)>* sink = nullptr;
    bool delivered = false;  // bytes reached the sink: not to be repeated
    Response response;
    char error[CURL_ERROR_SIZE] = {};

    static std::size_t read(char* out, std::size_t size, std::size_t n, void* self_) {
        auto* self = static_cast<Exchange*>(self_);
        std::size_t len = std::min(size * n, self->body.size() - self->sent);
        std::copy_n(self->body.data() + self->sent, len, out);
        self->sent += len;
        return len;
    }
    static std::size_t write(char* data, std::size_t size, std::size_t n, void* self_) {
        auto* self = static_cast<Exchange*>(self_);
        const std::size_t len = size * n;
        long status = 0;
        curl_easy_getinfo(self->easy.get(), CURLINFO_RESPONSE_CODE, &status);
        if (self->sink && *self->sink && status >= 200 && status < 300) {
            self->delivered = true;
            return (*self->sink)(std::string_view(data, len)) ? len : 0;
        }
        if (self->response.body.size() + len > kMaxCollected)
            return 0;
        self->response.body.append(data, len);
        return len;
    }
    static std::size_t header(char* data, std::size_t size, std::size_t n, void* self_) {
        auto* self = static_cast<Exchange*>(self_);
        std::string_view line(data, size * n);
        if (line.starts_with("HTTP/")) {
            self->response.headers.clear();  // a new answer (after 100 Continue)
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            self->response.headers.emplace_back(lower(line.substr(0, colon)),
                                                trim(line.substr(colon + 1)));
        }
        return size * n;
    }
};

}  // namespace qserver::s3
