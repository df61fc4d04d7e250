// The process-wide settings record, the settings file config.ini and the two
// folders the program works with: the app folder (read only) and the per-user
// data folder (everything the program writes for itself).
#pragma once

#include <optional>
#include <string>

namespace quenwick::core {

inline constexpr const char* CONFIG_FILE = "config.ini";
inline constexpr const char* LOG_FILE = "Quenwick.log";

// Field names as the settings file and the rest of the program know them.
// An empty path counts as absent wherever a path field is used.
struct Settings {
    std::optional<std::string> ORV_BASE_PATH;
    std::string ORV_PLUGIN = "Tinta Prismo";
    std::optional<std::string> EXIFTOOL_PATH;
    int JPEG_QUALITY = 96;
    bool CONVERT_TO_SRGB = true;
    bool DELETE_TIFF = true;
    bool RENAME_JPEG_ORV = false;
    bool ENABLE_LOG = true;
    std::string LANG = "en";
    bool DISCLAIMER_ACCEPTED = false;
    bool ASK_PLUGIN = true;

    bool operator==(const Settings&) const = default;
};

// The single instance. Written only by carica_config, the disclaimer gate and
// the settings window.
Settings& settings();

std::string get_app_dir();     // folder of the executable; never written
std::string get_data_dir();    // created with its parents on every call; raises FileSystemError
std::string get_config_path();
std::string get_log_path();

// Fills settings() from config.ini, creating the file with defaults (and the
// auto-detected base folder) when there is none. Raises only when the data
// folder or a first settings file cannot be created, or the file is not UTF-8.
void carica_config();
// Rewrites config.ini whole from settings(); raises FileSystemError.
void salva_config();

std::optional<std::string> autodetect_orv_base();

struct DerivedBase {
    std::optional<std::string> base;
    std::string plugin;
};
DerivedBase _deriva_base_da_exe(const std::string& exe_path);

bool _parse_bool(const std::optional<std::string>& value, bool fallback);
int _parse_int(const std::optional<std::string>& value, int fallback);

}  // namespace quenwick::core
