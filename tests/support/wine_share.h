// A network share with a name of the test's choosing, as Wine serves one:
// Wine maps \\server\share\... to $WINEPREFIX/dosdevices/unc/server/share.
// Server and share names have no short 8.3 form, on Windows as under Wine,
// so a share named in Cyrillic is a folder that a program reading its
// command line in a Western code page can never be given. Windows only, and
// there only under Wine (elsewhere `available()` is false).
#pragma once

#ifdef _WIN32

#include "platform/platform.h"
#include "support/test_support.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

namespace quenwick::test {

class WineShare {
public:
    explicit WineShare(const std::string& share_name) {
        const std::optional<std::string> prefix = platform::get_env("WINEPREFIX");
        if (!prefix || prefix->empty() || prefix->front() != '/') return;
        static std::atomic<int> counter{0};
        const std::string server =
            "quenwick" + std::to_string(::GetCurrentProcessId()) + "n" + std::to_string(counter.fetch_add(1));
        std::string unix_folder = *prefix + "/dosdevices/unc/" + server;
        std::replace(unix_folder.begin(), unix_folder.end(), '/', '\\');
        server_folder_ = "Z:" + unix_folder;
        platform::create_directories(platform::join(server_folder_, share_name));
        path_ = "\\\\" + server + "\\" + share_name;
    }
    ~WineShare() {
        if (server_folder_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(fs_path(server_folder_), ignored);
    }
    WineShare(const WineShare&) = delete;
    WineShare& operator=(const WineShare&) = delete;

    bool available() const { return !path_.empty(); }
    // "\\server\share"
    const std::string& path() const { return path_; }

private:
    std::string server_folder_;
    std::string path_;
};

}  // namespace quenwick::test

#endif
