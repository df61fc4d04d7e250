// The JPEG encoder (libjpeg-turbo) behind a small class: 8-bit RGB rows in,
// a baseline JPEG with an optional embedded ICC profile out. libjpeg's fatal
// errors become JpegError here, once.
#pragma once

#include "platform/error.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

namespace quenwick::imaging {

class JpegError : public platform::Error {
public:
    static constexpr const char* kKind = "JpegError";
    explicit JpegError(const std::string& text,
                       std::source_location where = std::source_location::current());
};

// libjpeg's largest image side.
inline constexpr std::uint32_t JPEG_MAX_SIDE = 65500;

class JpegWriter {
public:
    // Starts the JPEG on `out`, which stays the caller's to close. `quality`
    // goes to libjpeg unchanged, which clamps it to 1..100. A non-empty
    // `icc_profile` is written in APP2 segments. Raises JpegError.
    JpegWriter(std::FILE* out, std::uint32_t width, std::uint32_t height, int quality,
               std::string_view icc_profile);
    JpegWriter(const JpegWriter&) = delete;
    JpegWriter& operator=(const JpegWriter&) = delete;
    ~JpegWriter();

    // `count` rows of width * 3 bytes, R G B, one after the other.
    void write_rows(const std::uint8_t* rows, std::uint32_t count);
    // Writes the end of the image; every row must have been written.
    void finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quenwick::imaging
