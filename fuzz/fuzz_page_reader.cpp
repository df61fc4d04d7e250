// The export's page reader on arbitrary files, with the colour conversion
// behind it: the plain conversion always, and the transform from the page's
// own profile when it carries one. Every band the reader announces is
// decoded and converted, so that a size the reader computes wrongly shows as
// an overrun; for a page that decodes to more than kMaxDecoded bytes only the
// first and the last band are read, which keeps a run short and still
// reaches the end of the page.
#include "fuzz_support.h"
#include "imaging/export/pixel_convert.h"
#include "imaging/export/pixel_reader.h"

#include <memory>
#include <vector>

namespace imaging = quenwick::imaging;

namespace {

constexpr std::uint64_t kMaxDecoded = std::uint64_t{64} << 20;

void read_page(const std::string& path) {
    imaging::PageReader reader(path);
    const imaging::PageLayout& layout = reader.layout();
    std::unique_ptr<imaging::SrgbTransform> transform;
    if (!reader.icc_profile().empty()) {
        try {
            transform = std::make_unique<imaging::SrgbTransform>(reader.icc_profile(), layout);
        } catch (const imaging::ColorError&) {
        }
    }
    const imaging::PixelConverter plain(layout, nullptr);
    std::unique_ptr<imaging::PixelConverter> managed;
    if (transform) managed = std::make_unique<imaging::PixelConverter>(layout, transform.get());

    const std::uint32_t bands = reader.band_count();
    const bool whole = std::uint64_t{layout.row_bytes()} * layout.height <= kMaxDecoded;
    std::vector<std::uint32_t> order;
    if (whole) {
        for (std::uint32_t b = 0; b < bands; ++b) order.push_back(b);
    } else {
        order.push_back(0);
        if (bands > 1 && reader.random_access()) order.push_back(bands - 1);
    }
    std::vector<std::uint16_t> scratch;
    for (std::uint32_t b : order) {
        const std::uint32_t rows = reader.rows_in_band(b);
        if (rows == 0 || std::size_t{rows} * layout.row_bytes() > reader.band_bytes()) {
            quenwick::fuzz::broken("a band is larger than the reader says bands are");
        }
        const std::size_t pixels = std::size_t{rows} * layout.width;
        // Fresh buffers of exactly the announced size, so that the sanitizer
        // sees a write one byte past them.
        std::vector<std::uint8_t> band(std::size_t{rows} * layout.row_bytes());
        std::vector<std::uint8_t> rgb(pixels * 3);
        reader.read_band(b, band.data());
        plain.convert(band.data(), rgb.data(), pixels, scratch);
        if (managed) managed->convert(band.data(), rgb.data(), pixels, scratch);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = quenwick::fuzz::input_file("page.tif", data, size);
    try {
        read_page(path);
    } catch (const quenwick::platform::Error&) {
    }
    return 0;
}
