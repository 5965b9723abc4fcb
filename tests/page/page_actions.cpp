/*
 * Puts test files on disk and computes SHA-256 digests with GLib.
 */
#include "page_actions.h"

#include <glib.h>

#include <fstream>

namespace pagetest {

void write_file_at(const std::string& path, const std::string& bytes) {
    // Binary mode keeps the bytes as given, and the stream closes on return, so a caller can hand
    // the path on at once.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string write_file(const std::string& name, const std::string& bytes) {
    std::string path = make_temp_dir() + "/" + name;
    write_file_at(path, bytes);
    return path;
}

std::string sha256_hex(const std::string& bytes) {
    base::GCharPtr hex(g_compute_checksum_for_data(
        G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
    return hex.get();
}

}  // namespace pagetest
