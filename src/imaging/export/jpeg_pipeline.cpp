// Streams page 0 from libtiff through the colour conversion into libjpeg, one
// band of rows at a time, so that memory stays a few megabytes whatever the
// size of the image. Decoding and converting run on worker threads, each
// with its own libtiff handle, while this thread feeds the encoder the bands
// in order; the bytes written and the log are the same with any number of
// workers. The call stays synchronous: every worker has ended when it
// returns, also on failure.
#include "imaging/export/jpeg_pipeline.h"

#include "core/log.h"
#include "core/photo_files.h"
#include "core/retry.h"
#include "core/settings.h"
#include "imaging/export/jpeg_writer.h"
#include "imaging/export/pixel_convert.h"
#include "imaging/export/pixel_reader.h"
#include "imaging/tiff/decode_workers.h"
#include "imaging/tiff/ifd_reader.h"
#include "platform/file_lock.h"
#include "platform/platform.h"

#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace quenwick::imaging {

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kExifToolSuffix = "_exiftool_tmp";

// Whether the run whose lock has the key `digits` is over (or never was
// one): its lock can be had. A lock that cannot be asked about counts as
// held, so that nothing is removed on a guess.
bool run_is_over(std::string_view digits) {
    try {
        const std::string runs = core::get_runs_dir();
        platform::create_directories(runs);
        return platform::FileLock::try_lock(platform::join(runs, std::string(digits) + ".lock")).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

// A run killed while it wrote the JPEG leaves its temporary file behind (and
// ExifTool's working file of it), and nothing else would ever remove it.
// Only this JPEG's own are touched, and of those only the ones that no live
// run still writes: another photo may make a JPEG of the same name (photo.tif
// with the "_ORV" suffix on, and photo_ORV.tif), and long names that share
// the start of their names share the temporary files' pattern.
void remove_stale_temporaries(const std::string& file_jpeg, std::string_view own_key) {
    const std::string folder = platform::parent_path(file_jpeg);
    const std::string jpeg_name = platform::file_name(file_jpeg);
    std::vector<platform::DirEntry> entries;
    try {
        entries = platform::list_directory(folder.empty() ? "." : folder);
    } catch (const platform::FileSystemError&) {
        return;  // the JPEG's own creation will say what is wrong with the folder
    }
    for (const platform::DirEntry& entry : entries) {
        std::string_view name = entry.name;
        if (name.ends_with(kExifToolSuffix)) name.remove_suffix(kExifToolSuffix.size());
        if (entry.type != platform::FileType::regular || !core::is_jpeg_temporary_of(name, jpeg_name)) continue;
        const std::string_view digits = name.substr(name.size() - 4 - 16, 16);  // before ".tmp"
        if (digits != own_key && !run_is_over(digits)) continue;
        const std::string leftover = platform::join(folder, entry.name);
        try {
            core::retry_on_lock([&] { platform::remove_file(leftover); }, "removal of " + entry.name);
            core::log_warning("Removed %s, left by an interrupted JPEG export", leftover);
        } catch (const platform::FileSystemError&) {
            // Another program holds it; it costs only its space.
        }
    }
}

// The data colour space of an ICC profile is the signature at bytes 16..19
// of its header.
bool describes_rgb(std::string_view profile) { return profile.size() >= 20 && profile.substr(16, 4) == "RGB "; }

class BandPipeline {
public:
    BandPipeline(PageReader& first, const PixelConverter& converter, const std::string& path)
        : first_(first), converter_(converter), path_(path), bands_(first.band_count()) {
        const std::size_t widest_band = first.band_bytes() / first.layout().pixel_bytes();
        const std::size_t per_worker =
            first.band_bytes() + first.working_bytes() + converter.scratch_bytes(widest_band) + 2 * widest_band * 3;
        // The encoder, which the whole export waits for, keeps a processor.
        workers_ = first.random_access() ? decode_workers(per_worker, bands_) : 1;
        // Two slots beyond one per worker let the encoder take a band while
        // every worker is busy with the next ones.
        slots_.resize(workers_ + 2);
    }

    void run(JpegWriter& writer) {
        std::vector<std::thread> threads;
        threads.reserve(workers_);
        try {
            for (unsigned i = 0; i < workers_; ++i) {
                threads.emplace_back([this, i] { work(i); });
            }
            encode(writer);
        } catch (...) {
            stop_with(std::current_exception());
        }
        for (auto& thread : threads) thread.join();
        if (error_) std::rethrow_exception(error_);
    }

private:
    struct Slot {
        ByteBuffer rgb;
        std::uint32_t band = 0;
        bool ready = false;
    };

    void stop_with(std::exception_ptr error) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!error_) error_ = error;
            stopped_ = true;
        }
        changed_.notify_all();
    }

    void encode(JpegWriter& writer) {
        for (std::uint32_t band = 0; band < bands_; ++band) {
            Slot& slot = slots_[band % slots_.size()];
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stopped_ || (slot.ready && slot.band == band); });
                if (stopped_) return;
            }
            // The slot is this thread's until `consumed_` moves past it.
            writer.write_rows(slot.rgb.data(), first_.rows_in_band(band));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                slot.ready = false;
                ++consumed_;
            }
            changed_.notify_all();
        }
    }

    void work(unsigned index) {
        try {
            std::unique_ptr<PageReader> own;
            if (index > 0) own = std::make_unique<PageReader>(path_);
            PageReader& reader = own ? *own : first_;
            const PageLayout& layout = reader.layout();
            ByteBuffer decoded;
            std::vector<std::uint16_t> scratch;
            for (;;) {
                std::uint32_t band = 0;
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    if (stopped_ || next_band_ >= bands_) return;
                    band = next_band_++;
                    changed_.wait(lock, [&] { return stopped_ || band < consumed_ + slots_.size(); });
                    if (stopped_) return;
                }
                Slot& slot = slots_[band % slots_.size()];
                const std::size_t pixels = std::size_t{reader.rows_in_band(band)} * layout.width;
                slot.rgb.resize(pixels * 3);
                if (converter_.passes_through()) {
                    reader.read_band(band, slot.rgb.data());
                } else {
                    decoded.resize(pixels * layout.pixel_bytes());
                    reader.read_band(band, decoded.data());
                    converter_.convert(decoded.data(), slot.rgb.data(), pixels, scratch);
                }
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    slot.band = band;
                    slot.ready = true;
                }
                changed_.notify_all();
            }
        } catch (...) {
            stop_with(std::current_exception());
        }
    }

    PageReader& first_;
    const PixelConverter& converter_;
    const std::string& path_;
    const std::uint32_t bands_;
    unsigned workers_ = 1;
    std::vector<Slot> slots_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint32_t next_band_ = 0;  // the next band a worker takes
    std::uint32_t consumed_ = 0;   // bands the encoder has written
    bool stopped_ = false;
    std::exception_ptr error_;
};

}  // namespace

void write_jpeg_from_tiff(const std::string& file_tiff, const std::string& file_jpeg, int quality,
                          bool convert_to_srgb, const std::string& run_key,
                          const std::function<void(const std::string& temporary)>& complete) {
    remove_stale_temporaries(file_jpeg, run_key);
    // Let go of once the pixels are written: a TIFF this process holds open
    // keeps Windows from removing a second name of it that ExifTool's copy
    // of the metadata may read it by.
    auto reader_handle = std::make_unique<PageReader>(file_tiff);
    PageReader& reader = *reader_handle;
    // The export's metadata copy has ExifTool follow every page of the TIFF:
    // a chain of pages that loops or leaves the file is refused first.
    check_page_chain(file_tiff);
    const PageLayout& layout = reader.layout();
    std::unique_ptr<SrgbTransform> transform;
    // Without conversion the page's own profile goes with the pixels, as
    // long as it describes RGB: a grey or CMYK profile says nothing true of
    // the RGB that the plain conversion makes, and readers reject it.
    std::string_view embedded = describes_rgb(reader.icc_profile()) ? reader.icc_profile() : std::string_view();
    if (convert_to_srgb && !reader.icc_profile().empty()) {
        transform = std::make_unique<SrgbTransform>(reader.icc_profile(), layout);
        embedded = transform->srgb_profile();
    } else if (convert_to_srgb) {
        core::log_warning("sRGB requested but the TIFF has no ICC profile: saving without conversion.");
    }
    const PixelConverter converter(layout, transform.get());

    // Made new, never through a file or a link planted at its name.
    const std::string temporary =
        core::jpeg_temporary_of(file_jpeg, run_key.empty() ? platform::random_name(16, kHexDigits) : run_key);
    // The run's own name: whatever has it now (a link that is no regular
    // file) is this run's to clear.
    if (!run_key.empty() && platform::name_taken(temporary)) core::_remove_quiet(temporary);
    std::FILE* out = platform::create_new_file(temporary);
    try {
        std::setvbuf(out, nullptr, _IOFBF, 1u << 20);
        {
            JpegWriter writer(out, layout.width, layout.height, quality, embedded);
            BandPipeline(reader, converter, file_tiff).run(writer);
            writer.finish();
        }
        std::FILE* written = out;
        out = nullptr;
        if (std::fclose(written) != 0) throw platform::errno_error(errno, temporary);
        reader_handle.reset();
        if (complete) complete(temporary);
        // A scanner or sync client may hold the new file, or an older JPEG, for a moment.
        core::retry_on_lock([&] { platform::replace_file(temporary, file_jpeg); }, "JPEG replace");
    } catch (...) {
        if (out) std::fclose(out);
        core::_remove_quiet(temporary);
        throw;
    }
}

}  // namespace quenwick::imaging
