// libtiff at the boundary: files opened with UTF-8 paths, libtiff's error
// reports turned into TiffError once, here, and handles that always close.
#pragma once

#include "platform/error.h"

#include <cstdint>
#include <memory>
#include <source_location>
#include <string>

typedef struct tiff TIFF;

namespace quenwick::imaging {

class TiffError : public platform::Error {
public:
    explicit TiffError(const std::string& text,
                       std::source_location where = std::source_location::current());
};

enum class ByteOrder { native, little_endian, big_endian };

class TiffFile {
public:
    // Raises TiffError (or FileSystemError) with libtiff's own message.
    // libtiff may hold no single buffer larger than 256 MiB or the file.
    static TiffFile open_read(const std::string& path);
    // A new classic TIFF (never BigTIFF), replacing a file of that name.
    // Raw strip copies keep their meaning only in the source's byte order.
    // libtiff may hold no single buffer larger than 256 MiB or
    // `largest_buffer`, whichever is larger.
    static TiffFile open_write(const std::string& path, ByteOrder order = ByteOrder::native,
                               std::uint64_t largest_buffer = 0);
    // The same on a file made new (platform::create_new_file_handle): a
    // file or a link already at the name raises FileSystemError, and libtiff
    // writes through the handle made, never by the name again.
    static TiffFile create_new(const std::string& path, ByteOrder order = ByteOrder::native,
                               std::uint64_t largest_buffer = 0);

    TiffFile(TiffFile&&) noexcept;
    TiffFile& operator=(TiffFile&&) noexcept;
    ~TiffFile();  // closes quietly

    TIFF* get() const noexcept;
    const std::string& path() const noexcept;
    // The last message libtiff reported for this file, or empty.
    std::string last_error() const;
    // Whether libtiff reported an error since opening or the last clear_error()
    // (which forgets the warnings too);
    // some calls report trouble only this way.
    bool has_error() const noexcept;
    void clear_error() noexcept;
    // Raises TiffError: `what`, followed by libtiff's messages when there are
    // any and by the last warning that might explain them. The error names
    // the caller as the place where it was raised.
    [[noreturn]] void fail(const std::string& what,
                           std::source_location where = std::source_location::current()) const;
    // Closes (flushing a file being written); raises TiffError when libtiff reported a failure.
    void close(std::source_location where = std::source_location::current());

private:
    struct State;
    explicit TiffFile(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quenwick::imaging
