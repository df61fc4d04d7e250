// The help and log openers. The help page is a data file installed beside
// the program, which is only ever read; the log may be created here, empty,
// so that the viewer has something to show even with the log switched off.
#include "ui/openers.h"

#include "core/log.h"
#include "core/settings.h"
#include "core/texts.h"
#include "platform/error.h"
#include "platform/platform.h"

#include <algorithm>
#include <cstdio>

namespace quenwick::ui {

std::string get_help_path() {
    return platform::join(platform::join(core::get_app_dir(), "help"), HELP_FILE);
}

std::string help_file_address(const std::string& path) {
    std::string slashed = path;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    // A POSIX path brings its own leading slash; the address has three in all.
    std::string_view rest = slashed;
    if (rest.starts_with('/')) rest.remove_prefix(1);
    return "file:///" + std::string(rest);
}

void apri_help(QWidget* parent, Desktop& desktop) {
    const std::string path = get_help_path();
    if (!platform::is_regular_file(path)) {
        core::log_warning("Help file not found: %s", path);
        desktop.show_error(parent, core::t("help_missing", path));
        return;
    }
    // The file itself, with no part of it named: the shell drops a part
    // from a file's address, or hands the whole address to a browser that
    // may not take it. The page shows the browser's language first.
    if (!desktop.open_with_default_app(path)) desktop.open_url(help_file_address(path));
}

void apri_log(QWidget* parent, Desktop& desktop) {
    std::string path;
    try {
        path = core::get_log_path();
    } catch (const platform::FileSystemError& e) {
        // Without a data folder there is no log to show.
        desktop.show_error(parent, core::t("err_open_log", e));
        return;
    }
    // Opened for appending, so that a log another run is writing right now is
    // never emptied; failures here do not matter, the viewer is started anyway.
    try {
        std::fclose(platform::open_file(path, "ab"));
    } catch (const platform::Error&) {
    }
#ifdef _WIN32
    try {
        desktop.start_detached({"notepad.exe", path});
    } catch (const platform::Error&) {
        desktop.show_error(parent, core::t("err_open_log", path));
    }
#else
    if (!desktop.open_with_default_app(path)) desktop.show_error(parent, core::t("err_open_log", path));
#endif
}

}  // namespace quenwick::ui
