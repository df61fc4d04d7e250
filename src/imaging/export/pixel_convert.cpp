// Colour conversion of the export. Little CMS reports failures through a
// callback with a text and returns null; the callback keeps the first text
// of this transform's own context, and the null becomes ColorError with it,
// here, once. The transform is built from the page's own layout (no
// conversion to RGB first), so a profile whose colour space does not match
// the pixels fails to build instead of producing wrong colours.
#include "imaging/export/pixel_convert.h"

#include <cstring>
#include <mutex>

#include <lcms2.h>

namespace quenwick::imaging {

ColorError::ColorError(const std::string& text, std::source_location where)
    : platform::Error(kKind, text, where) {}

namespace {

inline std::uint16_t load16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// 16 bits to 8, rounded to nearest: v * 255 / 65535 = v / 257.
inline std::uint8_t to8(std::uint16_t v) { return static_cast<std::uint8_t>((v + 128u) / 257u); }

template <int Bytes>
inline std::uint8_t sample8(const std::uint8_t* p, int index) {
    if constexpr (Bytes == 1) {
        return p[index];
    } else {
        return to8(load16(p + 2 * index));
    }
}

template <int Bytes>
void plain_rgb(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, int samples) {
    for (std::size_t i = 0; i < pixels; ++i, in += samples * Bytes, out += 3) {
        out[0] = sample8<Bytes>(in, 0);
        out[1] = sample8<Bytes>(in, 1);
        out[2] = sample8<Bytes>(in, 2);
    }
}

template <int Bytes>
void plain_grey(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, int samples, bool min_is_white) {
    const std::uint8_t flip = min_is_white ? 255 : 0;
    for (std::size_t i = 0; i < pixels; ++i, in += samples * Bytes, out += 3) {
        const std::uint8_t g = sample8<Bytes>(in, 0) ^ flip;
        out[0] = out[1] = out[2] = g;
    }
}

template <int Bytes>
void plain_cmyk(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels, int samples) {
    for (std::size_t i = 0; i < pixels; ++i, in += samples * Bytes, out += 3) {
        const unsigned white = 255u - sample8<Bytes>(in, 3);
        for (int c = 0; c < 3; ++c) {
            out[c] = static_cast<std::uint8_t>(((255u - sample8<Bytes>(in, c)) * white + 127u) / 255u);
        }
    }
}

// The index of pixel `i`: its first sample; extra (alpha) samples follow it.
template <int Bytes>
inline std::size_t palette_index(const std::uint8_t* in, std::size_t i, int samples) {
    if constexpr (Bytes == 1) {
        return in[i * samples];
    } else {
        return load16(in + 2 * i * samples);
    }
}

cmsUInt32Number input_format(const PageLayout& layout) {
    if (layout.extra_channels > 7) {
        throw ColorError("Little CMS cannot take pixels with " + std::to_string(layout.extra_channels) +
                         " extra channels");
    }
    // The palette is looked up to 16-bit RGB before the transform: the
    // reader's indices carry no colour of their own.
    if (layout.model == PixelModel::palette) return TYPE_RGB_16;
    cmsUInt32Number space = PT_RGB;
    cmsUInt32Number flavor = 0;
    switch (layout.model) {
    case PixelModel::rgb: space = PT_RGB; break;
    case PixelModel::grey:
        space = PT_GRAY;
        flavor = layout.min_is_white ? 1 : 0;  // Little CMS's "reversed": 0 is white
        break;
    case PixelModel::cmyk: space = PT_CMYK; break;  // TIFF and Little CMS agree: 0 is no ink
    case PixelModel::palette: break;
    }
    return COLORSPACE_SH(space) | CHANNELS_SH(layout.colour_channels) | EXTRA_SH(layout.extra_channels) |
           BYTES_SH(layout.bytes_per_sample) | FLAVOR_SH(flavor);
}

}  // namespace

struct SrgbTransform::Engine {
    std::mutex mutex;
    std::string message;  // the first failure Little CMS reported
    cmsContext context = nullptr;
    cmsHTRANSFORM transform = nullptr;
    std::size_t in_pixel_bytes = 0;

    ~Engine() {
        if (transform) cmsDeleteTransform(transform);
        if (context) cmsDeleteContext(context);
    }

    static void report(cmsContext context, cmsUInt32Number, const char* text) {
        auto* engine = static_cast<Engine*>(cmsGetContextUserData(context));
        if (!engine) return;
        std::lock_guard<std::mutex> lock(engine->mutex);
        if (engine->message.empty() && text) engine->message = text;
    }

    // The error names the caller's line, where it is known what failed.
    [[noreturn]] void fail(const std::string& what, std::source_location where = std::source_location::current()) {
        std::lock_guard<std::mutex> lock(mutex);
        throw ColorError(message.empty() ? what : what + ": " + message, where);
    }
};

namespace {

struct ProfileCloser {
    void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

}  // namespace

SrgbTransform::SrgbTransform(std::string_view source_profile, const PageLayout& layout)
    : engine_(std::make_unique<Engine>()) {
    Engine& e = *engine_;
    e.context = cmsCreateContext(nullptr, &e);
    if (!e.context) throw ColorError("Little CMS could not be started");
    cmsSetLogErrorHandlerTHR(e.context, &Engine::report);

    const cmsUInt32Number format = input_format(layout);
    Profile source(cmsOpenProfileFromMemTHR(e.context, source_profile.data(),
                                            static_cast<cmsUInt32Number>(source_profile.size())));
    if (!source) e.fail("the TIFF's ICC profile cannot be read");
    Profile srgb(cmsCreate_sRGBProfileTHR(e.context));
    if (!srgb) e.fail("Little CMS could not create its sRGB profile");
    e.transform = cmsCreateTransformTHR(e.context, source.get(), format, srgb.get(), TYPE_RGB_8,
                                        INTENT_PERCEPTUAL, 0);
    if (!e.transform) e.fail("no colour transform from the TIFF's ICC profile to sRGB for its pixels");
    e.in_pixel_bytes = T_BYTES(format) * (T_CHANNELS(format) + T_EXTRA(format));

    cmsUInt32Number size = 0;
    if (!cmsSaveProfileToMem(srgb.get(), nullptr, &size) || size == 0) e.fail("the sRGB profile cannot be stored");
    srgb_profile_.resize(size);
    if (!cmsSaveProfileToMem(srgb.get(), srgb_profile_.data(), &size)) e.fail("the sRGB profile cannot be stored");
    srgb_profile_.resize(size);
}

SrgbTransform::~SrgbTransform() = default;

void SrgbTransform::apply(const void* in, std::uint8_t* out, std::size_t pixels) const {
    // cmsDoTransform counts in 32 bits; a band is far smaller, but be exact.
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    const auto* source = static_cast<const std::uint8_t*>(in);
    while (pixels > 0) {
        const std::size_t n = pixels < kChunk ? pixels : kChunk;
        cmsDoTransform(engine_->transform, source, out, static_cast<cmsUInt32Number>(n));
        source += n * engine_->in_pixel_bytes;
        out += n * 3;
        pixels -= n;
    }
}

PixelConverter::PixelConverter(const PageLayout& layout, const SrgbTransform* transform)
    : layout_(layout), transform_(transform) {
    pass_through_ = !transform && layout.model == PixelModel::rgb && layout.bytes_per_sample == 1 &&
                    layout.extra_channels == 0;
    if (!transform && layout.model == PixelModel::palette) {
        const std::size_t entries = layout.colormap[0].size();
        palette_rgb8_.resize(entries * 3);
        for (std::size_t i = 0; i < entries; ++i) {
            for (int c = 0; c < 3; ++c) palette_rgb8_[i * 3 + c] = to8(layout.colormap[c][i]);
        }
    }
}

std::size_t PixelConverter::scratch_bytes(std::size_t pixels) const {
    return transform_ && layout_.model == PixelModel::palette ? pixels * 3 * sizeof(std::uint16_t) : 0;
}

void PixelConverter::convert(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels,
                             std::vector<std::uint16_t>& scratch) const {
    if (!transform_) {
        convert_plain(in, out, pixels);
        return;
    }
    if (layout_.model != PixelModel::palette) {
        transform_->apply(in, out, pixels);
        return;
    }
    scratch.resize(pixels * 3);
    const auto& map = layout_.colormap;
    const int samples = layout_.samples_per_pixel();
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::size_t index =
            layout_.bytes_per_sample == 1 ? palette_index<1>(in, i, samples) : palette_index<2>(in, i, samples);
        scratch[i * 3] = map[0][index];
        scratch[i * 3 + 1] = map[1][index];
        scratch[i * 3 + 2] = map[2][index];
    }
    transform_->apply(scratch.data(), out, pixels);
}

void PixelConverter::convert_plain(const std::uint8_t* in, std::uint8_t* out, std::size_t pixels) const {
    const int samples = layout_.samples_per_pixel();
    const bool wide = layout_.bytes_per_sample == 2;
    switch (layout_.model) {
    case PixelModel::rgb:
        if (pass_through_) {
            std::memcpy(out, in, pixels * 3);
        } else if (wide) {
            plain_rgb<2>(in, out, pixels, samples);
        } else {
            plain_rgb<1>(in, out, pixels, samples);
        }
        break;
    case PixelModel::grey:
        if (wide) {
            plain_grey<2>(in, out, pixels, samples, layout_.min_is_white);
        } else {
            plain_grey<1>(in, out, pixels, samples, layout_.min_is_white);
        }
        break;
    case PixelModel::cmyk:
        if (wide) {
            plain_cmyk<2>(in, out, pixels, samples);
        } else {
            plain_cmyk<1>(in, out, pixels, samples);
        }
        break;
    case PixelModel::palette:
        for (std::size_t i = 0; i < pixels; ++i, out += 3) {
            const std::size_t index = wide ? palette_index<2>(in, i, samples) : palette_index<1>(in, i, samples);
            std::memcpy(out, &palette_rgb8_[index * 3], 3);
        }
        break;
    }
}

}  // namespace quenwick::imaging
