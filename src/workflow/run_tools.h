// The outside programs a run starts, reached through one interface: ExifTool
// (found, checked, and run by the preparation and the export) and the
// plug-in. The program hands a run the real ones; a test may hand it tools
// that answer, fail or hang as its case needs, so that every way out of a
// run can be shown without a child process.
#pragma once

#include "core/settings.h"
#include "imaging/exiftool/exiftool.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quenwick::workflow {

class RunTools {
public:
    virtual ~RunTools() = default;
    // ExifTool beside the program, else the configured one (find_exiftool).
    virtual std::optional<std::string> find_exiftool(const std::optional<std::string>& configured) = 0;
    // Why that ExifTool could not start, told from its files.
    virtual imaging::ExifToolDefect exiftool_defect(const std::string& exiftool) = 0;
    // The preparation: page 0 over page 1 with its metadata, then the recipe
    // into page 1 (duplica_frame0_su_frame1, scrivi_tag_in_tiff).
    virtual void duplica_frame0_su_frame1(const std::string& tiff, const std::string& exiftool) = 0;
    virtual void scrivi_tag_in_tiff(const std::string& tiff, const std::string& recipe, const std::string& exiftool,
                                    const std::string& exiftool_config,
                                    const std::optional<std::string>& recipe_file) = 0;
    // The plug-in's session: `argv` started and waited for; its exit code.
    // Raises FileSystemError when it cannot be started.
    virtual std::int64_t run_plugin(const std::vector<std::string>& argv) = 0;
    // The JPEG of a saved TIFF, its metadata copied in (converti_tiff_jpeg).
    virtual void converti_tiff_jpeg(const std::string& tiff, const std::string& jpeg, const std::string& exiftool,
                                    const core::Settings& settings, const std::string& run_key) = 0;
};

// The real ExifTool and the real plug-in, as child processes.
RunTools& real_run_tools();

}  // namespace quenwick::workflow
