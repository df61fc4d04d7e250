// Runs of the built program, started the way the host starts it: the path of
// a TIFF as the only argument, a data folder of its own whose config.ini has
// the disclaimer accepted and the plug-in suite set, and the plug-in
// simulator installed under a real plug-in's file name. The program runs in
// a process group of its own, so that a test can kill it with everything it
// started, as a power cut or the task manager would.
#pragma once

#include "core/log.h"
#include "platform/platform.h"
#include "support.h"
#include "tiff_maker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quenwick::test {

inline std::string built_program() { return quenwick::test::fixture_program("quenwick"); }

struct ProgramSetup {
    bool delete_tiff = false;
    std::string mode = "in_place";
    int delay_ms = 0;
    // "xcb" without a display makes any attempt to open a window fatal.
    std::string qt_platform = "offscreen";
};

// One folder with everything a run needs; `fresh_photo()` puts the same
// handed-over file and sidecar in place again for every run.
class ProgramScene {
public:
    explicit ProgramScene(const ProgramSetup& setup) : setup_(setup) {
        const std::string bin = platform::join(base, "bin");
        platform::create_directories(bin);
        platform::copy_file(quenwick::test::fixture_program("orv_simulator"), platform::join(bin, "Orv 7 Tinta Prismo.exe"),
                            platform::CopyMode::with_times_and_attributes);
        platform::create_directories(platform::join(data_root.path(), "Quenwick"));
        platform::write_file(platform::join(platform::join(data_root.path(), "Quenwick"), "config.ini"),
                             "[settings]\n"
                             "orv_base_path = " + base + "\n"
                             "orv_plugin = Tinta Prismo\n"
                             "exiftool_path = /usr/bin/exiftool\n"
                             "jpeg_quality = 90\n"
                             "convert_to_srgb = true\n"
                             "delete_tiff = " + (setup.delete_tiff ? "true" : "false") + "\n"
                             "rename_jpeg_orv = false\n"
                             "enable_log = true\n"
                             "language = en\n"
                             "disclaimer_accepted = true\n"
                             "ask_plugin = false\n");
        quenwick::test::TiffOptions options;
        options.icc_profile = quenwick::test::icc_path("sRGB-v4.icc");
        quenwick::test::make_tiff(master_, options);
        original = platform::read_file(master_);
    }

    // The handed-over TIFF and its sidecar in a new, empty photo folder.
    void fresh_photo(const std::string& sidecar) {
        ++run_number_;
        photos = dir / ("photos-" + std::to_string(run_number_));
        platform::create_directories(photos);
        P = platform::join(photos, "IMG_1.tif");
        platform::copy_file(master_, P, platform::CopyMode::with_times_and_attributes);
        platform::write_file(platform::join(photos, "IMG_1.json"), sidecar);
        if (platform::exists(log_path())) platform::remove_file(log_path());
    }

    std::string log_path() const {
        return platform::join(platform::join(data_root.path(), "Quenwick"), "Quenwick.log");
    }
    std::string log_text() const { return quenwick::test::read_file_or_empty(log_path()); }

    // Starts the program in a process group of its own; returns its id.
    // `mode` overrides the setup's plug-in behaviour for this run.
    pid_t start(const std::vector<std::string>& args, const std::optional<std::string>& mode = {}) const {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::size_t eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        env["LOCALAPPDATA"] = data_root.path();
        // A run killed outright leaves its recipe file behind; in the test's
        // own folder it goes away with the test.
        env["TMPDIR"] = data_root.path();
        env["QUENWICK_SIM_MODE"] = mode.value_or(setup_.mode);
        env["QUENWICK_SIM_DELAY_MS"] = std::to_string(setup_.delay_ms);
        // No display at all: a run that shows no window must not need one.
        env["QT_QPA_PLATFORM"] = setup_.qt_platform;
        env.erase("DISPLAY");
        env.erase("WAYLAND_DISPLAY");
        std::vector<std::string> entries;
        for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (std::string& s : entries) envp.push_back(s.data());
        envp.push_back(nullptr);

        std::vector<std::string> argv_strings = {built_program()};
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& s : argv_strings) argv.push_back(s.data());
        argv.push_back(nullptr);

        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), envp.data());
        posix_spawnattr_destroy(&attr);
        if (rc != 0) throw platform::errno_error(rc, argv_strings[0]);
        return pid;
    }

    // The exit status of a program that ended by itself, or -signal.
    static int wait_for(pid_t pid) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    }

    int run(const std::vector<std::string>& args, const std::optional<std::string>& mode = {}) const {
        return wait_for(start(args, mode));
    }

    TempDir dir;
    TempDir data_root;
    const std::string base = dir / platform::join("Vyr", "Orv Collection 7");
    std::string photos, P;
    std::string original;  // the handed-over bytes

private:
    ProgramSetup setup_;
    const std::string master_ = dir / "master.tif";
    int run_number_ = 0;
};

// Every line of the log that begins with `prefix` (after time and level),
// with the rest of the line.
inline std::vector<std::string> log_values(const std::string& log, const std::string& prefix) {
    std::vector<std::string> out;
    for (std::size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
        const std::size_t start = at + prefix.size();
        const std::size_t end = log.find_first_of("\r\n", start);
        out.push_back(log.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
    return out;
}

inline std::vector<std::string> names_in_folder(const std::string& folder) {
    std::vector<std::string> names;
    for (const platform::DirEntry& e : platform::list_directory(folder)) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

#define QUENWICK_REQUIRE_BUILT_PROGRAM()                                                              \
    do {                                                                                              \
        if (!platform::is_regular_file(::quenwick::test::built_program()))                            \
            GTEST_SKIP() << "the program " << ::quenwick::test::built_program() << " is not built yet"; \
    } while (0)

}  // namespace quenwick::test
