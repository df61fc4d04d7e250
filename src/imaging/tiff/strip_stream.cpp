// The codecs follow libtiff's own decoders in what they accept and what
// they refuse, so that a strip decoded here in pieces gives what libtiff
// would give decoding it whole: LZW as libtiff reads it (codes most
// significant bit first, the code width growing one code early; or the
// old-style codes of libtiff's first versions, least significant bit first,
// recognised as libtiff does by the strip's first two bytes), PackBits runs
// that may cross rows, as in a strip decoded whole.
#include "imaging/tiff/strip_stream.h"

#include "imaging/tiff/memory_budget.h"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace quenwick::imaging {

namespace {

constexpr std::uint64_t kCodecState = 64u << 10;      // the LZW table, with room to spare

}  // namespace

// The range's bytes, a piece at a time. The buffer is left unset and no
// larger than the range needs: a forged length costs only what the file
// supplies.
class StripStream::Pieces {
public:
    void start(std::uint64_t offset, std::uint64_t length, Read read) {
        read_ = std::move(read);
        offset_ = offset;
        remaining_ = length;
        at_ = size_ = 0;
        unreadable_ = false;
    }
    // The next byte; -1 at the end of the range or where it cannot be read.
    int next() {
        if (at_ == size_ && !refill()) return -1;
        return input_[at_++];
    }
    // The first two bytes of the range, when it has two; nothing is taken.
    bool peek_two(unsigned char& first, unsigned char& second) {
        if (at_ == size_ && !refill()) return false;
        if (size_ - at_ < 2) return false;
        first = input_[at_];
        second = input_[at_ + 1];
        return true;
    }
    // Copies up to `n` bytes; fewer at the end of the range.
    std::size_t copy(unsigned char* out, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            if (at_ == size_ && !refill()) break;
            const std::size_t k = std::min(n - done, size_ - at_);
            std::memcpy(out + done, input_.get() + at_, k);
            at_ += k;
            done += k;
        }
        return done;
    }
    bool unreadable() const { return unreadable_; }

private:
    bool refill() {
        if (remaining_ == 0 || unreadable_) return false;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, remaining_));
        if (n > capacity_) {
            input_ = std::make_unique_for_overwrite<unsigned char[]>(n);
            capacity_ = n;
        }
        if (!read_(offset_, input_.get(), n)) {
            unreadable_ = true;
            return false;
        }
        offset_ += n;
        remaining_ -= n;
        at_ = 0;
        size_ = n;
        return true;
    }

    Read read_;
    std::uint64_t offset_ = 0, remaining_ = 0;
    std::unique_ptr<unsigned char[]> input_;
    std::size_t capacity_ = 0, at_ = 0, size_ = 0;
    bool unreadable_ = false;
};

class StripStream::Lzw {
public:
    Lzw() {
        for (int code = 0; code < 256; ++code) {
            suffix_[code] = first_[code] = static_cast<std::uint8_t>(code);
            length_[code] = 1;
        }
    }

    void start() {
        started_ = ended_ = compat_ = false;
        free_ = -1;  // until the first clear code, no code may be used
        bits_ = kMinBits;
        old_ = 0;
        data_ = 0;
        data_bits_ = 0;
        pending_at_ = pending_end_ = 0;
    }

    Result decode(Pieces& in, unsigned char* out, std::size_t size) {
        Result r;
        if (!started_) {
            started_ = true;
            unsigned char a = 0, b = 0;
            compat_ = in.peek_two(a, b) && a == 0 && (b & 1);
        }
        const auto stop = [&](End end, const char* message = "") {
            r.end = end;
            r.message = message;
            return r;
        };
        while (r.produced < size) {
            if (pending_at_ < pending_end_) {
                const std::size_t n = std::min(size - r.produced, pending_end_ - pending_at_);
                std::memcpy(out + r.produced, string_.data() + pending_at_, n);
                pending_at_ += n;
                r.produced += n;
                continue;
            }
            if (ended_) return stop(End::stream_ended);
            int code = next_code(in);
            if (code == kClear) {
                free_ = kFirst;
                bits_ = kMinBits;
                do code = next_code(in);
                while (code == kClear);
                if (code > kEnd) return stop(End::broken, "a code not yet in the table follows a clear code");
                if (code >= 0 && code < 256) {
                    out[r.produced++] = static_cast<unsigned char>(code);
                    old_ = code;
                    continue;
                }
            }
            if (code < 0) {
                if (in.unreadable()) return stop(End::unreadable);
                // Old-style data may end without its end code.
                if (!compat_) return stop(End::cut_off);
                code = kEnd;
            }
            if (code == kEnd) {
                ended_ = true;
                continue;
            }
            if (free_ < 0 || free_ >= kTable || code > free_) {
                return stop(End::broken, "a code not yet in the table");
            }
            prefix_[free_] = static_cast<std::uint16_t>(old_);
            suffix_[free_] = code < free_ ? first_[code] : first_[old_];
            first_[free_] = first_[old_];
            length_[free_] = static_cast<std::uint16_t>(length_[old_] + 1);
            ++free_;
            // The width grows once the next code would need it; libtiff's
            // current codes already one code earlier.
            if (free_ > (1 << bits_) - (compat_ ? 1 : 2)) bits_ = std::min(bits_ + 1, kMaxBits);
            // Past the table only a clear or end code may come.
            if (!compat_ && free_ >= kTable) free_ = -1;
            old_ = code;
            const std::size_t length = length_[code];
            unsigned char* target = out + r.produced;
            if (length > size - r.produced) {
                target = string_.data();
                pending_at_ = 0;
                pending_end_ = length;
            } else {
                r.produced += length;
            }
            for (std::size_t at = length, c = static_cast<std::size_t>(code); at > 0; c = prefix_[c]) {
                target[--at] = suffix_[c];
            }
        }
        return r;
    }

private:
    static constexpr int kClear = 256, kEnd = 257, kFirst = 258;
    static constexpr int kMinBits = 9, kMaxBits = 12;
    // libtiff's table holds 1024 entries beyond the 12-bit codes, for old files.
    static constexpr int kTable = 4095 + 1024;

    // The next code; -1 when the data ends first.
    int next_code(Pieces& in) {
        while (data_bits_ < bits_) {
            const int b = in.next();
            if (b < 0) return -1;
            if (compat_) {
                data_ |= static_cast<std::uint32_t>(b) << data_bits_;
            } else {
                data_ = (data_ << 8) | static_cast<std::uint32_t>(b);
            }
            data_bits_ += 8;
        }
        const std::uint32_t mask = (1u << bits_) - 1;
        int code;
        if (compat_) {
            code = static_cast<int>(data_ & mask);
            data_ >>= bits_;
        } else {
            code = static_cast<int>((data_ >> (data_bits_ - bits_)) & mask);
            data_ &= (1u << (data_bits_ - bits_)) - 1;
        }
        data_bits_ -= bits_;
        return code;
    }

    std::array<std::uint16_t, kTable> prefix_{};
    std::array<std::uint8_t, kTable> suffix_{}, first_{};
    std::array<std::uint16_t, kTable> length_{};
    // A string that did not fit into the caller's buffer, the rest to come.
    std::array<unsigned char, kTable + 1> string_{};
    std::size_t pending_at_ = 0, pending_end_ = 0;
    int free_ = -1, bits_ = kMinBits, old_ = 0;
    std::uint32_t data_ = 0;
    int data_bits_ = 0;
    bool started_ = false, ended_ = false, compat_ = false;
};

class StripStream::PackBits {
public:
    void start() { run_ = literal_ = 0; }

    Result decode(Pieces& in, unsigned char* out, std::size_t size) {
        Result r;
        while (r.produced < size) {
            const std::size_t room = size - r.produced;
            if (run_ > 0) {
                const std::size_t n = std::min(room, run_);
                std::memset(out + r.produced, run_byte_, n);
                run_ -= n;
                r.produced += n;
                continue;
            }
            if (literal_ > 0) {
                const std::size_t want = std::min(room, literal_);
                const std::size_t n = in.copy(out + r.produced, want);
                literal_ -= n;
                r.produced += n;
                if (n < want) {
                    r.end = in.unreadable() ? End::unreadable : End::cut_off;
                    return r;
                }
                continue;
            }
            const int header = in.next();
            if (header < 0) {
                r.end = in.unreadable() ? End::unreadable : End::stream_ended;
                return r;
            }
            const int n = static_cast<std::int8_t>(header);
            if (n == -128) continue;  // no operation
            if (n >= 0) {
                literal_ = static_cast<std::size_t>(n) + 1;
                continue;
            }
            const int value = in.next();
            if (value < 0) {
                r.end = in.unreadable() ? End::unreadable : End::cut_off;
                return r;
            }
            run_byte_ = static_cast<unsigned char>(value);
            run_ = static_cast<std::size_t>(1 - n);
        }
        return r;
    }

private:
    std::size_t run_ = 0, literal_ = 0;
    unsigned char run_byte_ = 0;
};

bool StripStream::decodes(std::uint16_t compression) {
    switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_LZW:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return true;
    default: return false;
    }
}

std::uint64_t StripStream::memory_for(std::uint16_t compression, std::uint64_t length) {
    if (compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE) {
        return DeflateRange::memory_for(length);
    }
    return kCodecState + std::min<std::uint64_t>(kReadPiece, length);
}

const char* StripStream::codec_name(std::uint16_t compression) {
    switch (compression) {
    case COMPRESSION_NONE: return "uncompressed";
    case COMPRESSION_LZW: return "LZW";
    case COMPRESSION_PACKBITS: return "PackBits";
    default: return "Deflate";
    }
}

StripStream::StripStream(std::uint16_t compression) : compression_(compression) {
    if (compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE) return;
    pieces_ = std::make_unique<Pieces>();
    if (compression == COMPRESSION_PACKBITS) packbits_ = std::make_unique<PackBits>();
}

StripStream::~StripStream() = default;

bool StripStream::start(std::uint64_t offset, std::uint64_t length, Read read) {
    if (!pieces_) return deflate_.start(offset, length, std::move(read));
    pieces_->start(offset, length, std::move(read));
    // The table is made when first needed: a page of many planes holds a
    // stream for each, most of which may never be read.
    if (compression_ == COMPRESSION_LZW && !lzw_) lzw_ = std::make_unique<Lzw>();
    if (lzw_) lzw_->start();
    if (packbits_) packbits_->start();
    return true;
}

StripStream::Result StripStream::decode(unsigned char* out, std::size_t size) {
    if (compression_ == COMPRESSION_LZW) {
        if (!lzw_) return Result{End::unreadable, 0, {}};  // never started
        return lzw_->decode(*pieces_, out, size);
    }
    if (packbits_) return packbits_->decode(*pieces_, out, size);
    if (pieces_) {
        Result r;
        r.produced = pieces_->copy(out, size);
        if (r.produced < size) r.end = pieces_->unreadable() ? End::unreadable : End::stream_ended;
        return r;
    }
    const DeflateRange::Result inflated = deflate_.inflate(out, size);
    Result r;
    r.end = inflated.end;
    r.produced = inflated.produced;
    if (inflated.end == End::broken) {
        r.message = inflated.zlib_message.empty() ? "zlib error " + std::to_string(inflated.zlib_status)
                                                  : inflated.zlib_message;
    }
    return r;
}

}  // namespace quenwick::imaging
