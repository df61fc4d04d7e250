// libjpeg-turbo as the JPEG encoder. libjpeg reports a fatal error by calling
// error_exit and expects it never to return; here it jumps back to the call
// that entered the library, which raises JpegError with libjpeg's message. No
// C++ object lives in the frames that the jump skips. Warnings are dropped:
// the program has no console, and a warning never stops the encoder.
//
// The writer options are libjpeg's defaults: baseline, 4:2:0 chroma
// subsampling, the standard Huffman tables. They let the encoder stream the
// image in a few MCU rows; optimised tables or progressive mode would make
// libjpeg hold the whole image's coefficients.
#include "imaging/export/jpeg_writer.h"

#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace quenwick::imaging {

JpegError::JpegError(const std::string& text, std::source_location where)
    : platform::Error(kKind, text, where) {}

namespace {

struct ErrorManager {
    jpeg_error_mgr pub;  // first, so that libjpeg's pointer is also ours
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void error_exit(j_common_ptr cinfo) {
    auto* manager = reinterpret_cast<ErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, manager->message);
    std::longjmp(manager->jump, 1);
}

void output_message(j_common_ptr) {}

}  // namespace

struct JpegWriter::State {
    jpeg_compress_struct cinfo{};
    ErrorManager errors{};
    bool created = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t rows_written = 0;
    std::vector<JSAMPROW> row_pointers;

    // Runs one libjpeg call; a fatal libjpeg error lands back here.
    template <class F>
    void guarded(const F& call) {
        if (setjmp(errors.jump) != 0) throw JpegError(errors.message);
        call();
    }
};

JpegWriter::JpegWriter(std::FILE* out, std::uint32_t width, std::uint32_t height, int quality,
                       std::string_view icc_profile)
    : state_(std::make_unique<State>()) {
    if (width == 0 || height == 0 || width > JPEG_MAX_SIDE || height > JPEG_MAX_SIDE) {
        throw JpegError("an image of " + std::to_string(width) + " x " + std::to_string(height) +
                        " pixels cannot be stored as JPEG (each side 1 to " +
                        std::to_string(JPEG_MAX_SIDE) + " pixels)");
    }
    State& s = *state_;
    s.width = width;
    s.height = height;
    s.cinfo.err = jpeg_std_error(&s.errors.pub);
    s.errors.pub.error_exit = error_exit;
    s.errors.pub.output_message = output_message;
    s.guarded([&] {
        jpeg_create_compress(&s.cinfo);
        s.created = true;
        jpeg_stdio_dest(&s.cinfo, out);
        s.cinfo.image_width = width;
        s.cinfo.image_height = height;
        s.cinfo.input_components = 3;
        s.cinfo.in_color_space = JCS_RGB;
        jpeg_set_defaults(&s.cinfo);
        jpeg_set_quality(&s.cinfo, quality, TRUE);
        jpeg_start_compress(&s.cinfo, TRUE);
        if (!icc_profile.empty()) {
            jpeg_write_icc_profile(&s.cinfo, reinterpret_cast<const JOCTET*>(icc_profile.data()),
                                   static_cast<unsigned int>(icc_profile.size()));
        }
    });
}

JpegWriter::~JpegWriter() {
    if (state_ && state_->created) jpeg_destroy_compress(&state_->cinfo);
}

void JpegWriter::write_rows(const std::uint8_t* rows, std::uint32_t count) {
    State& s = *state_;
    if (count > s.height - s.rows_written) throw JpegError("more rows written than the image has");
    s.row_pointers.resize(count);
    const std::size_t stride = static_cast<std::size_t>(s.width) * 3;
    for (std::uint32_t i = 0; i < count; ++i) {
        // libjpeg's row type is not const, but the encoder only reads the rows.
        s.row_pointers[i] = const_cast<JSAMPROW>(rows + i * stride);
    }
    std::uint32_t done = 0;
    s.guarded([&] {
        while (done < count) {
            const JDIMENSION n = jpeg_write_scanlines(&s.cinfo, s.row_pointers.data() + done, count - done);
            if (n == 0) break;  // a suspending destination; stdio never suspends
            done += n;
        }
    });
    s.rows_written += done;
    if (done != count) throw JpegError("the JPEG encoder stopped accepting rows");
}

void JpegWriter::finish() {
    State& s = *state_;
    if (s.rows_written != s.height) throw JpegError("the JPEG was finished before all its rows were written");
    s.guarded([&] { jpeg_finish_compress(&s.cinfo); });
}

}  // namespace quenwick::imaging
