// The process-wide settings record, the settings file config.ini and the two
// folders the program works with: the app folder (read only) and the per-user
// data folder (everything the program writes for itself).
#pragma once

#include "core/constants.h"
#include "core/texts.h"

#include <optional>
#include <string>
#include <string_view>

namespace quenwick::core {

inline constexpr const char* CONFIG_FILE = "config.ini";  // the settings file, in the data folder
inline constexpr const char* LOG_FILE = "Quenwick.log";   // the log file, in the data folder

// Field names as the settings file and the rest of the program know them,
// each at its default: what a first start writes (with the base folder it
// finds), and what the loader makes of a missing key or a value it cannot
// use. An empty path counts as absent wherever a path field is used.
struct Settings {
    std::optional<std::string> ORV_BASE_PATH;  // the Orv Collection folder the plug-ins lie under
    std::string ORV_PLUGIN{DEFAULT_PLUGIN};    // the plug-in used when none is asked for
    std::optional<std::string> EXIFTOOL_PATH;  // ExifTool, when there is none beside the program
    int JPEG_QUALITY = 96;                     // libjpeg's quality for the JPEG
    bool CONVERT_TO_SRGB = true;               // convert the JPEG to sRGB when the TIFF has a profile
    bool DELETE_TIFF = true;                   // delete the TIFF once the JPEG is made
    bool RENAME_JPEG_ORV = false;              // give the JPEG the _ORV suffix
    bool ENABLE_LOG = true;                    // write the diagnostic log
    std::string LANG{DEFAULT_LANG};            // language of the user texts, a code of LANGUAGES
    bool DISCLAIMER_ACCEPTED = false;          // the disclaimer has been accepted
    bool ASK_PLUGIN = true;                    // take the plug-in from the sidecar, else ask

    bool operator==(const Settings&) const = default;
};

// The range the settings window keeps the JPEG quality in; the loader takes
// any number.
inline constexpr int QUALITY_MIN = 1;
inline constexpr int QUALITY_MAX = 100;

// The single instance. Written only by carica_config, the disclaimer gate and
// the settings window.
Settings& settings();

std::string get_app_dir();     // folder of the executable; never written
std::string get_data_dir();    // created with its parents on every call; raises FileSystemError
std::string get_config_path();
std::string get_log_path();
// "runs" in the data folder, where each run keeps its lock and journal and
// the files it hands to ExifTool; not created here.
std::string get_runs_dir();

// Loads the settings.
// Fills settings() from config.ini, creating the file with defaults (and the
// auto-detected base folder) when there is none. Raises only when the data
// folder or a first settings file cannot be created, or the file is not UTF-8.
void carica_config();
// Saves the settings.
// Rewrites config.ini whole from settings(); raises FileSystemError.
void salva_config();
// The bytes salva_config writes for `s`: the section line, every key in the
// file's order and an empty line, with the platform's line ends. Whatever
// else makes a settings file (a test, a fixture) makes it with this.
std::string config_text(const Settings& s);

// A settings value as yes/no ("true", "yes", "si", "0", ...), else `fallback`.
bool _parse_bool(const std::optional<std::string>& value, bool fallback);
// A settings value as a decimal integer, else `fallback`.
int _parse_int(const std::optional<std::string>& value, int fallback);
// The quality the settings window saves for a typed text: the number, which
// may have a fraction or an exponent, cut toward zero and clamped to
// QUALITY_MIN..QUALITY_MAX; the default quality when the text is no number.
int read_quality(std::string_view text);

}  // namespace quenwick::core
