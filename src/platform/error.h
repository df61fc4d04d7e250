// The program's error types. Every error the program raises itself carries a
// kind name (shown to the user as "Kind: text") and the place where it was
// raised, so that the log's trace can say where a failure arose.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

namespace quenwick::platform {

class Error : public std::runtime_error {
public:
    Error(std::string kind, const std::string& text,
          std::source_location where = std::source_location::current());

    const std::string& kind() const noexcept { return kind_; }
    const std::source_location& where() const noexcept { return where_; }

private:
    std::string kind_;
    std::source_location where_;
};

// A failure reported by the operating system for a file, a folder or a child
// process. Windows calls fill both numbers: the Win32 code and the C runtime's
// translation of it into an error number (13 for 5, 32, 33 and other
// access-type codes); POSIX calls fill the error number only.
//
// Its text is the message, followed by ": '" + file name + "'" when a file
// name is known.
class FileSystemError : public Error {
public:
    static constexpr const char* kKind = "FileSystemError";

    FileSystemError(std::optional<int> error_number, std::optional<std::uint32_t> windows_error,
                    std::string message, std::optional<std::string> filename,
                    std::source_location where = std::source_location::current());

    std::optional<int> error_number() const noexcept { return errno_; }
    std::optional<std::uint32_t> windows_error() const noexcept { return winerror_; }
    const std::string& message() const noexcept { return message_; }
    const std::optional<std::string>& filename() const noexcept { return filename_; }

private:
    std::optional<int> errno_;
    std::optional<std::uint32_t> winerror_;
    std::string message_;
    std::optional<std::string> filename_;
};

// Bytes that should be UTF-8 text and are not: a settings file, a sidecar, a
// tag's text. Its text names the file or value and the offending byte.
class EncodingError : public Error {
public:
    static constexpr const char* kKind = "EncodingError";
    explicit EncodingError(const std::string& text, std::source_location where = std::source_location::current());
};

// A FileSystemError for a C library error number, with the C library's text.
FileSystemError errno_error(int error_number, std::optional<std::string> filename,
                            std::source_location where = std::source_location::current());

// The kind name of any error: an Error's own kind; for other exceptions a
// readable type name ("std::bad_alloc" and the like).
std::string kind_of(const std::exception& e);

// "Kind: text", the form in which the workflow and main show an error.
std::string kind_and_text(const std::exception& e);

// A readable account of an error for the log: its kind, its text and, for
// the program's own errors, the function, file and line where it was raised.
std::string trace_of(const std::exception& e);

}  // namespace quenwick::platform
