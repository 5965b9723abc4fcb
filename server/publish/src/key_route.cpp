#include "key_route.h"

namespace qserver {

Answer KeyRoute::get(const RequestHead&, std::string_view rest) {
    if (rest != "archive.asc")
        return Answer{404, "not found: the key is /keys/archive.asc\n", false};
    if (auto ready = key_.ready(); !ready)
        return Answer{503, "no archive key: " + ready.error().message + "\n", false};
    Answer a{200, key_.public_key(), false};
    a.content_type = "application/pgp-keys";
    return a;
}

}  // namespace qserver
