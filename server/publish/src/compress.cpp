#include "server/publish/compress.h"

#include <lzma.h>
#include <zlib.h>

namespace qserver {

base::Result<std::string> gzip_bytes(std::string_view data) {
    z_stream z{};
    // 15 + 16: a gzip wrapper whose header holds no name and a zero time.
    if (deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return base::fail("gzip: cannot start");
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int r = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    if (r != Z_STREAM_END)
        return base::fail("gzip failed");
    return out;
}

base::Result<std::string> xz_bytes(std::string_view data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    std::size_t used = 0;
    // Preset 1: most of xz's gain on an index's text at a small part of the default's time.
    lzma_ret r = lzma_easy_buffer_encode(
        1, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()),
        data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &used, out.size());
    if (r != LZMA_OK)
        return base::fail("xz failed");
    out.resize(used);
    return out;
}

}  // namespace qserver
