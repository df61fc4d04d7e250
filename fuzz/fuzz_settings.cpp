// The settings file reader on arbitrary bytes, through the real loader and
// the real file in a data folder of the target's own. Whatever it loads, a
// save followed by a load must give the same settings back (paths read
// trimmed, as every value is, so a folder taken from a legacy key may lose
// the blanks at its ends and nothing else).
#include "core/settings.h"
#include "core/unicode.h"
#include "fuzz_support.h"

namespace core = quenwick::core;

namespace {

void trim_path(std::optional<std::string>& path) {
    if (!path) return;
    const std::string trimmed(core::trim_blanks(*path));
    path = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool data_folder_set = [] {
        quenwick::platform::set_env("LOCALAPPDATA", quenwick::fuzz::scratch_dir());
        return true;
    }();
    (void)data_folder_set;
    static const std::string config = core::get_config_path();
    quenwick::platform::write_file(config, quenwick::fuzz::as_text(data, size));
    try {
        core::carica_config();
    } catch (const quenwick::platform::Error&) {
        return 0;
    }
    core::Settings loaded = core::settings();
    core::salva_config();
    core::settings() = core::Settings{};
    core::carica_config();
    trim_path(loaded.ORV_BASE_PATH);
    trim_path(loaded.EXIFTOOL_PATH);
    if (!(core::settings() == loaded)) quenwick::fuzz::broken("settings change on a save and a load");
    return 0;
}
