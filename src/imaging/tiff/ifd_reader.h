// A TIFF's directories read from the file's own bytes, not through libtiff.
// libtiff cuts the last character of an ASCII value that lacks its NUL,
// passes over a value it cannot read as if the tag were missing, and gives
// no way to see where a page's strips really lie; this reader shows each
// entry as it is stored. Every read is checked against the file's size.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

namespace quenwick::imaging {

// The file's bytes, read at given offsets.
class RawFile {
public:
    explicit RawFile(const std::string& path);
    ~RawFile();
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;

    const std::string& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    bool holds(std::uint64_t offset, std::uint64_t length) const {
        return offset <= size_ && length <= size_ - offset;
    }
    // Raises TiffError when the bytes lie beyond the end or cannot be read.
    void read(std::uint64_t offset, void* buffer, std::size_t length,
              std::source_location where = std::source_location::current());

private:
    std::string path_;
    std::FILE* file_;
    std::uint64_t size_;
};

// One directory entry as stored. A value of at most the entry's inline size
// (4 bytes, 8 in BigTIFF) lies in `inline_value`; a larger one at `offset`.
struct IfdEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    std::array<unsigned char, 8> inline_value{};
    std::uint64_t offset = 0;
};

struct Ifd {
    std::vector<IfdEntry> entries;
    std::uint64_t next = 0;  // the next directory's offset, 0 at the end of the chain

    const IfdEntry* find(std::uint16_t tag) const;
};

// Bytes of one value of a TIFF field type; 0 for a type this reader does not know.
int type_size(std::uint16_t type);

class IfdReader {
public:
    // Reads the header; raises TiffError when the file is not a TIFF.
    explicit IfdReader(RawFile& raw);

    bool big_endian() const { return big_endian_; }
    bool big_tiff() const { return big_tiff_; }
    std::uint64_t first_directory() const { return first_; }

    // The directory at `offset`, `page` naming it in errors.
    Ifd read_directory(std::uint64_t offset, int page) const;
    // The entry's value as stored; `where` names it in errors.
    std::string value_bytes(const IfdEntry& entry, const std::string& where) const;
    // The values of a SHORT, LONG or LONG8 entry (strip offsets and counts).
    std::vector<std::uint64_t> unsigned_values(const IfdEntry& entry, const std::string& where) const;
    // An integer of `bytes` bytes at `at` in the file's byte order.
    std::uint64_t get(const unsigned char* at, int bytes) const;

    RawFile& raw() const { return raw_; }

    // Follows the chain of pages from the header to its end. Raises
    // TiffError naming the file as damaged when a page's directory lies, in
    // whole or in part, outside the file, or when the chain leads back to a
    // page it has passed. libtiff stops quietly at a loop, but ExifTool
    // follows the chain on its own and, in a BigTIFF, goes round a loop
    // until its time runs out.
    void check_page_chain() const;

private:
    // Raises TiffError naming the caller as the place where it was raised.
    [[noreturn]] void truncated(int page, std::source_location where = std::source_location::current()) const;

    RawFile& raw_;
    bool big_endian_ = false;
    bool big_tiff_ = false;
    std::uint64_t first_ = 0;
};

// check_page_chain on the file at `path`; raises TiffError as it does, and
// for a file that is not a TIFF.
void check_page_chain(const std::string& path);

}  // namespace quenwick::imaging
