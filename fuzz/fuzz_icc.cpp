// Little CMS behind the export's colour engine, on arbitrary profiles: the
// first byte picks the pixel layout the transform is built for (every layout
// the page reader can give, and a few it cannot), the rest is the profile.
// A transform that builds is applied to a few pixels of every value.
#include "fuzz_support.h"
#include "imaging/export/pixel_convert.h"

#include <vector>

namespace imaging = quenwick::imaging;

namespace {

imaging::PageLayout layout_for(std::uint8_t selector) {
    imaging::PageLayout layout;
    layout.width = 64;
    layout.height = 1;
    switch (selector & 3) {
    case 0: layout.model = imaging::PixelModel::rgb; layout.colour_channels = 3; break;
    case 1: layout.model = imaging::PixelModel::grey; layout.colour_channels = 1; break;
    case 2: layout.model = imaging::PixelModel::cmyk; layout.colour_channels = 4; break;
    case 3: layout.model = imaging::PixelModel::palette; layout.colour_channels = 1; break;
    }
    layout.bytes_per_sample = (selector & 4) ? 2 : 1;
    layout.min_is_white = (selector & 8) != 0;
    layout.extra_channels = (selector >> 4) & 7;  // up to 7; more is refused
    if (selector & 0x80) layout.extra_channels += 8;
    if (layout.model == imaging::PixelModel::palette) {
        const std::size_t entries = layout.bytes_per_sample == 2 ? 65536 : 256;
        for (int c = 0; c < 3; ++c) {
            layout.colormap[c].resize(entries);
            for (std::size_t i = 0; i < entries; ++i) layout.colormap[c][i] = static_cast<std::uint16_t>(i * (c + 1) * 257);
        }
    }
    return layout;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const imaging::PageLayout layout = layout_for(data[0]);
    const std::string_view profile = quenwick::fuzz::as_text(data + 1, size - 1);
    try {
        const imaging::SrgbTransform transform(profile, layout);
        if (transform.srgb_profile().empty()) quenwick::fuzz::broken("no sRGB profile to embed");
        const imaging::PixelConverter converter(layout, &transform);
        const std::size_t pixels = layout.width;
        std::vector<std::uint8_t> in(pixels * layout.pixel_bytes());
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i * 37);
        std::vector<std::uint8_t> out(pixels * 3);
        std::vector<std::uint16_t> scratch;
        converter.convert(in.data(), out.data(), pixels, scratch);
    } catch (const quenwick::platform::Error&) {
    }
    return 0;
}
