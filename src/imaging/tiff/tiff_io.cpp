// libtiff handles for the rest of the program. libtiff reports trouble through
// callbacks; here every message is caught per file, kept with the handle and
// put into the TiffError that the caller sees, so no message goes to the
// console and no failure is lost. The program judges a file by what libtiff
// can and cannot do with it, not by what it grumbles, so warnings alone
// raise nothing; but libtiff often explains a failure only in a warning
// that came before it (a strip table it ignored, say), so the last one is
// kept and shown with the error.
// Every file is opened with a cap on single allocations, so that a hostile
// file fails with an error instead of exhausting memory.
#include "imaging/tiff/tiff_io.h"

#include "imaging/tiff/memory_budget.h"
#include "platform/platform.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "platform/wide_text.h"
#endif

namespace quenwick::imaging {

namespace {

constexpr std::uint64_t kAllocSlack = std::uint64_t{1} << 20;  // libtiff rounds its buffers up

tmsize_t alloc_cap(std::uint64_t wanted) {
    const std::uint64_t cap = std::max(kMaxSingleAlloc, wanted > kMaxSingleAlloc ? wanted + kAllocSlack : 0);
    return static_cast<tmsize_t>(std::min<std::uint64_t>(cap, std::numeric_limits<tmsize_t>::max()));
}
// Messages kept per file; a broken file can make libtiff repeat itself.
constexpr std::size_t kMaxMessages = 8;

}  // namespace

TiffError::TiffError(const std::string& text, std::source_location where)
    : platform::Error("TiffError", text, where) {}

struct TiffFile::State {
    TIFF* tif = nullptr;
    std::string path;
    bool writing = false;
    std::vector<std::string> errors;  // since the last clear_error()
    std::string last_warning;         // likewise

    static std::string format(const char* module, const char* fmt, va_list ap) {
        char text[1024];
        std::vsnprintf(text, sizeof text, fmt, ap);
        return (module && *module) ? std::string(module) + ": " + text : std::string(text);
    }
    static int on_error(TIFF*, void* user_data, const char* module, const char* fmt, va_list ap) {
        auto* self = static_cast<State*>(user_data);
        std::string message = format(module, fmt, ap);
        if (self->errors.size() < kMaxMessages &&
            (self->errors.empty() || self->errors.back() != message)) {
            self->errors.push_back(std::move(message));
        }
        return 1;  // handled: libtiff's global handler would print to stderr
    }
    static int on_warning(TIFF*, void* user_data, const char* module, const char* fmt, va_list ap) {
        std::string message = format(module, fmt, ap);
        // Private tags (the Vyr tag among them) are routine and explain nothing.
        if (message.find("Unknown field with tag") == std::string::npos) {
            static_cast<State*>(user_data)->last_warning = std::move(message);
        }
        return 1;
    }

    static TIFF* open(const std::string& path, const char* mode, State* state, tmsize_t max_alloc) {
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        if (!options) throw TiffError("out of memory opening " + path);
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, max_alloc);
        TIFFOpenOptionsSetErrorHandlerExtR(options, &State::on_error, state);
        TIFFOpenOptionsSetWarningHandlerExtR(options, &State::on_warning, state);
#ifdef _WIN32
        TIFF* tif = nullptr;
        try {
            tif = TIFFOpenWExt(platform::wide_path(path).c_str(), mode, options);
        } catch (const platform::FileSystemError&) {
            // not UTF-8: no such file can exist, and the caller says it cannot be opened
        }
#else
        TIFF* tif = TIFFOpenExt(path.c_str(), mode, options);
#endif
        TIFFOpenOptionsFree(options);
        return tif;
    }

    // The errors, then the last warning: "" when libtiff said nothing.
    std::string messages() const {
        std::string text;
        for (const std::string& e : errors) {
            if (!text.empty()) text += "; ";
            text += e;
        }
        if (!last_warning.empty()) text += (text.empty() ? "" : "; ") + std::string("libtiff warned: ") + last_warning;
        return text;
    }
};

TiffFile::TiffFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
TiffFile::TiffFile(TiffFile&&) noexcept = default;
TiffFile& TiffFile::operator=(TiffFile&& other) noexcept {
    if (this != &other) {
        if (state_ && state_->tif) TIFFClose(state_->tif);
        state_ = std::move(other.state_);
    }
    return *this;
}
TiffFile::~TiffFile() {
    if (state_ && state_->tif) TIFFClose(state_->tif);
}

TiffFile TiffFile::open_read(const std::string& path) {
    // Opening the file once ourselves gives the operating system's own error
    // (a missing file, a file held by another program) instead of libtiff's
    // bare "cannot open".
    std::fclose(platform::open_file(path, "rb"));
    auto state = std::make_unique<State>();
    state->path = path;
    // "m": no memory mapping. A mapped file's pages count as the process's
    // own memory once touched, so reading a large TIFF through the map would
    // make the program as large as the file; plain reads keep it at a strip.
    state->tif = State::open(path, "rm", state.get(), alloc_cap(platform::status(path).size));
    if (!state->tif) {
        std::string why = state->messages();
        throw TiffError("cannot read " + path + " as a TIFF" + (why.empty() ? "" : ": " + why));
    }
    return TiffFile(std::move(state));
}

TiffFile TiffFile::open_write(const std::string& path, ByteOrder order, std::uint64_t largest_buffer) {
    std::fclose(platform::open_file(path, "wb"));
    const char* mode = order == ByteOrder::big_endian ? "wb" : order == ByteOrder::little_endian ? "wl" : "w";
    auto state = std::make_unique<State>();
    state->path = path;
    state->writing = true;
    state->tif = State::open(path, mode, state.get(), alloc_cap(largest_buffer));
    if (!state->tif) {
        std::string why = state->messages();
        throw TiffError("cannot create the TIFF " + path + (why.empty() ? "" : ": " + why));
    }
    return TiffFile(std::move(state));
}

TiffFile TiffFile::create_new(const std::string& path, ByteOrder order, std::uint64_t largest_buffer) {
    const std::intptr_t handle = platform::create_new_file_handle(path);
    const char* mode = order == ByteOrder::big_endian ? "wb" : order == ByteOrder::little_endian ? "wl" : "w";
    auto state = std::make_unique<State>();
    state->path = path;
    state->writing = true;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFF* tif = nullptr;
    if (options) {
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, alloc_cap(largest_buffer));
        TIFFOpenOptionsSetErrorHandlerExtR(options, &State::on_error, state.get());
        TIFFOpenOptionsSetWarningHandlerExtR(options, &State::on_warning, state.get());
        // libtiff's Windows build takes the HANDLE in an int, as handles fit.
        tif = TIFFFdOpenExt(static_cast<int>(handle), path.c_str(), mode, options);
        TIFFOpenOptionsFree(options);
    }
    if (!tif) {
        platform::close_file_handle(handle);  // libtiff closes it only once it has opened it
        std::string why = state->messages();
        throw TiffError("cannot create the TIFF " + path + (why.empty() ? "" : ": " + why));
    }
    state->tif = tif;
    return TiffFile(std::move(state));
}

TIFF* TiffFile::get() const noexcept { return state_ ? state_->tif : nullptr; }

const std::string& TiffFile::path() const noexcept {
    static const std::string none;
    return state_ ? state_->path : none;
}

std::string TiffFile::last_error() const {
    return state_ && !state_->errors.empty() ? state_->errors.back() : std::string();
}

bool TiffFile::has_error() const noexcept { return state_ && !state_->errors.empty(); }

void TiffFile::clear_error() noexcept {
    if (state_) {
        state_->errors.clear();
        state_->last_warning.clear();
    }
}

void TiffFile::fail(const std::string& what, std::source_location where) const {
    std::string why = state_ ? state_->messages() : std::string();
    throw TiffError(why.empty() ? what : what + ": " + why, where);
}

void TiffFile::close(std::source_location where) {
    if (!state_ || !state_->tif) return;
    TIFF* tif = std::exchange(state_->tif, nullptr);
    bool writing = state_->writing;
    // TIFFClose cannot report a failed final write; TIFFFlush can.
    bool flushed = !writing || TIFFFlush(tif) == 1;
    TIFFClose(tif);
    if (!flushed || (writing && !state_->errors.empty())) {
        fail("cannot write " + state_->path, where);
    }
}

}  // namespace quenwick::imaging
