// Directory entries straight from the file. A forged count, offset or entry
// table must end in a TiffError, never in a read past the file or an
// allocation the file's size does not back.
#include "imaging/tiff/ifd_reader.h"

#include "imaging/tiff/tiff_io.h"
#include "platform/platform.h"

#include <tiffio.h>

#include <cstring>
#include <unordered_map>

namespace quenwick::imaging {

RawFile::RawFile(const std::string& path) : path_(path), file_(platform::open_file(path, "rb")), size_(0) {
    // The destructor of a half-made file never runs: close the file here.
    try {
        size_ = platform::status(path).size;
    } catch (...) {
        std::fclose(file_);
        throw;
    }
}

RawFile::~RawFile() { std::fclose(file_); }

void RawFile::read(std::uint64_t offset, void* buffer, std::size_t length, std::source_location where) {
    if (!holds(offset, length)) throw TiffError(path_ + " is truncated: data lies beyond the end of the file", where);
#ifdef _WIN32
    bool placed = _fseeki64(file_, static_cast<long long>(offset), SEEK_SET) == 0;
#else
    bool placed = fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
    if (!placed || std::fread(buffer, 1, length, file_) != length) {
        throw TiffError("cannot read " + path_ + " at offset " + std::to_string(offset), where);
    }
}

const IfdEntry* Ifd::find(std::uint16_t tag) const {
    for (const IfdEntry& e : entries) {
        if (e.tag == tag) return &e;
    }
    return nullptr;
}

int type_size(std::uint16_t type) {
    switch (type) {
    case TIFF_BYTE: case TIFF_ASCII: case TIFF_SBYTE: case TIFF_UNDEFINED: return 1;
    case TIFF_SHORT: case TIFF_SSHORT: return 2;
    case TIFF_LONG: case TIFF_SLONG: case TIFF_FLOAT: case TIFF_IFD: return 4;
    case TIFF_RATIONAL: case TIFF_SRATIONAL: case TIFF_DOUBLE: case TIFF_LONG8: case TIFF_SLONG8: case TIFF_IFD8: return 8;
    default: return 0;
    }
}

IfdReader::IfdReader(RawFile& raw) : raw_(raw) {
    unsigned char head[16] = {};
    if (!raw.holds(0, 8)) throw TiffError(raw.path() + " is not a TIFF: it is too short");
    raw.read(0, head, raw.holds(0, 16) ? 16 : 8);
    if ((head[0] != 'I' || head[1] != 'I') && (head[0] != 'M' || head[1] != 'M')) {
        throw TiffError(raw.path() + " is not a TIFF: it has no byte-order mark");
    }
    big_endian_ = head[0] == 'M';
    const std::uint64_t version = get(head + 2, 2);
    if (version == 42) {
        first_ = get(head + 4, 4);
    } else if (version == 43 && raw.holds(0, 16)) {
        big_tiff_ = true;
        first_ = get(head + 8, 8);
    } else {
        throw TiffError(raw.path() + " is not a TIFF: unknown version " + std::to_string(version));
    }
}

std::uint64_t IfdReader::get(const unsigned char* at, int bytes) const {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        const int shift = big_endian_ ? 8 * (bytes - 1 - i) : 8 * i;
        v |= static_cast<std::uint64_t>(at[i]) << shift;
    }
    return v;
}

void IfdReader::truncated(int page, std::source_location where) const {
    throw TiffError("page " + std::to_string(page) + " of " + raw_.path() + " is truncated", where);
}

Ifd IfdReader::read_directory(std::uint64_t offset, int page) const {
    const int count_size = big_tiff_ ? 8 : 2;
    const int entry_size = big_tiff_ ? 20 : 12;
    const int inline_size = big_tiff_ ? 8 : 4;
    unsigned char head[8];
    if (!raw_.holds(offset, count_size)) truncated(page);
    raw_.read(offset, head, static_cast<std::size_t>(count_size));
    const std::uint64_t entries = get(head, count_size);
    // A BigTIFF count could claim billions; no directory has more entries
    // than there are tag numbers.
    if (entries > 65535) {
        throw TiffError("page " + std::to_string(page) + " of " + raw_.path() + " claims " + std::to_string(entries) +
                        " directory entries");
    }
    if (entries > (raw_.size() - offset - count_size) / entry_size) truncated(page);
    const std::uint64_t table_size = entries * entry_size;
    if (!raw_.holds(offset + count_size, table_size + inline_size)) truncated(page);
    std::vector<unsigned char> table(static_cast<std::size_t>(table_size + inline_size));
    raw_.read(offset + count_size, table.data(), table.size());
    Ifd ifd;
    ifd.next = get(table.data() + table_size, inline_size);
    ifd.entries.reserve(static_cast<std::size_t>(entries));
    for (std::uint64_t i = 0; i < entries; ++i) {
        const unsigned char* e = table.data() + i * entry_size;
        IfdEntry entry;
        entry.tag = static_cast<std::uint16_t>(get(e, 2));
        entry.type = static_cast<std::uint16_t>(get(e + 2, 2));
        entry.count = get(e + 4, big_tiff_ ? 8 : 4);
        const unsigned char* value_field = e + (big_tiff_ ? 12 : 8);
        std::memcpy(entry.inline_value.data(), value_field, static_cast<std::size_t>(inline_size));
        entry.offset = get(value_field, inline_size);
        ifd.entries.push_back(entry);
    }
    return ifd;
}

void IfdReader::check_page_chain() const {
    // libtiff reads no more pages than this either.
    constexpr int kMostPages = 1 << 20;
    const int count_size = big_tiff_ ? 8 : 2;
    const int entry_size = big_tiff_ ? 20 : 12;
    const int inline_size = big_tiff_ ? 8 : 4;
    const auto damaged = [this](int page, const std::string& why) {
        throw TiffError("page " + std::to_string(page) + " of '" + raw_.path() + "' is damaged: " + why);
    };
    std::unordered_map<std::uint64_t, int> seen;  // a directory's offset -> its page
    std::uint64_t offset = first_;
    for (int page = 0; offset != 0; ++page) {
        if (page == kMostPages) {
            damaged(page, "the chain of pages goes on past " + std::to_string(kMostPages) + " pages");
        }
        const auto [earlier, added] = seen.emplace(offset, page);
        if (!added) {
            damaged(page - 1, "its link to the next page leads back to page " + std::to_string(earlier->second) +
                                  ", so the chain of pages loops");
        }
        const std::string outside = "its directory lies outside the file (at offset " + std::to_string(offset) +
                                    ", in a file of " + std::to_string(raw_.size()) + " bytes)";
        unsigned char field[8];
        if (!raw_.holds(offset, count_size)) damaged(page, outside);
        raw_.read(offset, field, static_cast<std::size_t>(count_size));
        const std::uint64_t entries = get(field, count_size);
        if (entries > (raw_.size() - offset - count_size) / entry_size) damaged(page, outside);
        const std::uint64_t next_at = offset + count_size + entries * entry_size;
        if (!raw_.holds(next_at, inline_size)) damaged(page, outside);
        raw_.read(next_at, field, static_cast<std::size_t>(inline_size));
        offset = get(field, inline_size);
    }
}

void check_page_chain(const std::string& path) {
    RawFile raw(path);
    IfdReader(raw).check_page_chain();
}

std::string IfdReader::value_bytes(const IfdEntry& entry, const std::string& where) const {
    const int size = type_size(entry.type);
    if (size == 0) throw TiffError(where + " has the unknown field type " + std::to_string(entry.type));
    if (entry.count > raw_.size() / size) {
        throw TiffError(where + " claims " + std::to_string(entry.count) + " values, more than the file holds");
    }
    const std::uint64_t length = entry.count * size;
    std::string bytes(static_cast<std::size_t>(length), '\0');
    if (length <= static_cast<std::uint64_t>(big_tiff_ ? 8 : 4)) {
        std::memcpy(bytes.data(), entry.inline_value.data(), static_cast<std::size_t>(length));
    } else {
        if (!raw_.holds(entry.offset, length)) throw TiffError(where + " lies beyond the end of the file");
        raw_.read(entry.offset, bytes.data(), bytes.size());
    }
    return bytes;
}

std::vector<std::uint64_t> IfdReader::unsigned_values(const IfdEntry& entry, const std::string& where) const {
    if (entry.type != TIFF_SHORT && entry.type != TIFF_LONG && entry.type != TIFF_LONG8) {
        throw TiffError(where + " has field type " + std::to_string(entry.type) + ", not an unsigned integer");
    }
    const int size = type_size(entry.type);
    const std::string bytes = value_bytes(entry, where);
    std::vector<std::uint64_t> values;
    values.reserve(bytes.size() / size);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t at = 0; at + size <= bytes.size(); at += size) values.push_back(get(data + at, size));
    return values;
}

}  // namespace quenwick::imaging
