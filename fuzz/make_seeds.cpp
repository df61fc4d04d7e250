// fuzz_seeds OUT: writes the seed corpus of every fuzz target into
// OUT/<target>/, made by code each time: TIFFs from the test TIFF maker (the
// layouts the host and the plug-ins write, small so that a run is quick),
// the test ICC profiles behind each pixel-layout selector, a few files
// written with libtiff directly, and a few sidecar and settings texts. Exit
// code 0 on success, 1 on any failure.
#include "tiff_maker.h"

#include "core/settings.h"
#include "platform/platform.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quenwick::test::Color;
using quenwick::test::Compression;
using quenwick::test::TiffOptions;
using quenwick::test::VyrTag;
namespace platform = quenwick::platform;

std::vector<std::pair<std::string, TiffOptions>> tiff_seeds() {
    const std::string recipe = "{\n  \"plugin\": \"Tinta Prismo\",\n  \"strength\": 0.5\n}";
    std::vector<std::pair<std::string, TiffOptions>> seeds;
    auto add = [&](std::string name, auto change) {
        TiffOptions options;
        options.width = 24;
        options.height = 20;
        options.metadata = false;
        change(options);
        seeds.emplace_back(std::move(name), options);
    };
    add("rgb8_vyr_ascii.tif", [&](TiffOptions& s) { s.vyr_tags = {{1, VyrTag::Type::ascii, recipe}}; });
    add("rgb16_deflate_srgb_vyr_byte.tif", [&](TiffOptions& s) {
        s.bits = 16;
        s.compression = Compression::deflate;
        s.icc_profile = quenwick::test::icc_path("sRGB-v4.icc");
        s.vyr_tags = {{0, VyrTag::Type::byte, recipe}};
    });
    add("rgba8_lzw_tiled.tif", [](TiffOptions& s) {
        s.color = Color::rgba;
        s.compression = Compression::lzw;
        s.tiled = true;
    });
    add("grey16_sgrey_vyr_undefined.tif", [&](TiffOptions& s) {
        s.color = Color::grey;
        s.bits = 16;
        s.icc_profile = quenwick::test::icc_path("sGrey-v4.icc");
        s.vyr_tags = {{1, VyrTag::Type::undefined, recipe}};
    });
    add("cmyk8_deflate.tif", [](TiffOptions& s) {
        s.color = Color::cmyk;
        s.compression = Compression::deflate;
    });
    add("palette8_lzw.tif", [](TiffOptions& s) {
        s.color = Color::palette;
        s.compression = Compression::lzw;
    });
    add("rgb8_jpeg_adobe.tif", [](TiffOptions& s) {
        s.width = 32;
        s.height = 32;
        s.compression = Compression::jpeg;
        s.icc_profile = quenwick::test::icc_path("AdobeCompat-v2.icc");
    });
    add("grey8_single_page.tif", [](TiffOptions& s) {
        s.color = Color::grey;
        s.thumbnail_page = false;
    });
    add("rgb8_four_pages_metadata.tif", [&](TiffOptions& s) {
        s.metadata = true;
        s.extra_pages = 2;
        s.vyr_tags = {{3, VyrTag::Type::ascii, "[1, 2]"}};
    });
    return seeds;
}

// The first byte picks the layout (see fuzz_icc.cpp): 0 RGB, 1 grey,
// 3 palette; +4 16-bit; +0x10 one extra channel.
const std::vector<std::pair<std::string, std::vector<int>>> kIccSeeds = {
    {"sRGB-v4.icc", {0x00, 0x04, 0x13}},
    {"AdobeCompat-v2.icc", {0x00, 0x14}},
    {"AdobeCompat-v4.icc", {0x04}},
    {"DisplayP3-v4.icc", {0x00}},
    {"ProPhoto-v4.icc", {0x04, 0x03}},
    {"sGrey-v4.icc", {0x01, 0x05, 0x09, 0x11}},
};

const std::vector<std::pair<std::string, std::string>> kJsonSeeds = {
    {"recipe.json",
     "{\n  \"plugin\": \"Tinta Prismo\",\n  \"version\": 3,\n  \"layers\": [\n    {\"name\": \"Fog \\u00e8\\ud83d\\ude00\", "
     "\"opacity\": 0.75, \"mask\": null, \"on\": true},\n    {\"curve\": [0, 12345678901234567890, -1.5e-7, 1E+300]}\n  ],\n"
     "  \"plugin\": \"Lustra\",\n  \"note\": \"tab\\tquote\\\"slash\\/\"\n}"},
    {"array.json", "[[], {}, \"\", -0, 0.1, 1e400, false]"},
    {"scalar.json", "  \"Grana Prismo\"  "},
    {"crlf.json", "{\r\n  \"a\": {\r\n    \"b\": [1,\r\n 2]\r\n  }\r\n}"},
    {"repeated.json", "{\"a\": {\"k\": 1, \"k\": [2]}, \"b\": {}, \"a\": {\"k\": 3, \"\\u006b\": []}, \"b\": 0}"},
};

// A file as the program writes it, and hand-edited ones that only a reader
// meets: legacy keys, other sections, comments, a byte-order mark, odd values.
std::vector<std::pair<std::string, std::string>> settings_seeds() {
    quenwick::core::Settings written;
    written.ORV_BASE_PATH = "C:\\Program Files\\Vyr\\Orv Collection 7";
    written.ORV_PLUGIN = "Mono Prismo";
    written.LANG = "it";
    written.DISCLAIMER_ACCEPTED = true;
    written.ASK_PLUGIN = false;
    return {
        {"config.ini", quenwick::core::config_text(written)},
        {"legacy.ini", "[settings]\r\norv_exe_path = D:\\Orv\\BIN\\Grana Prismo 2.exe\r\nJPEG_Quality = -3\r\n"
                       "Delete_TIFF = S\xC3\x8C\r\n"},
        {"sections.ini", "; comment\n[other]\nlanguage = it\n[settings]\n# note\nlanguage = IT\njpeg_quality = 150\n"
                         "[Settings]\nask_plugin = off\n"},
        {"values.ini", "\xEF\xBB\xBF[settings]\norv_base_path = /home/ada/100% \"sure\" \xC3\xA8\n"
                       "exiftool_path=/usr/bin/exiftool\nconvert_to_srgb = maybe\nlanguage = fr\n"},
    };
}

// Files written with libtiff itself, for what the TIFF maker has no option
// for: a BigTIFF whose second page leads back to its first (a chain that
// ExifTool would follow for ever), and one row of 9 MB in a single LZW
// strip of a few kilobytes, which the preparation's check and the export
// decode in pieces rather than through libtiff.
std::vector<std::pair<std::string, std::string>> libtiff_seeds(const std::string& dir) {
    std::vector<std::pair<std::string, std::string>> seeds;
    const auto write = [&](const std::string& name, const char* mode, std::uint32_t width, int pages,
                           std::uint16_t compression) {
        const std::string path = platform::join(dir, name);
        TIFF* tif = TIFFOpen(path.c_str(), mode);
        if (!tif) throw std::runtime_error("cannot write " + path);
        std::vector<unsigned char> row(std::size_t{width} * 3);
        for (std::size_t x = 0; x < row.size(); ++x) row[x] = static_cast<unsigned char>(x / 300000);
        for (int page = 0; page < pages; ++page) {
            quenwick::test::set_page_fields(tif, {.width = width, .height = 1, .samples = 3,
                                                  .photometric = PHOTOMETRIC_RGB, .compression = compression});
            if (TIFFWriteScanline(tif, row.data(), 0, 0) < 0 || !TIFFWriteDirectory(tif)) {
                throw std::runtime_error("cannot write " + path);
            }
        }
        TIFFClose(tif);
        std::string bytes = platform::read_file(path);
        platform::remove_file(path);
        return bytes;
    };
    seeds.emplace_back("lzw_9mb_row.tif", write("lzw.tif", "w", 3'000'000, 1, COMPRESSION_LZW));
    std::string big = write("big.tif", "w8", 24, 2, COMPRESSION_NONE);
    // Little-endian BigTIFF: the first directory's offset at 8, each
    // directory an 8-byte count, 20-byte entries and the 8-byte link.
    const auto get = [&big](std::size_t at) {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(big[at + i]);
        return v;
    };
    const std::uint64_t first = get(8);
    const std::uint64_t second = get(first + 8 + 20 * get(first));
    const std::size_t link = static_cast<std::size_t>(second + 8 + 20 * get(second));
    for (int i = 0; i < 8; ++i) big[link + i] = static_cast<char>(first >> (8 * i));
    seeds.emplace_back("bigtiff_page_loop.tif", big);
    return seeds;
}

void put(const std::string& dir, const std::string& name, const std::string& bytes) {
    platform::create_directories(dir);
    platform::write_file(platform::join(dir, name), bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds OUT\n");
        return 1;
    }
    const std::string out = argv[1];
    try {
        for (const char* target : {"page_reader", "page_layout", "vyr_tag"}) {
            platform::create_directories(platform::join(out, target));
        }
        for (const auto& [name, options] : tiff_seeds()) {
            const std::string first = platform::join(platform::join(out, "page_reader"), name);
            quenwick::test::make_tiff(first, options);
            for (const char* target : {"page_layout", "vyr_tag"}) {
                platform::copy_file(first, platform::join(platform::join(out, target), name),
                                    platform::CopyMode::content_only);
            }
        }
        for (const auto& [name, bytes] : libtiff_seeds(out)) {
            for (const char* target : {"page_reader", "page_layout", "vyr_tag"}) {
                put(platform::join(out, target), name, bytes);
            }
        }
        for (const auto& [file, selectors] : kIccSeeds) {
            const std::string profile = platform::read_file(quenwick::test::icc_path(file));
            for (int selector : selectors) {
                char prefix[8];
                std::snprintf(prefix, sizeof prefix, "%02x-", selector);
                put(platform::join(out, "icc"), prefix + file, std::string(1, static_cast<char>(selector)) + profile);
            }
        }
        for (const auto& [name, text] : kJsonSeeds) put(platform::join(out, "json"), name, text);
        for (const auto& [name, text] : settings_seeds()) put(platform::join(out, "settings"), name, text);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fuzz_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
