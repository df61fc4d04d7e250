// DeflateRange on a file held in memory: a stream of incompressible bytes,
// so that its compressed bytes take several of the pieces it reads, taken
// out in pieces that do not line up with those, and spoilt in each way a
// TIFF's strip can be.
#include "imaging/tiff/deflate_range.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

namespace quenwick::imaging {
namespace {

using End = DeflateRange::End;

TEST(DeflateRangeTest, InflatesARangeInPiecesAndSaysHowItEnded) {
    std::vector<unsigned char> data(std::size_t{3} << 20);
    std::uint32_t seed = 1;
    for (unsigned char& b : data) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(seed >> 24);
    }
    uLongf stream_size = compressBound(static_cast<uLong>(data.size()));
    std::string stream(stream_size, '\0');
    ASSERT_EQ(
        compress(reinterpret_cast<Bytef*>(stream.data()), &stream_size, data.data(), static_cast<uLong>(data.size())),
        Z_OK);
    stream.resize(stream_size);
    ASSERT_GT(stream.size(), std::size_t{2} << 20);
    const std::string head = "junk!", tail = "trailer";
    const std::string file = head + stream + tail;
    std::string bad_check = file;
    bad_check[head.size() + stream.size() - 1] ^= 0x5a;

    const std::size_t n = data.size();
    struct Case {
        const char* name;
        const std::string* file;
        std::uint64_t offset, length;
        std::size_t ask;
        End end;
        bool whole;  // all of `data` came out
        const char* message;
    };
    const Case cases[] = {
        {"the stream exactly", &file, head.size(), stream.size(), n, End::stream_ended, true, ""},
        {"more asked than it holds", &file, head.size(), stream.size(), n + 10, End::stream_ended, true, ""},
        {"bytes after the stream", &file, head.size(), stream.size() + tail.size(), n, End::stream_ended, true, ""},
        {"the range ends inside it", &file, head.size(), stream.size() / 2, n, End::cut_off, false, ""},
        {"the range runs past the file", &file, head.size(), stream.size() + tail.size() + 1, n, End::unreadable, false,
         ""},
        {"a wrong checksum", &bad_check, head.size(), stream.size(), n, End::broken, true, "incorrect data check"},
        {"no zlib stream there", &file, 0, stream.size(), n, End::broken, false, "incorrect header check"},
    };
    // One object for all, each case started on the one before it, whatever
    // became of that.
    DeflateRange range;
    std::vector<unsigned char> out(n + 10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = [&c](std::uint64_t at, unsigned char* into, std::size_t size) {
            if (at > c.file->size() || size > c.file->size() - at) return false;
            std::memcpy(into, c.file->data() + at, size);
            return true;
        };
        ASSERT_TRUE(range.start(c.offset, c.length, read));
        std::fill(out.begin(), out.end(), 0);
        std::size_t produced = 0;
        DeflateRange::Result result;
        while (produced < c.ask && result.end == End::filled) {
            result = range.inflate(out.data() + produced, std::min<std::size_t>(300'001, c.ask - produced));
            produced += result.produced;
        }
        // A full buffer says nothing of the stream's end; the next byte does.
        if (result.end == End::filled) {
            result = range.inflate(out.data() + produced, 1);
            produced += result.produced;
        }
        EXPECT_EQ(result.end, c.end);
        EXPECT_EQ(result.zlib_message, c.message);
        if (c.whole) {
            EXPECT_EQ(produced, n);
        } else {
            EXPECT_LT(produced, n);
        }
        EXPECT_TRUE(
            std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(produced, n)), data.begin()))
            << "wrong bytes";
        if (c.end == End::stream_ended) {
            EXPECT_EQ(range.inflate(out.data(), 1).end, End::stream_ended) << "an ended stream goes on";
        }
    }
}

}  // namespace
}  // namespace quenwick::imaging
