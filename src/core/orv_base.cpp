// Finding the Orv Collection's base folder, below which the plug-ins lie.
// Detection only looks: it lists folders and never fails, so that a first
// start on a machine without the suite (or with a programs folder it may not
// read) still comes up, with the base folder left for the user to set.
#include "core/orv_base.h"

#include "core/constants.h"
#include "core/unicode.h"
#include "platform/platform.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace quenwick::core {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Compares two runs of decimal digits by the numbers they spell, however long.
int compare_digit_runs(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// An entry's version: its first run of digits, "0" when it has none.
std::string_view first_digit_run(std::string_view name) {
    const auto first = std::find_if(name.begin(), name.end(), is_digit);
    if (first == name.end()) return "0";
    const auto last = std::find_if_not(first, name.end(), is_digit);
    return name.substr(static_cast<std::size_t>(first - name.begin()), static_cast<std::size_t>(last - first));
}

}  // namespace

std::optional<std::string> autodetect_orv_base() {
    for (const char* variable : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
        const std::optional<std::string> programs = platform::get_env(variable);
        if (!programs || programs->empty()) continue;
        const std::string vyr = platform::join(*programs, "Vyr");
        if (!platform::is_directory(vyr)) continue;
        std::vector<platform::DirEntry> entries;
        try {
            entries = platform::list_directory(vyr);
        } catch (const platform::FileSystemError&) {
            continue;
        }
        std::optional<std::string> best_path;
        std::string_view best_version;
        for (const platform::DirEntry& entry : entries) {
            const std::string_view name = entry.name;
            if (!name.starts_with("Orv Collection ")) continue;
            const std::string_view version = first_digit_run(name);
            std::string full = platform::join(vyr, entry.name);
            const int order = best_path ? compare_digit_runs(version, best_version) : 1;
            // Byte order of UTF-8 is the order of the characters' codes.
            if (order > 0 || (order == 0 && full > *best_path)) {
                best_path = std::move(full);
                best_version = version;
            }
        }
        if (best_path) return best_path;
    }
    return std::nullopt;
}

DerivedBase _deriva_base_da_exe(const std::string& exe_path) {
    DerivedBase out{std::nullopt, std::string(DEFAULT_PLUGIN)};
    if (exe_path.empty()) return out;

    const std::string folder = platform::parent_path(exe_path);
    const std::string base =
        utf8_lower(platform::file_name(folder)) == "bin" ? platform::parent_path(folder) : folder;
    if (!base.empty()) out.base = base;

    const std::string exe_name = utf8_lower(platform::file_name(exe_path));
    for (std::string_view plugin : PLUGINS) {
        if (exe_name.find(utf8_lower(plugin)) != std::string::npos) {
            out.plugin = std::string(plugin);
            break;
        }
    }
    return out;
}

}  // namespace quenwick::core
