// From the reader's pixel layout to the JPEG's 8-bit RGB: either through a
// Little CMS transform from the page's embedded profile to the built-in sRGB
// profile, or by a plain channel conversion without colour management.
#pragma once

#include "imaging/export/pixel_reader.h"
#include "platform/error.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quenwick::imaging {

// Little CMS could not parse a profile or build a transform.
class ColorError : public platform::Error {
public:
    static constexpr const char* kKind = "ColorError";
    explicit ColorError(const std::string& text,
                        std::source_location where = std::source_location::current());
};

// Perceptual transform, no flags, from `source_profile` to Little CMS's
// built-in sRGB profile, with the page's layout as input and 8-bit RGB as
// output. Raises ColorError. apply() may run on several threads at once.
class SrgbTransform {
public:
    SrgbTransform(std::string_view source_profile, const PageLayout& layout);
    SrgbTransform(const SrgbTransform&) = delete;
    SrgbTransform& operator=(const SrgbTransform&) = delete;
    ~SrgbTransform();

    // The serialised built-in sRGB profile, to embed in the JPEG.
    const std::string& srgb_profile() const { return srgb_profile_; }
    void apply(const void* in, std::uint8_t* out, std::size_t pixels) const;

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
    std::string srgb_profile_;
};

// Turns pixels of the reader's layout into 8-bit RGB: through `transform`
// when there is one, otherwise by plain conversion (extra channels dropped,
// 16 bits rounded to 8, grey repeated, palette looked up, CMYK inverted
// against black). convert() may run on several threads at once.
class PixelConverter {
public:
    PixelConverter(const PageLayout& layout, const SrgbTransform* transform);

    // True when the reader's pixels already are 8-bit RGB and no transform
    // is made: they can go to the encoder as they are.
    bool passes_through() const { return pass_through_; }
    // `scratch` is the caller's own, reused between calls.
    void convert(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels,
                 std::vector<std::uint16_t>& scratch) const;
    // Bytes of scratch a band of `pixels` pixels needs.
    std::size_t scratch_bytes(std::size_t pixels) const;

private:
    void convert_plain(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) const;

    const PageLayout& layout_;
    const SrgbTransform* transform_;
    bool pass_through_ = false;
    std::vector<std::uint8_t> palette_rgb8_;  // plain conversion: R G B per index
};

}  // namespace quenwick::imaging
