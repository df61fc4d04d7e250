// zlib's inflate driven over a byte range of a file, a piece at a time, so
// that a Deflate strip of any size costs one piece and zlib's own state.
// How a range ended (with its stream, cut off inside it, unreadable, or
// broken data) is told apart, so that no caller takes a short strip for a
// whole one.
#include "imaging/tiff/deflate_range.h"

#include "imaging/tiff/memory_budget.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace quenwick::imaging {

namespace {

// zlib's inflate state (about 7 KiB) and its 32 KiB window, with room to spare.
constexpr std::uint64_t kZlibState = 48u << 10;

}  // namespace

std::uint64_t DeflateRange::memory_for(std::uint64_t length) {
    return kZlibState + std::min<std::uint64_t>(kReadPiece, length);
}

DeflateRange::DeflateRange() : stream_(std::make_unique<z_stream>()) {}

DeflateRange::~DeflateRange() {
    if (initialised_) inflateEnd(stream_.get());
}

bool DeflateRange::start(std::uint64_t offset, std::uint64_t length, Read read) {
    z_stream& s = *stream_;
    if (!initialised_) {
        initialised_ = inflateInit(&s) == Z_OK;
        if (!initialised_) return false;
    } else if (inflateReset(&s) != Z_OK) {
        return false;
    }
    s.next_in = nullptr;
    s.avail_in = 0;
    ended_ = false;
    read_ = std::move(read);
    offset_ = offset;
    remaining_ = length;
    return true;
}

bool DeflateRange::refill() {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, remaining_));
    if (n > input_size_) {
        input_ = std::make_unique_for_overwrite<unsigned char[]>(n);
        input_size_ = n;
    }
    if (!read_(offset_, input_.get(), n)) return false;
    offset_ += n;
    remaining_ -= n;
    stream_->next_in = input_.get();
    stream_->avail_in = static_cast<uInt>(n);
    return true;
}

DeflateRange::Result DeflateRange::inflate(unsigned char* out, std::size_t size) {
    z_stream& s = *stream_;
    Result result;
    while (result.produced < size) {
        if (ended_) {
            result.end = End::stream_ended;
            return result;
        }
        if (s.avail_in == 0 && remaining_ > 0 && !refill()) {
            result.end = End::unreadable;
            return result;
        }
        s.next_out = out + result.produced;
        s.avail_out =
            static_cast<uInt>(std::min<std::size_t>(size - result.produced, std::numeric_limits<uInt>::max()));
        const uInt room = s.avail_out;
        const int status = ::inflate(&s, Z_NO_FLUSH);
        result.produced += room - s.avail_out;
        if (status == Z_STREAM_END) {
            ended_ = true;
            continue;
        }
        if (status == Z_OK) continue;
        // No progress with room left: the input is spent, so the range ends
        // inside the stream.
        if (status == Z_BUF_ERROR && s.avail_in == 0 && remaining_ == 0) {
            result.end = End::cut_off;
            return result;
        }
        result.end = End::broken;
        result.zlib_status = status;
        if (s.msg) result.zlib_message = s.msg;
        return result;
    }
    return result;
}

}  // namespace quenwick::imaging
