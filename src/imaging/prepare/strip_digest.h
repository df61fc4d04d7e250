// What the two pages of the new file hold, strip by strip: the length and a
// digest of each strip's (or tile's) bytes. ExifTool rewrites the whole file
// when it copies the metadata back and may move the strips; comparing what
// they hold before and after proves that it changed no pixel data.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quenwick::imaging {

struct StripDigest {
    std::uint64_t bytes = 0;
    std::uint64_t digest = 0;
    bool operator==(const StripDigest&) const = default;
};

using PageDigests = std::array<std::vector<StripDigest>, 2>;

// A 64-bit digest of a byte stream fed in pieces of any size. Not
// cryptographic: it tells a rewritten strip from the one written.
class Digest {
public:
    void add(const unsigned char* data, std::size_t length);
    std::uint64_t value() const;

private:
    void block(const unsigned char* data);

    std::array<std::uint64_t, 4> lanes_{0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                                        0x27D4EB2F165667C5ull};
    std::array<unsigned char, 32> tail_{};
    std::size_t tail_size_ = 0;
    std::uint64_t length_ = 0;
};

// The strips of pages 0 and 1 of `path` as the file's own directories
// describe them. Raises TiffError for a file that does not have two such
// pages or whose strips lie beyond its end.
PageDigests read_page_digests(const std::string& path);

// Raises TiffError unless pages 0 and 1 of `path` hold exactly `written`,
// wherever the strips now lie; `after` names what may have changed them.
void check_page_digests(const std::string& path, const PageDigests& written, const std::string& after);

}  // namespace quenwick::imaging
