// One measured step of the imaging benchmark, run in a process of its own:
//   prepare TIFF EXIFTOOL RECIPE DATA_DIR  the preparation for a re-edit
//   floor   TIFF EXIFTOOL RECIPE DATA_DIR  what the preparation cannot go below:
//                                          two plain copies and its two ExifTool runs
//   export  TIFF JPEG                      the JPEG export without its metadata copy
// It prints its own peak resident memory as "self_peak_kib=N"; the driver
// takes the time and the peak of the whole process tree.
#include "imaging/exiftool.h"
#include "imaging/jpeg_pipeline.h"
#include "imaging/vyr_tag.h"
#include "platform/platform.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace {

using namespace quenwick;

int usage() {
    std::fprintf(stderr,
                 "usage: bench_imaging_step prepare|floor TIFF EXIFTOOL RECIPE DATA_DIR\n"
                 "       bench_imaging_step export TIFF JPEG\n");
    return 2;
}

void prepare(const std::string& tiff, const std::string& exiftool, const std::string& recipe_file) {
    const std::string config = imaging::ensure_exiftool_config();
    imaging::duplica_frame0_su_frame1(tiff, exiftool);
    imaging::scrivi_tag_in_tiff(tiff, platform::read_file(recipe_file), exiftool, config);
}

// The same file work as the preparation needs at the least, with the same
// ExifTool argument lists; no pixel is decoded or written.
void floor(const std::string& tiff, const std::string& exiftool, const std::string& recipe_file) {
    const std::string config = imaging::ensure_exiftool_config();
    const std::string backup = tiff + ".Quenwick.bak";
    const std::string inner = tiff + ".OrvRun.bak";
    platform::copy_file(tiff, backup, platform::CopyMode::content_only);
    platform::copy_file(tiff, inner, platform::CopyMode::content_only);
    imaging::run_exiftool({exiftool, "-overwrite_original", "-tagsFromFile", inner, "-all:all", "--PreviewImage",
                           "--ThumbnailImage", "-ICC_Profile", tiff});
    imaging::run_exiftool({exiftool, "-config", config, "-overwrite_original", "-IFD0:VyrNonDestructive=",
                           "-IFD1:VyrNonDestructive<=" + recipe_file, tiff});
    platform::remove_file(inner);
    platform::remove_file(backup);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 5 && (args[0] == "prepare" || args[0] == "floor")) {
            platform::set_env("LOCALAPPDATA", args[4]);
            if (args[0] == "prepare") {
                prepare(args[1], args[2], args[3]);
            } else {
                floor(args[1], args[2], args[3]);
            }
        } else if (args.size() == 3 && args[0] == "export") {
            imaging::write_jpeg_from_tiff(args[1], args[2], 96, true);
        } else {
            return usage();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_imaging_step %s: %s\n", args[0].c_str(), platform::kind_and_text(e).c_str());
        return 1;
    }
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    std::printf("self_peak_kib=%ld\n", self.ru_maxrss);
    return 0;
}
