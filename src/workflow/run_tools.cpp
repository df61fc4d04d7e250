// The tools a run uses in the program: each call goes to the imaging step or
// the process start it stands for.
#include "workflow/run_tools.h"

#include "imaging/export/jpeg_export.h"
#include "imaging/prepare/vyr_tag.h"
#include "platform/platform.h"

namespace quenwick::workflow {
namespace {

// Holds no state and catches nothing: an exception from a step reaches the run with its own type,
// by which message_for_held_file picks the user's message.
class RealRunTools final : public RunTools {
public:
    std::optional<std::string> find_exiftool(const std::optional<std::string>& configured) override {
        // Needs the imaging:: qualifier: the bare name would find this member and call itself
        // without end.
        return imaging::find_exiftool(configured);
    }
    imaging::ExifToolDefect exiftool_defect(const std::string& exiftool) override {
        return imaging::exiftool_defect(exiftool);
    }
    void duplica_frame0_su_frame1(const std::string& tiff, const std::string& exiftool) override {
        imaging::duplica_frame0_su_frame1(tiff, exiftool);
    }
    void scrivi_tag_in_tiff(const std::string& tiff, const std::string& recipe, const std::string& exiftool,
                            const std::string& exiftool_config,
                            const std::optional<std::string>& recipe_file) override {
        // The run gives a recipe_file only while it keeps a journal; repair_interrupted_run
        // removes that file after a kill.
        imaging::scrivi_tag_in_tiff(tiff, recipe, exiftool, exiftool_config, recipe_file);
    }
    // Must not return before the plug-in ends: the run compares modification times right
    // afterwards. The exit code is only logged.
    std::int64_t run_plugin(const std::vector<std::string>& argv) override { return platform::run_and_wait(argv); }
    void converti_tiff_jpeg(const std::string& tiff, const std::string& jpeg, const std::string& exiftool,
                            const core::Settings& settings, const std::string& run_key) override {
        imaging::converti_tiff_jpeg(tiff, jpeg, exiftool, settings, run_key);
    }
};

}  // namespace

RunTools& real_run_tools() {
    // Built at the first call and kept until the program exits, so the reference a Run stores
    // stays valid.
    static RealRunTools tools;
    return tools;
}

}  // namespace quenwick::workflow
