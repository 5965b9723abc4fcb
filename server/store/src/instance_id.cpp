/*
 * Makes a default instance id such as "myhost-4242" from host name and process id, shaped to be
 * one visible folder name.
 */
#include "server/store/instance_id.h"

#include <glib.h>

#include <unistd.h>

namespace qserver {
inline namespace store {

std::string default_instance_id() {
    std::string host = g_get_host_name();
    for (char& c : host) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '/' || c == '\\')
            c = '_';
    }
    // The walk and the staging code treat leading dots as hidden names, so ".box" becomes "h.box"
    // and an empty name "h".
    if (host.empty() || host.front() == '.')
        host.insert(host.begin(), 'h');
    if (host.size() > 200)
        host.resize(200);
    return host + "-" + std::to_string(::getpid());
}

}  // namespace store
}  // namespace qserver
