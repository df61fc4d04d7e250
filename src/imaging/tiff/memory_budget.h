// The memory that reading and writing page 0 may take, set in this one
// place. The preparation and the JPEG export each keep within
// kMemoryBudget whatever the size of the page, for the codecs whose data can
// be decoded in pieces (none, LZW, PackBits, Deflate): the decode buffers of
// all workers together take at most kDecodeMemory, and the rest is left for
// compressed data that libtiff reads whole. A page is never held whole; a
// number the file claims is never trusted to size a buffer beyond these.
//
// For the other codecs (JPEG, say) a strip, row or tile is held whole, by
// one worker, up to kLargestHeldUnit: far beyond any real photograph's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quenwick::imaging {

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

inline constexpr std::uint64_t kMemoryBudget = 64 * kMiB;

// Shared by all decode workers, of the preparation's check and of the export
// alike: their buffers in flight together (see decode_workers.h).
inline constexpr std::size_t kDecodeMemory = 32 * kMiB;
// The most of one strip's compressed data that libtiff reads at once where
// the strip could be decoded in pieces instead.
inline constexpr std::uint64_t kMaxCompressedInMemory = 32 * kMiB;
static_assert(kDecodeMemory + kMaxCompressedInMemory <= kMemoryBudget);

// The stored or compressed bytes that a stream, a digest or a check in
// pieces reads at a time.
inline constexpr std::size_t kReadPiece = 1 * kMiB;
// The preparation's raw copy of compressed strips, a chunk at a time.
inline constexpr std::uint64_t kCopyChunk = 4 * kMiB;
// The preparation's check: a strip larger than this is decoded row by row;
// no row or tile larger is decoded whole where it could go in pieces.
inline constexpr std::uint64_t kMaxDecodeUnit = 8 * kMiB;

// The export's page reader counts a band in the bytes that follow from it:
// the rows as stored (when that differs from the layout), in the reader's
// layout, and as the 8-bit RGB the export makes of them. A stored strip of
// 1-bit samples grows 24-fold on that way, so sizes as stored say little.
//
// Strips are grouped into bands of about this cost.
inline constexpr std::uint64_t kBandTarget = 1 * kMiB;
// No band costs more. A strip that would is read row by row; a row of tiles
// that would is read in parts, each decoding the row's tiles again; a page
// whose single row would is refused.
inline constexpr std::uint64_t kLargestBand = 8 * kMiB;
// The decoding streams of a page whose planes are stored apart, one a
// plane, held from row to row by the one reader that reads such a page.
inline constexpr std::uint64_t kLargestPlaneStreams = 64 * kMiB;
static_assert(kLargestPlaneStreams <= kMemoryBudget);

// The largest row or tile that libtiff is given to decode whole, for a
// codec whose data cannot be decoded in pieces: far beyond any real
// photograph's, and below what a single allocation may ask for. The buffer
// is left unset, so it costs memory only as far as data is decoded into it.
inline constexpr std::uint64_t kLargestHeldUnit = 1024 * kMiB;

// The largest single buffer libtiff may allocate for one file: well above a
// strip or tile of most photographs, well below what a forged count or
// dimension would ask for. A file read may raise it to its own size, and
// no further: what libtiff holds of a file it reads (a strip's compressed
// bytes, a table) lies in the file, so a valid page stored as one strip
// larger than this is read, while a claim that the file's bytes cannot
// back is still refused.
inline constexpr std::uint64_t kMaxSingleAlloc = 256 * kMiB;

}  // namespace quenwick::imaging
