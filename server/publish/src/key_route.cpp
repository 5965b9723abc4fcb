#include "key_route.h"

namespace qserver {
inline namespace publish {

Answer KeyRoute::get(const RequestHead&, std::string_view rest) {
    if (rest != "archive.asc")
        return plain_answer(404, "not found: the key is /keys/archive.asc");
    if (auto ready = key_.ready(); !ready)
        return plain_answer(503, "no archive key: " + ready.error().message);
    Answer a{200, key_.public_key(), false};
    a.content_type = "application/pgp-keys";
    return a;
}

}  // namespace publish
}  // namespace qserver
