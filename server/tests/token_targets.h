// Test support: request targets that carry a token in every spelling a client (or a mistake)
// could give it, for the tests that search every log and answer for the token afterwards.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qtest {

struct TokenTarget {
    std::string what;
    std::string target;  // origin form, as sent
};

// `token` percent-encoded, every character of it (upper-case hex digits) or every other one.
inline std::string percent_encoded(const std::string& token, bool every_other = false) {
    std::string out;
    for (std::size_t i = 0; i < token.size(); ++i) {
        if (every_other && i % 2 == 1) {
            out.push_back(token[i]);
            continue;
        }
        char escape[4];
        std::snprintf(escape, sizeof escape, "%%%02X", static_cast<unsigned char>(token[i]));
        out += escape;
    }
    return out;
}

// The forms, with `token` in each; every one of them is a valid request line.
inline std::vector<TokenTarget> token_targets(const std::string& token) {
    const std::string T = token;
    return {
        {"a doubled slash before /t/", "//t/" + T + "/packages/filters"},
        {"a percent-encoded t", "/%74/" + T + "/packages/filters"},
        {"an encoded slash after t", "/t%2F" + T + "/packages/filters"},
        {"an upper-case T", "/T/" + T + "/packages/filters"},
        {"/t/ twice", "/t/" + T + "/t/" + T + "/packages/filters"},
        {"an empty segment after /t/", "/t//" + T + "/packages/filters"},
        {"a dot segment", "/./t/" + T + "/packages/filters"},
        {"a dot segment after /t/", "/t/./" + T + "/packages/filters"},
        {"another prefix", "/x/" + T + "/packages/filters"},
        {"the token alone", "/" + T},
        {"the token as a route's tail", "/packages/filters/" + T},
        {"the token in a query", "/packages/filters?token=" + T},
        {"/t/TOKEN in a query", "/packages/filters?next=/t/" + T + "/packages"},
        {"the token in a query, encoded", "/packages/filters?token=" + percent_encoded(T)},
        {"the token in a list's query", "/packages?os=linux&package=" + T},
        {"the token as a stored path", "/files/" + T},
        {"the token as a stored path, valid token first", "/t/" + T + "/files/linux/" + T},
        {"the token as an APT distribution", "/apt/" + T + "/dists/12/InRelease"},
        {"the token as an APT release", "/apt/debian/dists/" + T + "/InRelease"},
        {"the token as an RPM release", "/rpm/fedora/" + T + "/repodata/repomd.xml"},
        {"the token as a key's name", "/keys/" + T},
        {"the token percent-encoded", "/x/" + percent_encoded(T) + "/packages/filters"},
        {"every other character percent-encoded", "/x/" + percent_encoded(T, true) + "/y"},
        {"the token percent-encoded after /t/", "/t/" + percent_encoded(T) + "/packages/filters"},
        {"the token with a suffix", "/t/" + T + "x/packages/filters"},
        {"the token after a semicolon", "/t/x;" + T + "/packages/filters"},
        {"the token with a trailing dot", "/t/" + T + "./packages/filters"},
    };
}

}  // namespace qtest
