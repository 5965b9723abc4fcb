#include "compress.h"

#include "base/owner.h"

#include <lzma.h>
#include <zlib.h>

namespace qserver {
inline namespace publish {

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
    out.shrink_to_fit();  // held with the state: not the bound's size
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
    out.shrink_to_fit();  // held with the state: not the bound's size
    return out;
}

}  // namespace publish
}  // namespace qserver

namespace qserver {
inline namespace publish {

base::Result<GzipPiece> gzip_piece(std::string_view data) {
    z_stream z{};
    // -15: raw deflate, no wrapper; the whole file's wrapper is written around the pieces.
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return base::fail("gzip: cannot start");
    GzipPiece piece;
    piece.deflate.resize(deflateBound(&z, data.size()) + 64);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(piece.deflate.data());
    z.avail_out = static_cast<uInt>(piece.deflate.size());
    // A full flush ends the piece on a byte boundary with nothing referring back to it, and no
    // final block: pieces placed one after another are one deflate stream.
    int r = deflate(&z, Z_FULL_FLUSH);
    const bool done = r == Z_OK && z.avail_in == 0 && z.avail_out != 0;
    piece.deflate.resize(z.total_out);
    piece.deflate.shrink_to_fit();  // kept for the next builds: not the bound's size
    deflateEnd(&z);
    if (!done)
        return base::fail("gzip failed");
    piece.crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    piece.size = data.size();
    return piece;
}

std::string gzip_of_pieces(const std::vector<const GzipPiece*>& pieces) {
    std::vector<GzipPieceView> views;
    views.reserve(pieces.size());
    for (const GzipPiece* p : pieces)
        views.push_back(GzipPieceView{p->deflate, p->crc, p->size});
    return gzip_of_pieces(views);
}

std::string gzip_of_pieces(const std::vector<GzipPieceView>& pieces) {
    std::size_t total = kGzipHeaderBytes + 2 + 8;
    for (const GzipPieceView& p : pieces)
        total += p.deflate.size();
    std::string out;
    out.reserve(total);
    // The header: deflate, no flags, no time, no extra flags, Unix.
    out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", kGzipHeaderBytes);
    uLong crc = crc32(0, nullptr, 0);
    std::uint64_t size = 0;
    for (const GzipPieceView& p : pieces) {
        out += p.deflate;
        crc = crc32_combine64(crc, p.crc, static_cast<z_off64_t>(p.size));
        size += p.size;
    }
    out.append("\x03\x00", 2);  // the final block: fixed codes, nothing but its end
    auto le32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    le32(static_cast<std::uint32_t>(crc));
    le32(static_cast<std::uint32_t>(size & 0xffffffffu));  // the size modulo 2^32
    return out;
}

namespace {

// xz's filter chain for indexes: LZMA2 at preset 1, most of xz's gain on an index's text at a
// small part of the default's time.
bool index_filters(lzma_options_lzma& options, lzma_filter (&filters)[2]) {
    if (lzma_lzma_preset(&options, 1))
        return false;
    filters[0] = lzma_filter{LZMA_FILTER_LZMA2, &options};
    filters[1] = lzma_filter{LZMA_VLI_UNKNOWN, nullptr};
    return true;
}

void end_index(lzma_index* i) {
    lzma_index_end(i, nullptr);
}

}  // namespace

base::Result<XzBlock> xz_block(std::string_view data) {
    lzma_options_lzma options{};
    lzma_filter filters[2];
    if (!index_filters(options, filters))
        return base::fail("xz: cannot start");
    lzma_block block{};
    block.version = 0;
    block.check = LZMA_CHECK_CRC32;
    block.filters = filters;
    XzBlock out;
    out.bytes.resize(lzma_block_buffer_bound(data.size()));
    std::size_t used = 0;
    if (lzma_block_buffer_encode(
            &block, nullptr, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
            reinterpret_cast<std::uint8_t*>(out.bytes.data()), &used, out.bytes.size()) != LZMA_OK)
        return base::fail("xz failed");
    out.bytes.resize(used);
    out.bytes.shrink_to_fit();  // kept for the next builds: not the bound's size
    out.unpadded_size = lzma_block_unpadded_size(&block);
    out.size = block.uncompressed_size;
    if (out.unpadded_size == 0)
        return base::fail("xz failed");
    return out;
}

base::Result<std::string> xz_of_blocks(const std::vector<const XzBlock*>& blocks) {
    std::vector<XzBlockView> views;
    views.reserve(blocks.size());
    for (const XzBlock* b : blocks)
        views.push_back(XzBlockView{b->bytes, b->unpadded_size, b->size});
    return xz_of_blocks(views);
}

base::Result<std::string> xz_of_blocks(const std::vector<XzBlockView>& blocks) {
    lzma_stream_flags flags{};
    flags.version = 0;
    flags.check = LZMA_CHECK_CRC32;
    std::uint8_t header[LZMA_STREAM_HEADER_SIZE];
    if (lzma_stream_header_encode(&flags, header) != LZMA_OK)
        return base::fail("xz failed");
    base::Owner<lzma_index, end_index> index(lzma_index_init(nullptr));
    if (!index)
        return base::fail("xz: out of memory");
    std::size_t total = sizeof header;
    for (const XzBlockView& b : blocks) {
        if (lzma_index_append(index.get(), nullptr, b.unpadded_size, b.size) != LZMA_OK)
            return base::fail("xz failed");
        total += b.bytes.size();
    }
    const std::size_t index_size = lzma_index_size(index.get());
    std::string out;
    out.reserve(total + index_size + LZMA_STREAM_HEADER_SIZE);
    out.append(reinterpret_cast<const char*>(header), sizeof header);
    for (const XzBlockView& b : blocks)
        out += b.bytes;
    const std::size_t at = out.size();
    out.resize(at + index_size);
    std::size_t pos = 0;
    if (lzma_index_buffer_encode(index.get(), reinterpret_cast<std::uint8_t*>(out.data() + at),
                                 &pos, index_size) != LZMA_OK)
        return base::fail("xz failed");
    flags.backward_size = index_size;
    std::uint8_t footer[LZMA_STREAM_HEADER_SIZE];
    if (lzma_stream_footer_encode(&flags, footer) != LZMA_OK)
        return base::fail("xz failed");
    out.append(reinterpret_cast<const char*>(footer), sizeof footer);
    return out;
}

}  // namespace publish
}  // namespace qserver
