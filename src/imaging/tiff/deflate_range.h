// One zlib stream stored in a byte range of a file, inflated into buffers
// the caller hands over one after the other, its compressed bytes read a
// piece of at most 1 MiB at a time: a strip too large to hold costs one
// piece and zlib's own state, whatever its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct z_stream_s;

namespace quenwick::imaging {

class DeflateRange {
public:
    // Reads `size` bytes at `offset` of the file into `into`; false when
    // they cannot be read (it may raise instead).
    using Read = std::function<bool(std::uint64_t offset, unsigned char* into, std::size_t size)>;

    enum class End {
        filled,        // the buffer is full (the stream may have ended right there)
        stream_ended,  // the stream ended before the buffer was full
        cut_off,       // the range ended before the stream did
        unreadable,    // a piece of the range could not be read
        broken,        // zlib found the data corrupt
    };
    struct Result {
        End end = End::filled;
        std::size_t produced = 0;  // bytes written into the buffer
        // When broken: zlib's status and message (empty when it gave none).
        int zlib_status = 0;
        std::string zlib_message;
    };

    DeflateRange();
    ~DeflateRange();
    DeflateRange(const DeflateRange&) = delete;
    DeflateRange& operator=(const DeflateRange&) = delete;

    // What one stream over `length` compressed bytes holds at the most: its
    // input piece and zlib's state with the largest window.
    static std::uint64_t memory_for(std::uint64_t length);

    // Begins the stream of the `length` bytes at `offset`, dropping any
    // earlier one; nothing is read yet. False when zlib cannot start.
    [[nodiscard]] bool start(std::uint64_t offset, std::uint64_t length, Read read);
    // Inflates the next `size` bytes of the stream into `out`. Once the
    // stream has ended, every further call for bytes says so and gets none;
    // after any other end but `filled`, the stream is of no further use.
    Result inflate(unsigned char* out, std::size_t size);

private:
    bool refill();

    std::unique_ptr<z_stream_s> stream_;
    bool initialised_ = false;
    bool ended_ = false;
    Read read_;
    std::uint64_t offset_ = 0;     // in the file, of the compressed bytes not yet read
    std::uint64_t remaining_ = 0;  // compressed bytes not yet read
    // Left unset, and no larger than a range needs: a forged length costs
    // only what the file supplies.
    std::unique_ptr<unsigned char[]> input_;
    std::size_t input_size_ = 0;
};

}  // namespace quenwick::imaging
