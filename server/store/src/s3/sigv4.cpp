/*
 * Signs requests to an S3 style store with AWS Signature Version 4, either in header fields (sign)
 * or in the query of a URL (presigned_query). Both turn the request into one canonical text, hash
 * it into the text to sign, and sign that with a key derived from the secret by a chain of HMACs.
 * The request must go out as it was signed: encoded_target builds path and query with the same
 * encoding and sorting as the canonical text. No state is shared, and the caller passes the time
 * in.
 */
#include "server/store/s3/sigv4.h"

#include "base/sha256.h"

#include <nettle/hmac.h>

#include <algorithm>
#include <cstdint>
#include <map>

namespace qserver::s3 {

namespace {

constexpr char kAlgorithm[] = "AWS4-HMAC-SHA256";
// Stands in for the body's hash in a presigned URL, which is made before the body is known.
constexpr char kUnsignedPayload[] = "UNSIGNED-PAYLOAD";

std::string hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

using base::sha256_hex;

// Gives the 32 raw bytes, not hex, because signature_of uses each result as the next key.
std::string hmac(std::string_view key, std::string_view text) {
    hmac_sha256_ctx ctx;
    hmac_sha256_set_key(&ctx, key.size(), reinterpret_cast<const std::uint8_t*>(key.data()));
    hmac_sha256_update(&ctx, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()));
    std::uint8_t out[SHA256_DIGEST_SIZE];
    hmac_sha256_digest(&ctx, sizeof out, out);
    return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A field's value as signed: spaces around it removed, runs of spaces inside made one.
std::string trimmed(std::string_view v) {
    std::string out;
    bool space = false;
    for (char c : v) {
        if (c == ' ' || c == '\t') {
            space = true;
            continue;
        }
        // A run of spaces is written as one space, and only once another character follows: "  a
        // b " gives "a b". The leading run is dropped because out is still empty.
        if (space && !out.empty())
            out.push_back(' ');
        space = false;
        out.push_back(c);
    }
    return out;
}

std::string canonical_query_of(const Fields& query) {
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(query.size());
    // Encoding comes before sorting because the two orders can differ: "-" sorts before "/" as raw
    // bytes, but after its escape "%2F".
    for (const auto& [name, value] : query)
        encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
    // By name, then by value, both encoded (byte order).
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded)
        out += (out.empty() ? "" : "&") + name + "=" + value;
    return out;
}

// The signed fields by lower-case name, sorted by name alone (so that "x-amz-copy-source" comes
// before "x-amz-copy-source-range"), repeated fields joined with ",".
std::map<std::string, std::string> canonical_fields(const RequestToSign& r, const Fields& extra) {
    std::map<std::string, std::string> fields;
    auto add = [&](const std::string& name, const std::string& value) {
        // "X-A: 1" followed by "x-a: 2" ends as one entry, x-a with "1,2". Values join in the
        // order they are added: host, the request's fields, then extra.
        auto [it, fresh] = fields.try_emplace(lower(name), trimmed(value));
        if (!fresh)
            it->second.append(",").append(trimmed(value));
    };
    add("host", r.host);
    for (const auto& [n, v] : r.headers)
        add(n, v);
    for (const auto& [n, v] : extra)
        add(n, v);
    return fields;
}

std::string signed_names(const std::map<std::string, std::string>& fields) {
    std::string out;
    for (const auto& [name, value] : fields)
        out += (out.empty() ? "" : ";") + name;
    return out;
}

std::string canonical_of(const RequestToSign& r, const Fields& query,
                         const std::map<std::string, std::string>& fields,
                         std::string_view payload) {
    std::string out = r.method + "\n" + uri_encode(r.path.empty() ? "/" : r.path, true) + "\n" +
                      canonical_query_of(query) + "\n";
    for (const auto& [name, value] : fields)
        out += name + ":" + value + "\n";
    // Each field line has ended with its own line feed, so this one makes the empty line that
    // closes the field block.
    out += '\n';
    out += signed_names(fields);
    out += '\n';
    out += payload;
    return out;
}

std::string credential_scope(const std::string& day, const Scope& scope) {
    return day + "/" + scope.region + "/" + scope.service + "/aws4_request";
}

std::string signature_of(const std::string& canonical, const std::string& date,
                         const Credentials& c, const Scope& scope) {
    // "20270103T193000Z" gives the day "20270103", which has to be the same in the scope and in
    // the key.
    const std::string day = date.substr(0, 8);
    const std::string to_sign = std::string(kAlgorithm) + "\n" + date + "\n" +
                                credential_scope(day, scope) + "\n" + sha256_hex(canonical);
    // Narrows the secret to one day, region and service. The steps must keep this order, or the
    // key differs from the one the store derives.
    std::string key = hmac("AWS4" + c.secret_key, day);
    key = hmac(key, scope.region);
    key = hmac(key, scope.service);
    key = hmac(key, "aws4_request");
    return hex(hmac(key, to_sign));
}

}  // namespace

// Works on bytes, so a letter of two UTF-8 bytes becomes two escapes, and a space becomes %20, not
// "+". keep_slash is for paths; in a query "/" becomes %2F. The hex digits must stay upper case,
// since this text is signed.
std::string uri_encode(std::string_view text, bool keep_slash) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string encoded_target(const RequestToSign& r) {
    std::string query = canonical_query_of(r.query);
    return uri_encode(r.path.empty() ? "/" : r.path, true) + (query.empty() ? "" : "?" + query);
}

std::string amz_date(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

std::string canonical_request(const RequestToSign& r, const Fields& extra) {
    return canonical_of(r, r.query, canonical_fields(r, extra), r.payload_sha256);
}

// Returns just the fields to add to the request. The date and any session token go in before the
// canonical text is made, so that they are signed; Authorization comes last, as it holds the
// signature and cannot cover itself.
Fields sign(const RequestToSign& r, const Credentials& c, const Scope& scope, std::time_t now) {
    const std::string date = amz_date(now);
    Fields added{{"X-Amz-Date", date}};
    if (!c.session_token.empty())
        added.emplace_back("X-Amz-Security-Token", c.session_token);
    const auto fields = canonical_fields(r, added);
    const std::string canonical = canonical_of(r, r.query, fields, r.payload_sha256);
    added.emplace_back("Authorization",
                       std::string(kAlgorithm) + " Credential=" + c.access_key + "/" +
                           credential_scope(date.substr(0, 8), scope) +
                           ", SignedHeaders=" + signed_names(fields) +
                           ", Signature=" + signature_of(canonical, date, c, scope));
    return added;
}

std::string presigned_query(const RequestToSign& r, const Credentials& c, const Scope& scope,
                            std::time_t now, int expires_s) {
    const std::string date = amz_date(now);
    // Date, credential and token travel in the query here, so the signed fields are host and the
    // headers of r; whoever uses the URL must send those unchanged.
    const auto fields = canonical_fields(r, {});
    Fields query = r.query;
    query.emplace_back("X-Amz-Algorithm", kAlgorithm);
    query.emplace_back("X-Amz-Credential",
                       c.access_key + "/" + credential_scope(date.substr(0, 8), scope));
    query.emplace_back("X-Amz-Date", date);
    query.emplace_back("X-Amz-Expires", std::to_string(expires_s));
    if (!c.session_token.empty())
        query.emplace_back("X-Amz-Security-Token", c.session_token);
    query.emplace_back("X-Amz-SignedHeaders", signed_names(fields));
    const std::string canonical = canonical_of(r, query, fields, kUnsignedPayload);
    // The signature is appended after the sorted query because it is not part of the text it
    // signs.
    return canonical_query_of(query) +
           "&X-Amz-Signature=" + signature_of(canonical, date, c, scope);
}

}  // namespace qserver::s3
