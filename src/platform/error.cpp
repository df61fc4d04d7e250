// The program's error types and the three ways it shows an error: by kind,
// as "Kind: text", and as a trace for the log. The trace must never throw:
// it is written while another error is being handled.
#include "platform/error.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <typeinfo>

#include <cxxabi.h>

namespace quenwick::platform {

namespace {

std::string with_filename(const std::string& message, const std::optional<std::string>& filename) {
    if (!filename) return message;
    return message + ": '" + *filename + "'";
}

std::string demangled_type_name(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> readable(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(mangled);
}

void append_trace(std::string& out, const std::exception& e, int depth) {
    if (depth > 0) out += "caused by: ";
    out += kind_and_text(e);
    out += '\n';
    if (const auto* own = dynamic_cast<const Error*>(&e)) {
        const std::source_location& where = own->where();
        out += "  raised in ";
        out += where.function_name();
        out += " at ";
        out += where.file_name();
        out += ':';
        out += std::to_string(where.line());
        out += '\n';
    }
    // Errors wrapped with std::throw_with_nested keep their cause.
    if (depth < 16) {
        try {
            std::rethrow_if_nested(e);
        } catch (const std::exception& cause) {
            append_trace(out, cause, depth + 1);
        } catch (...) {
            out += "caused by: an error of unknown type\n";
        }
    }
}

}  // namespace

Error::Error(std::string kind, const std::string& text, std::source_location where)
    : std::runtime_error(text), kind_(std::move(kind)), where_(where) {}

FileSystemError::FileSystemError(std::optional<int> error_number, std::optional<std::uint32_t> windows_error,
                                 std::string message, std::optional<std::string> filename,
                                 std::source_location where)
    : Error(kKind, with_filename(message, filename), where),
      errno_(error_number),
      winerror_(windows_error),
      message_(std::move(message)),
      filename_(std::move(filename)) {}

EncodingError::EncodingError(const std::string& text, std::source_location where) : Error(kKind, text, where) {}

FileSystemError errno_error(int error_number, std::optional<std::string> filename, std::source_location where) {
    // strerror is thread-safe in glibc and in the Microsoft C runtime.
    return FileSystemError(error_number, std::nullopt, std::strerror(error_number), std::move(filename), where);
}

std::string kind_of(const std::exception& e) {
    if (const auto* own = dynamic_cast<const Error*>(&e)) return own->kind();
    return demangled_type_name(e);
}

std::string kind_and_text(const std::exception& e) { return kind_of(e) + ": " + e.what(); }

std::string trace_of(const std::exception& e) {
    try {
        std::string out;
        append_trace(out, e, 0);
        return out;
    } catch (...) {
        return "(the error could not be described)\n";
    }
}

}  // namespace quenwick::platform
