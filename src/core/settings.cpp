// The settings record and its file, config.ini, and the two folders the
// program works with. The file is always written whole, in one fixed layout,
// and through a temporary file, so that a crash or a full disk never leaves
// a truncated config.ini behind. Reading is lenient about hand edits (line
// ends, comments, letter case of keys) but never guesses at text that is not
// UTF-8: such a file is reported, not silently replaced by defaults.
#include "core/settings.h"

#include "core/constants.h"
#include "core/orv_base.h"
#include "core/texts.h"
#include "core/unicode.h"
#include "platform/platform.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <string_view>
#include <variant>

namespace quenwick::core {
namespace {

#ifdef _WIN32
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

constexpr std::string_view kSection = "settings";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The keys and values of the "settings" section, keys lower-cased; absent
// when the file holds no such section.
using Section = std::map<std::string, std::string, std::less<>>;

std::optional<Section> parse_settings_section(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const std::string lines = normalize_newlines(text);
    std::optional<Section> section;
    bool inside = false;
    std::size_t start = 0;
    while (start <= lines.size()) {
        std::size_t end = lines.find('\n', start);
        if (end == std::string::npos) end = lines.size();
        const std::string_view line = trim_blanks(std::string_view(lines).substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            inside = line.substr(1, line.size() - 2) == kSection;
            if (inside && !section) section.emplace();
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!inside || equals == std::string_view::npos) continue;
        const std::string key = utf8_lower(trim_blanks(line.substr(0, equals)));
        if (!key.empty()) (*section)[key] = std::string(trim_blanks(line.substr(equals + 1)));
    }
    return section;
}

std::optional<std::string> value_of(const Section& section, std::string_view key) {
    const auto it = section.find(key);
    if (it == section.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> non_empty(std::string_view s) {
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

bool is_plugin(std::string_view name) {
    return std::find(PLUGINS.begin(), PLUGINS.end(), name) != PLUGINS.end();
}

// How a field is read from its value text and written back. A missing key,
// and a value the rule cannot use, give the field's default: the value a
// Settings is made with (settings.h), the one place the defaults are written.
struct PathRule {  // trimmed; empty gives absent
    std::optional<std::string> Settings::*field;
};
struct PluginRule {  // one of PLUGINS exactly, else DEFAULT_PLUGIN
    std::string Settings::*field;
};
struct IntRule {
    int Settings::*field;
};
struct FlagRule {
    bool Settings::*field;
};
struct LanguageRule {  // a code with a text table, any letter case, else DEFAULT_LANG
    std::string Settings::*field;
};
using Rule = std::variant<PathRule, PluginRule, IntRule, FlagRule, LanguageRule>;

struct SettingRow {
    std::string_view key;
    Rule rule;
};

// Each setting once: its key in the file and its field. The file holds the
// keys in this order.
constexpr std::array<SettingRow, 11> kSettings = {{
    {"orv_base_path", PathRule{&Settings::ORV_BASE_PATH}},
    {"orv_plugin", PluginRule{&Settings::ORV_PLUGIN}},
    {"exiftool_path", PathRule{&Settings::EXIFTOOL_PATH}},
    {"jpeg_quality", IntRule{&Settings::JPEG_QUALITY}},
    {"convert_to_srgb", FlagRule{&Settings::CONVERT_TO_SRGB}},
    {"delete_tiff", FlagRule{&Settings::DELETE_TIFF}},
    {"rename_jpeg_orv", FlagRule{&Settings::RENAME_JPEG_ORV}},
    {"enable_log", FlagRule{&Settings::ENABLE_LOG}},
    {"language", LanguageRule{&Settings::LANG}},
    {"disclaimer_accepted", FlagRule{&Settings::DISCLAIMER_ACCEPTED}},
    {"ask_plugin", FlagRule{&Settings::ASK_PLUGIN}},
}};

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Clang before 17 deduces no arguments for an aggregate without a guide.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

const Settings& defaults() {
    static const Settings made;
    return made;
}

// Sets the row's field from the value text of its key; absent for a missing key.
void read_row(Settings& s, const SettingRow& row, const std::optional<std::string>& value) {
    const std::string text = value ? std::string(trim_blanks(*value)) : std::string();
    std::visit(Overloaded{
                   [&](const PathRule& r) { s.*r.field = non_empty(text); },
                   [&](const PluginRule& r) { s.*r.field = is_plugin(text) ? text : defaults().*r.field; },
                   [&](const IntRule& r) { s.*r.field = _parse_int(value, defaults().*r.field); },
                   [&](const FlagRule& r) { s.*r.field = _parse_bool(value, defaults().*r.field); },
                   [&](const LanguageRule& r) {
                       const std::string code = utf8_lower(text);
                       s.*r.field = !code.empty() && TRANSLATIONS(code) ? code : defaults().*r.field;
                   },
               },
               row.rule);
}

std::string written_value(const Settings& s, const SettingRow& row) {
    const auto or_default = [](const std::string& v, const std::string& fallback) { return v.empty() ? fallback : v; };
    return std::visit(Overloaded{
                          [&](const PathRule& r) { return (s.*r.field).value_or(""); },
                          [&](const PluginRule& r) { return or_default(s.*r.field, defaults().*r.field); },
                          [&](const IntRule& r) { return std::to_string(s.*r.field); },
                          [&](const FlagRule& r) { return std::string(s.*r.field ? "true" : "false"); },
                          [&](const LanguageRule& r) { return or_default(s.*r.field, defaults().*r.field); },
                      },
                      row.rule);
}

}  // namespace

Settings& settings() {
    static Settings instance;
    return instance;
}

std::string get_app_dir() { return platform::parent_path(platform::executable_path()); }

std::string get_data_dir() {
    std::optional<std::string> base = platform::get_env("LOCALAPPDATA");
    if (!base || base->empty()) base = platform::home_dir();
    if (!base || base->empty())
        throw platform::FileSystemError(std::nullopt, std::nullopt,
                                        "neither LOCALAPPDATA nor a home folder is known", std::nullopt);
    const std::string dir = platform::join(*base, "Quenwick");
    platform::create_directories(dir);
    return dir;
}

std::string get_config_path() { return platform::join(get_data_dir(), CONFIG_FILE); }

std::string get_log_path() { return platform::join(get_data_dir(), LOG_FILE); }

std::string get_runs_dir() { return platform::join(get_data_dir(), "runs"); }

void carica_config() {
    const std::string path = get_config_path();
    Settings loaded;

    if (!platform::is_regular_file(path)) {
        // A device node, a FIFO or a link to one is no settings file: read
        // as a file without the section, and never replaced.
        if (platform::exists(path) && !platform::is_directory(path)) {
            for (const SettingRow& row : kSettings) read_row(loaded, row, std::nullopt);
            settings() = loaded;
            return;
        }
        loaded.ORV_BASE_PATH = autodetect_orv_base();
        settings() = loaded;
        salva_config();
        return;
    }

    std::optional<Section> section;
    try {
        const std::string bytes = platform::read_file(path);
        const std::size_t valid = utf8_valid_prefix(bytes);
        if (valid != bytes.size()) {
            char detail[64];
            std::snprintf(detail, sizeof detail, " (byte 0x%02X at offset %zu)",
                          static_cast<unsigned>(static_cast<unsigned char>(bytes[valid])), valid);
            throw platform::EncodingError("the settings file is not valid UTF-8 text" + std::string(detail) + ": '" +
                                          path + "'");
        }
        section = parse_settings_section(bytes);
    } catch (const platform::FileSystemError&) {
        // A file that cannot be read counts as one without the section.
    }
    const Section values = section.value_or(Section{});

    for (const SettingRow& row : kSettings) read_row(loaded, row, value_of(values, row.key));

    // Older versions kept the plug-in's executable instead of the base folder.
    if (!loaded.ORV_BASE_PATH) {
        const std::string legacy(trim_blanks(value_of(values, "orv_exe_path").value_or("")));
        if (!legacy.empty()) {
            DerivedBase derived = _deriva_base_da_exe(legacy);
            loaded.ORV_BASE_PATH = std::move(derived.base);
            loaded.ORV_PLUGIN = std::move(derived.plugin);
        }
    }
    settings() = loaded;
}

std::string config_text(const Settings& s) {
    std::string text = "[" + std::string(kSection) + "]" + std::string(kLineEnd);
    for (const SettingRow& row : kSettings) {
        text += row.key;
        text += " = ";
        text += written_value(s, row);
        text += kLineEnd;
    }
    text += kLineEnd;
    return text;
}

void salva_config() { platform::write_file_atomic(get_config_path(), config_text(settings())); }

bool _parse_bool(const std::optional<std::string>& value, bool fallback) {
    if (!value) return fallback;
    const std::string word = utf8_lower(trim_blanks(*value));
    for (std::string_view yes : {"1", "true", "yes", "on", "si", "s\xC3\xAC"})
        if (word == yes) return true;
    for (std::string_view no : {"0", "false", "no", "off"})
        if (word == no) return false;
    return fallback;
}

int _parse_int(const std::optional<std::string>& value, int fallback) {
    if (!value) return fallback;
    std::string_view text = trim_blanks(*value);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), is_digit)) return fallback;
    // Accumulated as a negative number, whose range holds INT_MIN.
    constexpr long long kMin = std::numeric_limits<int>::min();
    constexpr long long kMax = std::numeric_limits<int>::max();
    long long n = 0;
    for (char c : text) {
        n = n * 10 - (c - '0');
        if (n < kMin) return fallback;
    }
    if (!negative) {
        if (-n > kMax) return fallback;
        return static_cast<int>(-n);
    }
    return static_cast<int>(n);
}

int read_quality(std::string_view text) {
    text = trim_blanks(text);
    // from_chars takes a minus sign but no plus sign.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Too large or too small for a double: far beyond either end, or as
        // good as zero.
        const std::size_t e = text.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
        value = tiny ? 0.0 : (text.front() == '-' ? -HUGE_VAL : HUGE_VAL);
        ec = std::errc();
    }
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || std::isnan(value))
        return Settings().JPEG_QUALITY;
    // Clamped while still a double, so that no value can overflow the int.
    return static_cast<int>(std::trunc(std::clamp(value, double(QUALITY_MIN), double(QUALITY_MAX))));
}

}  // namespace quenwick::core
