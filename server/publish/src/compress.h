// gzip (zlib) and xz (liblzma) of an index in memory, the same bytes for the same input on every
// server (no time or name in the gzip header).
#pragma once

#include "base/result.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qserver {
inline namespace publish {

base::Result<std::string> gzip_bytes(std::string_view data);
base::Result<std::string> xz_bytes(std::string_view data);

// An index in pieces, each compressed on its own, so that an index that changed in one place is
// compressed again only there: the pieces of a file put together make one ordinary gzip member
// or one xz stream (of one block per piece), which every reader of those formats reads whole.
struct GzipPiece {
    std::string deflate;  // raw deflate, ending on a byte boundary, no final block
    std::uint32_t crc = 0;
    std::uint64_t size = 0;  // of the text
};
struct XzBlock {
    std::string bytes;  // one xz block: its header, the LZMA2 data, padding and CRC32
    std::uint64_t unpadded_size = 0;
    std::uint64_t size = 0;  // of the text
};
base::Result<GzipPiece> gzip_piece(std::string_view data);
base::Result<XzBlock> xz_block(std::string_view data);
// The file holding the pieces' texts one after another.
std::string gzip_of_pieces(const std::vector<const GzipPiece*>& pieces);
base::Result<std::string> xz_of_blocks(const std::vector<const XzBlock*>& blocks);

// The same of pieces whose bytes are elsewhere (in a file made of them before): the file is a
// header, then each piece's bytes in order, so a piece of it is where the sizes before it say
// (kGzipHeaderBytes, LZMA_STREAM_HEADER_SIZE for xz).
struct GzipPieceView {
    std::string_view deflate;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
};
struct XzBlockView {
    std::string_view bytes;
    std::uint64_t unpadded_size = 0;
    std::uint64_t size = 0;
};
inline constexpr std::size_t kGzipHeaderBytes = 10;
std::string gzip_of_pieces(const std::vector<GzipPieceView>& pieces);
base::Result<std::string> xz_of_blocks(const std::vector<XzBlockView>& blocks);

}  // namespace publish
}  // namespace qserver
