/*
 * Converts between plain bytes and single Brotli streams, both held whole in memory. Decoding runs
 * the streaming decoder over a fixed buffer, since the plain size is not known beforehand, and
 * gives nullopt for anything but one complete stream. Encoding is a single call into a buffer
 * sized by the library's upper bound.
 */
#include "runtime/assets/brotli_codec.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <memory>

namespace runtime::assets {

std::optional<std::string> brotli_decode(std::span<const std::uint8_t> compressed) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state)
        return std::nullopt;

    std::string out;
    const std::uint8_t* next_in = compressed.data();
    size_t avail_in = compressed.size();
    std::uint8_t chunk[16384];
    // The decoder advances next_in and avail_in itself, so they carry over between rounds, while
    // the output window starts afresh. A 40000-byte result can arrive as 16384, 16384 and 7232
    // bytes.
    for (;;) {
        std::uint8_t* next_out = chunk;
        size_t avail_out = sizeof chunk;
        BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                              &avail_out, &next_out, nullptr);
        // Appended before the result is examined, because the last round can bring both bytes and
        // SUCCESS.
        out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - avail_out);
        switch (r) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Trailing bytes after the end of the stream mean the entry is not one stream.
                if (avail_in != 0)
                    return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::nullopt;
        }
    }
}

std::string brotli_encode(std::string_view plain) {
    size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    if (size == 0)
        size = plain.size() + 1024;  // the bound is 0 only on overflow
    std::string out(size, '\0');
    // size goes in as the capacity and comes back as the length written, hence the resize below.
    // Failure gives an empty string, which no valid stream is.
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()),
                               &size, reinterpret_cast<std::uint8_t*>(out.data())))
        return {};
    out.resize(size);
    return out;
}

}  // namespace runtime::assets
