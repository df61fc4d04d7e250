// Digests of what the pages hold, read straight from the file's strip
// tables in pieces: the check that ExifTool's metadata rewrite moved the
// strips but changed no byte of them. The digest is for telling copies
// apart, not a guard against a forger.
#include "imaging/prepare/strip_digest.h"

#include "imaging/tiff/ifd_reader.h"
#include "imaging/tiff/memory_budget.h"
#include "imaging/tiff/tiff_io.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace quenwick::imaging {

namespace {

constexpr std::uint64_t kMultiplier = 0x9FB21C651E98DF25ull;

std::uint64_t load64(const unsigned char* at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
    return v;
}

std::uint64_t rotate(std::uint64_t v, int bits) { return (v << bits) | (v >> (64 - bits)); }

std::uint64_t mix(std::uint64_t v) {
    v ^= v >> 32;
    v *= kMultiplier;
    v ^= v >> 29;
    v *= kMultiplier;
    return v ^ (v >> 32);
}

std::string page_name(int page, const std::string& path) {
    return "page " + std::to_string(page) + " of '" + path + "'";
}

// The strip (or tile) table of one page.
struct StripTable {
    std::vector<std::uint64_t> offsets, counts;
    bool tiled = false;
};

StripTable strip_table(const IfdReader& reader, const Ifd& ifd, int page) {
    StripTable table;
    const IfdEntry* offsets = ifd.find(TIFFTAG_STRIPOFFSETS);
    const IfdEntry* counts = ifd.find(TIFFTAG_STRIPBYTECOUNTS);
    if (!offsets || !counts) {
        offsets = ifd.find(TIFFTAG_TILEOFFSETS);
        counts = ifd.find(TIFFTAG_TILEBYTECOUNTS);
        table.tiled = true;
    }
    const std::string where = page_name(page, reader.raw().path());
    if (!offsets || !counts) throw TiffError(where + " has no strip or tile table");
    table.offsets = reader.unsigned_values(*offsets, "the data locations of " + where);
    table.counts = reader.unsigned_values(*counts, "the data lengths of " + where);
    if (table.offsets.size() != table.counts.size()) {
        throw TiffError(where + " has " + std::to_string(table.offsets.size()) + " data locations but " +
                        std::to_string(table.counts.size()) + " data lengths");
    }
    return table;
}

std::vector<StripDigest> digests_of(RawFile& raw, const StripTable& table, int page) {
    std::vector<StripDigest> out;
    out.reserve(table.offsets.size());
    std::unique_ptr<unsigned char[]> piece;
    for (std::size_t i = 0; i < table.offsets.size(); ++i) {
        if (!raw.holds(table.offsets[i], table.counts[i])) {
            throw TiffError(page_name(page, raw.path()) + " is truncated: " + (table.tiled ? "tile " : "strip ") +
                            std::to_string(i) + " lies beyond the end of the file");
        }
        if (!piece) piece = std::make_unique_for_overwrite<unsigned char[]>(kReadPiece);
        Digest digest;
        for (std::uint64_t done = 0; done < table.counts[i];) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, table.counts[i] - done));
            raw.read(table.offsets[i] + done, piece.get(), n);
            digest.add(piece.get(), n);
            done += n;
        }
        out.push_back({table.counts[i], digest.value()});
    }
    return out;
}

}  // namespace

void Digest::block(const unsigned char* data) {
    for (int lane = 0; lane < 4; ++lane) {
        lanes_[lane] = rotate((lanes_[lane] ^ load64(data + 8 * lane)) * kMultiplier, 31);
    }
}

void Digest::add(const unsigned char* data, std::size_t length) {
    length_ += length;
    if (tail_size_ > 0) {
        const std::size_t n = std::min(length, tail_.size() - tail_size_);
        std::memcpy(tail_.data() + tail_size_, data, n);
        tail_size_ += n;
        data += n;
        length -= n;
        if (tail_size_ < tail_.size()) return;
        block(tail_.data());
        tail_size_ = 0;
    }
    for (; length >= 32; data += 32, length -= 32) block(data);
    std::memcpy(tail_.data(), data, length);
    tail_size_ = length;
}

std::uint64_t Digest::value() const {
    std::uint64_t h = mix(length_);
    for (std::uint64_t lane : lanes_) h = mix(h ^ lane);
    for (std::size_t i = 0; i < tail_size_; ++i) h = (h ^ tail_[i]) * kMultiplier;
    return mix(h);
}

PageDigests read_page_digests(const std::string& path) {
    RawFile raw(path);
    const IfdReader reader(raw);
    PageDigests pages;
    std::uint64_t offset = reader.first_directory();
    for (int page = 0; page < 2; ++page) {
        if (offset == 0) throw TiffError("'" + path + "' has no page " + std::to_string(page));
        const Ifd ifd = reader.read_directory(offset, page);
        pages[page] = digests_of(raw, strip_table(reader, ifd, page), page);
        offset = ifd.next;
    }
    return pages;
}

void check_page_digests(const std::string& path, const PageDigests& written, const std::string& after) {
    const PageDigests now = read_page_digests(path);
    for (int page = 0; page < 2; ++page) {
        const std::vector<StripDigest>& was = written[page];
        const std::vector<StripDigest>& is = now[page];
        const std::string changed = after + " changed the image data of " + page_name(page, path);
        if (is.size() != was.size()) {
            throw TiffError(changed + ": it holds " + std::to_string(is.size()) + " strips or tiles instead of " +
                            std::to_string(was.size()));
        }
        for (std::size_t i = 0; i < is.size(); ++i) {
            if (is[i] != was[i]) throw TiffError(changed + " (strip or tile " + std::to_string(i) + ")");
        }
    }
}

}  // namespace quenwick::imaging
