// StripStream on strips that libtiff itself wrote, held in memory between
// other bytes: what it gives, taken out in pieces of every size, must be
// what libtiff gives decoding the strip whole; and spoilt strips must end
// the way a TIFF's strip can end.
#include "imaging/tiff/strip_stream.h"

#include "imaging/tiff/tiff_io.h"
#include "platform/platform.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstring>
#include <string>
#include <vector>

namespace quenwick::imaging {
namespace {

using End = StripStream::End;

struct Strip {
    std::string stored;                 // the strip's bytes as written
    std::vector<unsigned char> pixels;  // as libtiff decodes them
};

// The first of two strips of 8-bit grey, `width` x `height` in all, as
// libtiff writes it with `compression` (two, as libtiff reads a single
// uncompressed strip in parts of its own): smooth runs, noise and repeats,
// so that every codec meets long strings, literals and runs.
Strip libtiff_strip(std::uint16_t compression, std::uint32_t width, std::uint32_t height) {
    test::TempDir dir;
    const std::string path = dir / "strip.tif";
    std::vector<unsigned char> row(width);
    {
        TiffFile file = TiffFile::open_write(path);
        TIFF* tif = file.get();
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height / 2);
        std::uint32_t seed = 7;
        for (std::uint32_t y = 0; y < height; ++y) {
            for (std::uint32_t x = 0; x < width; ++x) {
                seed = seed * 1664525u + 1013904223u;
                const unsigned band = (y / 16) % 3;
                row[x] = static_cast<unsigned char>(band == 0 ? x / 8 : band == 1 ? seed >> 24 : (y & 1) * 200);
            }
            if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) file.fail("test write");
        }
        file.close();
    }
    TiffFile file = TiffFile::open_read(path);
    Strip strip;
    strip.stored.resize(static_cast<std::size_t>(TIFFGetStrileByteCount(file.get(), 0)));
    TIFFReadRawStrip(file.get(), 0, strip.stored.data(), static_cast<tmsize_t>(strip.stored.size()));
    strip.pixels.resize(std::size_t{width} * (height / 2));
    if (TIFFReadEncodedStrip(file.get(), 0, strip.pixels.data(), static_cast<tmsize_t>(strip.pixels.size())) < 0) {
        file.fail("test read");
    }
    return strip;
}

// Old-style LZW as libtiff's first versions wrote it: codes least
// significant bit first, their width growing one code later than today's.
// A clear code every 200 codes keeps the table small enough for 9 bits.
std::string old_style_lzw(const std::vector<unsigned char>& data) {
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    const auto put = [&](unsigned code) {
        bits |= code << count;
        for (count += 9; count >= 8; count -= 8, bits >>= 8) out += static_cast<char>(bits & 0xFF);
    };
    // Each code stands for one byte: the table that the decoder builds goes
    // unused, but the bit order, the clear codes and the recognition of the
    // old style are what set this data apart.
    put(256);
    int since_clear = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (since_clear == 200) {
            put(256);
            since_clear = 0;
        }
        put(data[i]);
        ++since_clear;
    }
    put(257);
    if (count > 0) out += static_cast<char>(bits & 0xFF);
    return out;
}

// Decodes `stored`, placed between other bytes, in pieces of `piece` bytes.
std::vector<unsigned char> decode_all(std::uint16_t compression, const std::string& stored, std::size_t expected,
                                      std::size_t piece, End& end) {
    const std::string file = "head" + stored + "tail";
    StripStream stream(compression);
    const auto read = [&file](std::uint64_t at, unsigned char* into, std::size_t size) {
        if (at + size > file.size()) return false;
        std::memcpy(into, file.data() + at, size);
        return true;
    };
    EXPECT_TRUE(stream.start(4, stored.size(), read));
    std::vector<unsigned char> out(expected + 16);
    std::size_t produced = 0;
    StripStream::Result r;
    while (produced < expected && r.end == End::filled) {
        r = stream.decode(out.data() + produced, std::min(piece, expected - produced));
        produced += r.produced;
    }
    end = r.end;
    out.resize(produced);
    return out;
}

TEST(StripStreamTest, GivesWhatLibtiffGivesWhateverThePieces) {
    for (std::uint16_t compression :
         {COMPRESSION_LZW, COMPRESSION_PACKBITS, COMPRESSION_NONE, COMPRESSION_ADOBE_DEFLATE}) {
        // More than a piece of stored bytes, so that the codec's input runs
        // across the pieces it reads.
        const Strip strip = libtiff_strip(compression, 1500, 3000);
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4093}, std::size_t{1} << 20}) {
            SCOPED_TRACE(std::string(StripStream::codec_name(compression)) + ", pieces of " + std::to_string(piece));
            End end;
            const auto out = decode_all(compression, strip.stored, strip.pixels.size(), piece, end);
            EXPECT_TRUE(out == strip.pixels);
        }
    }
    SCOPED_TRACE("old-style LZW");
    std::vector<unsigned char> data(100000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * i % 251);
    End end;
    EXPECT_TRUE(decode_all(COMPRESSION_LZW, old_style_lzw(data), data.size(), 333, end) == data);
}

TEST(StripStreamTest, SaysHowASpoiltStripEnds) {
    const Strip lzw = libtiff_strip(COMPRESSION_LZW, 600, 400);
    const Strip packbits = libtiff_strip(COMPRESSION_PACKBITS, 600, 400);
    std::string bad_code = lzw.stored;
    std::memset(bad_code.data() + 1000, 0xFF, 16);
    const struct {
        const char* name;
        std::uint16_t compression;
        std::string stored;
        std::size_t expected;
        End end;
    } cases[] = {
        {"LZW: more asked than it holds", COMPRESSION_LZW, lzw.stored, lzw.pixels.size() + 5, End::stream_ended},
        {"LZW: cut short", COMPRESSION_LZW, lzw.stored.substr(0, lzw.stored.size() / 2), lzw.pixels.size(),
         End::cut_off},
        {"LZW: a code not yet in the table", COMPRESSION_LZW, bad_code, lzw.pixels.size(), End::broken},
        {"LZW: no clear code first", COMPRESSION_LZW, std::string("\x10\x20\x30\x40", 4), 10, End::broken},
        {"PackBits: more asked than it holds", COMPRESSION_PACKBITS, packbits.stored, packbits.pixels.size() + 5,
         End::stream_ended},
        {"PackBits: cut inside a literal", COMPRESSION_PACKBITS, std::string(1, 5) + "abc", 6, End::cut_off},
        {"uncompressed: more asked than it holds", COMPRESSION_NONE, std::string("abc"), 4, End::stream_ended},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        End end;
        decode_all(c.compression, c.stored, c.expected, 1000, end);
        EXPECT_EQ(end, c.end);
    }
    SCOPED_TRACE("a range that runs past the file");
    StripStream stream(COMPRESSION_LZW);
    const auto fails = [](std::uint64_t, unsigned char*, std::size_t) { return false; };
    ASSERT_TRUE(stream.start(0, 100, fails));
    unsigned char out[10];
    EXPECT_EQ(stream.decode(out, sizeof out).end, End::unreadable);
}

}  // namespace
}  // namespace quenwick::imaging
