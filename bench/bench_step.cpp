// One measured step of the imaging benchmark, run in a process of its own:
//   prepare TIFF EXIFTOOL RECIPE DATA_DIR  the preparation for a re-edit
//   floor   TIFF EXIFTOOL RECIPE DATA_DIR  what the preparation cannot go below:
//                                          two plain copies and its two ExifTool runs
//   export  TIFF JPEG                      the JPEG export without its metadata copy
//   refused TIFF JPEG                      the same on a file it must refuse: exits 0
//                                          when the export raised, 1 when it did not
//   bilevel TIFF W H                       makes a 1-bit page in one CCITT Group 4 strip
//   hostile TIFF KIND                      makes a 1-bit file claiming 16000 x 8000
//                                          pixels it does not hold: KIND few-bytes
//                                          (8 bytes of PackBits data) or
//                                          claimed-bytes (a strip said to be 1 GB)
//   planes  TIFF N                         makes a 1 x 8000 page of N separate 8-bit
//                                          planes, each in one Deflate strip
// It prints its own peak resident memory as "self_peak_kib=N"; the driver
// takes the time and the peak of the whole process tree.
#include "imaging/exiftool/exiftool.h"
#include "imaging/export/jpeg_pipeline.h"
#include "imaging/prepare/vyr_tag.h"
#include "imaging/tiff/tiff_io.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <tiffio.h>

namespace {

using namespace quenwick;

int usage() {
    std::fprintf(stderr,
                 "usage: bench_imaging_step prepare|floor TIFF EXIFTOOL RECIPE DATA_DIR\n"
                 "       bench_imaging_step export|refused TIFF JPEG\n"
                 "       bench_imaging_step bilevel TIFF W H\n"
                 "       bench_imaging_step hostile TIFF few-bytes|claimed-bytes\n"
                 "       bench_imaging_step planes TIFF N\n");
    return 2;
}

void set_bilevel_fields(TIFF* tif, std::uint32_t width, std::uint32_t height, std::uint16_t compression) {
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);  // one strip
}

// A scanned page of a kind: text-like blocks and rules, black on white.
void make_bilevel(const std::string& path, std::uint32_t width, std::uint32_t height) {
    imaging::TiffFile file = imaging::TiffFile::open_write(path);
    TIFF* tif = file.get();
    set_bilevel_fields(tif, width, height, COMPRESSION_CCITTFAX4);
    std::vector<std::uint8_t> row((width + 7) / 8);
    for (std::uint32_t y = 0; y < height; ++y) {
        std::fill(row.begin(), row.end(), 0);
        const bool rule = y % 400 < 3;
        const bool text_line = y % 80 < 40;
        for (std::uint32_t x = 0; x < width; ++x) {
            const bool glyph = text_line && (x * 7 + y * 3) % 97 < 30 && x % 600 < 520;
            if (rule || glyph) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        }
        if (TIFFWriteScanline(tif, row.data(), y, 0) < 0) file.fail("cannot write " + path);
    }
    file.close();
}

// Rewrites the first StripByteCounts entry of a little-endian classic TIFF.
void claim_strip_bytes(const std::string& path, std::uint32_t bytes) {
    std::string data = platform::read_file(path);
    auto u16 = [&](std::size_t at) { return std::uint16_t(std::uint8_t(data[at]) | std::uint8_t(data[at + 1]) << 8); };
    const std::size_t ifd = std::uint32_t(u16(4)) | std::uint32_t(u16(6)) << 16;
    for (std::size_t i = 0, n = u16(ifd); i < n; ++i) {
        const std::size_t entry = ifd + 2 + 12 * i;
        if (u16(entry) != TIFFTAG_STRIPBYTECOUNTS || u16(entry + 2) != TIFF_LONG) continue;
        for (int b = 0; b < 4; ++b) data[entry + 8 + b] = static_cast<char>((bytes >> (8 * b)) & 0xFF);
        platform::write_file(path, data);
        return;
    }
    throw std::runtime_error(path + ": no 32-bit StripByteCounts entry");
}

void make_hostile(const std::string& path, const std::string& kind) {
    if (kind != "few-bytes" && kind != "claimed-bytes") throw std::runtime_error("unknown hostile file: " + kind);
    {
        imaging::TiffFile file = imaging::TiffFile::open_write(path, imaging::ByteOrder::little_endian);
        TIFF* tif = file.get();
        set_bilevel_fields(tif, 16000, 8000, COMPRESSION_PACKBITS);
        std::string data(8, '\x80');  // PackBits no-ops
        if (TIFFWriteRawStrip(tif, 0, data.data(), static_cast<tmsize_t>(data.size())) < 0) {
            file.fail("cannot write " + path);
        }
        file.close();
    }
    if (kind == "claimed-bytes") claim_strip_bytes(path, 1u << 30);
}

// Grey with N - 1 extra samples. With a few thousand planes each strip costs
// more than a band, so the export inflates every plane's strip row by row,
// one stream per plane.
void make_planes(const std::string& path, std::uint16_t planes) {
    const std::uint32_t height = 8000;
    imaging::TiffFile file = imaging::TiffFile::open_write(path);
    TIFF* tif = file.get();
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, planes);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_SEPARATE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);  // one strip a plane
    const std::vector<std::uint16_t> extra(planes - 1, EXTRASAMPLE_UNSPECIFIED);
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, planes - 1, extra.data());
    std::vector<std::uint8_t> strip(height);
    for (std::uint32_t y = 0; y < height; ++y) strip[y] = static_cast<std::uint8_t>(y * 7);
    for (std::uint32_t p = 0; p < planes; ++p) {
        if (TIFFWriteEncodedStrip(tif, p, strip.data(), height) < 0) file.fail("cannot write " + path);
    }
    file.close();
}

void prepare(const std::string& tiff, const std::string& exiftool, const std::string& recipe_file) {
    const std::string config = imaging::ensure_exiftool_config();
    imaging::duplica_frame0_su_frame1(tiff, exiftool);
    imaging::scrivi_tag_in_tiff(tiff, platform::read_file(recipe_file), exiftool, config);
}

// The same file work as the preparation needs at the least, with the same
// ExifTool argument lists; no pixel is decoded or written.
void floor(const std::string& tiff, const std::string& exiftool, const std::string& recipe_file) {
    const std::string config = imaging::ensure_exiftool_config();
    const std::string backup = tiff + ".Quenwick.bak";
    const std::string inner = tiff + ".OrvRun.bak";
    platform::copy_file(tiff, backup, platform::CopyMode::content_only);
    platform::copy_file(tiff, inner, platform::CopyMode::content_only);
    imaging::run_exiftool({exiftool, "-overwrite_original", "-tagsFromFile", inner, "-all:all", "--PreviewImage",
                           "--ThumbnailImage", "-ICC_Profile", tiff});
    imaging::run_exiftool({exiftool, "-config", config, "-overwrite_original", "-IFD0:VyrNonDestructive=",
                           "-IFD1:VyrNonDestructive<=" + recipe_file, tiff});
    platform::remove_file(inner);
    platform::remove_file(backup);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 5 && (args[0] == "prepare" || args[0] == "floor")) {
            platform::set_env("LOCALAPPDATA", args[4]);
            if (args[0] == "prepare") {
                prepare(args[1], args[2], args[3]);
            } else {
                floor(args[1], args[2], args[3]);
            }
        } else if (args.size() == 3 && args[0] == "export") {
            imaging::write_jpeg_from_tiff(args[1], args[2], 96, true);
        } else if (args.size() == 3 && args[0] == "refused") {
            try {
                imaging::write_jpeg_from_tiff(args[1], args[2], 96, true);
                std::fprintf(stderr, "bench_imaging_step refused: %s was exported\n", args[1].c_str());
                return 1;
            } catch (const platform::Error& e) {
                std::printf("refused=%s\n", platform::kind_and_text(e).c_str());
            }
        } else if (args.size() == 4 && args[0] == "bilevel") {
            make_bilevel(args[1], static_cast<std::uint32_t>(std::stoul(args[2])),
                         static_cast<std::uint32_t>(std::stoul(args[3])));
        } else if (args.size() == 3 && args[0] == "hostile") {
            make_hostile(args[1], args[2]);
        } else if (args.size() == 3 && args[0] == "planes") {
            const unsigned long planes = std::stoul(args[2]);
            if (planes < 2 || planes > 65535) throw std::runtime_error("planes: N must be 2 to 65535");
            make_planes(args[1], static_cast<std::uint16_t>(planes));
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_imaging_step %s: %s\n", args[0].c_str(), platform::kind_and_text(e).c_str());
        return 1;
    }
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    std::printf("self_peak_kib=%ld\n", self.ru_maxrss);
    return 0;
}
