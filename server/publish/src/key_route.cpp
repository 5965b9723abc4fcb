#include "key_route.h"

namespace qserver {
inline namespace publish {

Answer KeyRoute::get(const RequestHead&, std::string_view rest) {
    if (rest != "archive.asc")
        return plain_answer(404, "not found: the key is /keys/archive.asc");
    if (auto ready = key_.ready(); !ready)
        return plain_answer(503, "no archive key: " + ready.error().message);
    (void)key_.key_set();  // a key added or retired since is served at once
    auto keys = key_.public_key();
    if (!keys)
        return plain_answer(503, "no archive key: " + keys.error().message);
    Answer a{200, std::move(*keys), false};
    a.content_type = "application/pgp-keys";
    return a;
}

}  // namespace publish
}  // namespace qserver
