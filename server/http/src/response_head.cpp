/*
 * Builds a response's status line and headers as text appended to the caller's string. The status
 * and body facts come from the answer, the connection's settings from the facts, and the Date from
 * the clock at the time of the call. HttpServer::respond calls this before it moves the body out
 * of the answer, because Content-Length is measured from that body here.
 */
#include "response_head.h"

#include "http_date.h"
#include "server/http/body_source.h"

#include <ctime>

namespace qserver {
inline namespace http {

const char* reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 206:
            return "Partial Content";
        case 304:
            return "Not Modified";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 416:
            return "Range Not Satisfiable";
        case 415:
            return "Unsupported Media Type";
        case 417:
            return "Expectation Failed";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Content";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        case 507:
            return "Insufficient Storage";
        default:
            return "Unknown";
    }
}

std::string http_date() {
    return format_http_date(std::time(nullptr));
}

void append_response_head(std::string& o, const Answer& a, const HeaderList& extra,
                          const ResponseHeadFacts& facts) {
    o += "HTTP/1.1 " + std::to_string(a.status) + " " + reason_phrase(a.status) + "\r\n";
    o += "Server: " + facts.server + "\r\nDate: " + http_date() + "\r\n";
    // A 204 or 304 has no body, so neither type nor length is written. A HEAD request still gets
    // both, since respond drops its body only after this head is built.
    if (a.status != 204 && a.status != 304) {
        if (!a.content_type.empty())
            o += "Content-Type: " + a.content_type + "\r\n";
        else
            o += a.json ? "Content-Type: application/json; charset=utf-8\r\n"
                        : "Content-Type: text/plain; charset=utf-8\r\n";
        // On a kept connection the client finds the next answer by this count, so it must equal
        // what is sent. For a file it is the length of the part: 100 bytes from offset 500 give
        // 100, whatever the file's size.
        const std::uint64_t length = a.file     ? a.file->length
                                     : a.stream ? a.stream->length()
                                                : a.body_text().size();
        o += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    if (!a.cacheable)
        o += "Cache-Control: no-store\r\n";
    for (const auto& [name, value] : a.headers)
        o += name + ": " + value + "\r\n";
    o += "Access-Control-Allow-Origin: " + facts.allow_origin + "\r\n";
    // An answer that names one origin may differ for another, so caches must keep them apart by
    // Origin.
    if (facts.allow_origin != "*")
        o += "Vary: Origin\r\n";
    for (const auto& [name, value] : extra)
        o += name + ": " + value + "\r\n";
    // Close is tested first because respond sets http10_keep_alive for any HTTP/1.0 request, even
    // one whose connection closes. A kept HTTP/1.1 connection needs neither line, as it persists
    // by default.
    if (facts.close)
        o += "Connection: close\r\n";
    else if (facts.http10_keep_alive)
        o += "Connection: keep-alive\r\n";
    o += "\r\n";
}

}  // namespace http
}  // namespace qserver
