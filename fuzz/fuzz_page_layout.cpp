// The preparation's reading of page 0 (its layout, where its strips or
// tiles lie, the decoding check) on arbitrary files, through the step that
// writes page 0 twice into a new file. Whatever the input, it stays as it
// was. When the step succeeds, the new file has exactly two pages holding
// the same strips or tiles, and where the export's page reader can read
// the input, the new page 0 gives the very same pixels.
#include "fuzz_support.h"
#include "imaging/export/pixel_reader.h"
#include "imaging/prepare/page_copy.h"
#include "imaging/tiff/tiff_io.h"

#include <tiffio.h>

#include <optional>
#include <vector>

namespace imaging = quenwick::imaging;

namespace {

constexpr std::uint64_t kMaxCompared = std::uint64_t{16} << 20;

// Page 0 decoded whole by the export's reader, or absent when that reader
// refuses it or it is too large to compare.
std::optional<std::vector<std::uint8_t>> page0_pixels(const std::string& path) {
    try {
        imaging::PageReader reader(path);
        const imaging::PageLayout& layout = reader.layout();
        if (std::uint64_t{layout.row_bytes()} * layout.height > kMaxCompared) return std::nullopt;
        std::vector<std::uint8_t> all(layout.row_bytes() * layout.height);
        std::size_t at = 0;
        for (std::uint32_t b = 0; b < reader.band_count(); ++b) {
            reader.read_band(b, all.data() + at);
            at += std::size_t{reader.rows_in_band(b)} * layout.row_bytes();
        }
        return all;
    } catch (const quenwick::platform::Error&) {
        return std::nullopt;
    }
}

std::vector<std::uint64_t> strile_sizes(TIFF* tif) {
    std::vector<std::uint64_t> sizes(TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif));
    for (std::uint32_t i = 0; i < sizes.size(); ++i) sizes[i] = TIFFGetStrileByteCount(tif, i);
    return sizes;
}

void check_written(const std::string& source, const std::string& target) {
    {
        imaging::TiffFile file = imaging::TiffFile::open_read(target);
        if (TIFFNumberOfDirectories(file.get()) != 2) quenwick::fuzz::broken("the new file has not two pages");
        const std::vector<std::uint64_t> first = strile_sizes(file.get());
        if (!TIFFSetDirectory(file.get(), 1)) quenwick::fuzz::broken("the new file's page 1 cannot be read");
        if (strile_sizes(file.get()) != first) quenwick::fuzz::broken("the new file's pages differ");
    }
    const std::optional<std::vector<std::uint8_t>> before = page0_pixels(source);
    if (before && page0_pixels(target) != before) quenwick::fuzz::broken("the new page 0 has other pixels");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = quenwick::fuzz::as_text(data, size);
    const std::string source = quenwick::fuzz::input_file("source.tif", data, size);
    const std::string target = quenwick::fuzz::scratch_path("two_pages.tif");
    bool written = false;
    try {
        imaging::write_page0_twice(source, target);
        written = true;
    } catch (const quenwick::platform::Error&) {
    }
    if (quenwick::platform::read_file(source) != input) quenwick::fuzz::broken("the source was changed");
    if (written) check_written(source, target);
    return 0;
}
