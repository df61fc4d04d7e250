// Which Orv plug-in a run uses and where its executable lies. The sidecar is
// only scanned as text for a plug-in's name (it need not be valid JSON here),
// and the executable is found by file-name patterns matched the way Windows
// matches names: ignoring letter case, with the folder taken literally.
// Nothing here changes a setting or a file.
#include "workflow/plugins.h"

#include "core/constants.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/unicode.h"
#include "platform/platform.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <vector>

namespace quenwick::workflow {

std::optional<std::string> determina_plugin(const std::string& sidecar_path, PluginChooser& chooser,
                                            const core::Settings& s) {
    if (!s.ASK_PLUGIN) return s.ORV_PLUGIN.empty() ? std::string(core::DEFAULT_PLUGIN) : s.ORV_PLUGIN;

    if (platform::is_regular_file(sidecar_path)) {
        if (std::optional<std::string> found = rileva_plugin_da_json(sidecar_path)) {
            core::log_info("Plugin detected from JSON: %s", *found);
            return found;
        }
        core::log_info("Plugin not found in JSON; asking the user.");
    }
    return chooser.scegli_plugin_dialog();
}

std::optional<std::string> rileva_plugin_da_json(const std::string& path) {
    std::string bytes;
    try {
        bytes = platform::read_file(path);
    } catch (const platform::FileSystemError&) {
        return std::nullopt;
    }
    const std::string text = core::utf8_lower(core::decode_utf8_dropping(bytes));
    for (std::string_view name : core::PLUGINS)
        if (text.find(core::utf8_lower(name)) != std::string::npos) return std::string(name);
    return std::nullopt;
}

namespace {

// `*` stands for any run of bytes, every other byte for itself; both sides
// are already lower-cased. Backtracking to the last star keeps this linear
// in practice.
bool wildcard_match(std::string_view pattern, std::string_view name) {
    std::size_t p = 0, n = 0;
    std::size_t star = std::string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p, ++n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

class NamePattern {
public:
    explicit NamePattern(const std::string& pattern) : lower_(core::utf8_lower(pattern)) {}
    bool matches(const std::string& file_name) const {
        // As on Windows' shell and in every glob: a leading star does not
        // reach hidden names.
        if (lower_.starts_with('*') && file_name.starts_with('.')) return false;
        return wildcard_match(lower_, core::utf8_lower(file_name));
    }

private:
    std::string lower_;
};

// A folder that cannot be listed holds nothing we could start.
std::vector<platform::DirEntry> entries_of(const std::string& folder) {
    try {
        return platform::list_directory(folder);
    } catch (const platform::FileSystemError&) {
        return {};
    }
}

void collect_matches(const std::string& folder, const NamePattern& pattern, std::vector<std::string>& out,
                     const std::stop_token& stop) {
    for (const platform::DirEntry& e : entries_of(folder)) {
        if (stop.stop_requested()) return;
        if (e.type == platform::FileType::regular && pattern.matches(e.name))
            out.push_back(platform::join(folder, e.name));
    }
}

// The folder's identity once links are resolved, so that a link back to an
// ancestor is entered only once; absent when it cannot be resolved.
std::optional<std::string> resolved_identity(const std::string& folder) {
    std::error_code ec;
    const std::u8string utf8(folder.begin(), folder.end());
    const std::filesystem::path real = std::filesystem::canonical(std::filesystem::path(utf8), ec);
    if (ec) return std::nullopt;
    const std::u8string out = real.u8string();
    return std::string(out.begin(), out.end());
}

void collect_recursive(const std::string& folder, const NamePattern& pattern, std::set<std::string>& visited,
                       std::vector<std::string>& out, const std::stop_token& stop) {
    if (stop.stop_requested()) return;
    const std::optional<std::string> identity = resolved_identity(folder);
    if (!identity || !visited.insert(*identity).second) return;
    for (const platform::DirEntry& e : entries_of(folder)) {
        if (stop.stop_requested()) return;
        if (e.type == platform::FileType::regular) {
            if (pattern.matches(e.name)) out.push_back(platform::join(folder, e.name));
        } else if (e.type == platform::FileType::directory && !e.name.starts_with('.')) {
            collect_recursive(platform::join(folder, e.name), pattern, visited, out, stop);
        }
    }
}

// Byte order of UTF-8 is the order of code points: "Orv 10" before "Orv 7".
std::optional<std::string> first_in_code_order(const std::vector<std::string>& paths) {
    if (paths.empty()) return std::nullopt;
    return *std::min_element(paths.begin(), paths.end());
}

}  // namespace

std::optional<std::string> _find_plugin_exe(const std::string& base, const std::string& plugin, std::stop_token stop) {
    if (base.empty() || !platform::is_directory(base)) return std::nullopt;

    const NamePattern first("Orv * " + plugin + ".exe");
    const NamePattern second("*" + plugin + "*.exe");
    for (const std::string& folder : {platform::join(base, "bin"), base}) {
        for (const NamePattern* pattern : {&first, &second}) {
            std::vector<std::string> found;
            collect_matches(folder, *pattern, found, stop);
            if (stop.stop_requested()) return std::nullopt;
            if (!found.empty()) return first_in_code_order(found);
        }
    }

    std::vector<std::string> found;
    std::set<std::string> visited;
    collect_recursive(base, first, visited, found, stop);
    if (stop.stop_requested()) return std::nullopt;
    return first_in_code_order(found);
}

}  // namespace quenwick::workflow
