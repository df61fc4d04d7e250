// One strip's (or tile's) stored data in a byte range of a file, decoded
// into buffers that the caller hands over one after the other, its
// compressed bytes read a piece of at most 1 MiB at a time. libtiff, built
// without chunky strip reading, holds a strip's compressed bytes whole to
// decode even one row of it: a page stored as one strip of 84 MB would cost
// that much. This costs one piece and the codec's own state, whatever the
// strip's size, for the codecs that keep no state outside their data: none,
// LZW (in both of the bit orders libtiff reads), PackBits and Deflate. What
// they give is what libtiff's codec gives before the fill order, byte
// order and predictor are applied; the caller applies those.
#pragma once

#include "imaging/tiff/deflate_range.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace quenwick::imaging {

class StripStream {
public:
    using Read = DeflateRange::Read;
    using End = DeflateRange::End;
    struct Result {
        End end = End::filled;
        std::size_t produced = 0;  // bytes written into the buffer
        std::string message;       // when broken: what is wrong, empty when the codec said nothing
    };

    // Whether data of that compression scheme can be decoded here.
    static bool decodes(std::uint16_t compression);
    // What one stream over `length` stored bytes holds at the most.
    static std::uint64_t memory_for(std::uint16_t compression, std::uint64_t length);
    // The codec's name as errors give it ("LZW", "Deflate", ...).
    static const char* codec_name(std::uint16_t compression);

    // `compression` must be one that decodes() accepts.
    explicit StripStream(std::uint16_t compression);
    ~StripStream();
    StripStream(const StripStream&) = delete;
    StripStream& operator=(const StripStream&) = delete;

    // Begins the stream of the `length` bytes at `offset`, dropping any
    // earlier one; nothing is read yet. False when the codec cannot start.
    [[nodiscard]] bool start(std::uint64_t offset, std::uint64_t length, Read read);
    // Decodes the next `size` bytes into `out`. An LZW stream ends at its
    // end code, a Deflate stream at its end, uncompressed and PackBits data
    // with the range; once ended, every further call for bytes says so and
    // gets none. After any other end but `filled`, the stream is of no
    // further use.
    Result decode(unsigned char* out, std::size_t size);

private:
    class Pieces;
    class Lzw;
    class PackBits;

    const std::uint16_t compression_;
    DeflateRange deflate_;
    std::unique_ptr<Pieces> pieces_;  // the stored bytes, for the codecs other than Deflate
    std::unique_ptr<Lzw> lzw_;
    std::unique_ptr<PackBits> packbits_;
};

}  // namespace quenwick::imaging
