// Runs of the built program, started the way the host starts it: the path of
// a TIFF as the only argument, a data folder of its own whose config.ini has
// the disclaimer accepted and the plug-in suite set, and the plug-in
// simulator installed under a real plug-in's file name. The program runs in
// a process group of its own (a job object on Windows), so that a test can
// kill it with everything it started, as a power cut or the task manager would.
#pragma once

#include "core/log.h"
#include "imaging/prepare/vyr_tag.h"
#include "workflow/json.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "support.h"
#include "support/log_reader.h"
#include "tiff_maker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "platform/wide_text.h"

#include <cwctype>

#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace quenwick::test {

#ifdef _WIN32
inline std::string built_program() { return quenwick::test::fixture_program("Quenwick"); }
#else
inline std::string built_program() { return quenwick::test::fixture_program("quenwick"); }
#endif

struct ProgramSetup {
    bool delete_tiff = false;
    std::string mode = "in_place";
    int delay_ms = 0;
    // "xcb" without a display makes any attempt to open a window fatal.
    std::string qt_platform = "offscreen";
    // A program that starts the built one, with its arguments in front of it
    // (setpriv, to run it as an ordinary user).
    std::vector<std::string> launcher = {};
};

// The built program, started with the environment changed as given.
class RunningProgram {
public:
    RunningProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& changes,
                   const std::vector<std::string>& removed);
    ~RunningProgram();
#ifdef _WIN32
    RunningProgram(RunningProgram&& other) noexcept
        : process_(std::exchange(other.process_, nullptr)), job_(std::exchange(other.job_, nullptr)) {}
#else
    RunningProgram(RunningProgram&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
#endif
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // The exit status of a program that ended by itself (-signal natively
    // for one killed by a signal).
    int wait();
    // Whether the program has ended, without waiting.
    bool has_ended();
    // Kills the program and whatever it started, and returns once all of
    // them have ended, so that no file of the run is still open.
    void kill_everything();

private:
#ifdef _WIN32
    HANDLE process_ = nullptr;
    HANDLE job_ = nullptr;
#else
    pid_t pid_ = -1;
#endif
};

#ifdef _WIN32
namespace detail {
struct NoCaseLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
            return std::towupper(x) < std::towupper(y);
        });
    }
};
}  // namespace detail

inline RunningProgram::RunningProgram(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& changes,
                                      const std::vector<std::string>& removed) {
    // Windows keeps variable names without regard to case.
    std::map<std::wstring, std::wstring, detail::NoCaseLess> env;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
            const std::wstring entry = e;
            const std::size_t eq = entry.find(L'=', 1);  // "=C:=C:\..." entries start with '='
            if (eq != std::wstring::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& [k, v] : changes) env[platform::wide(k)] = platform::wide(v);
    for (const std::string& k : removed) env.erase(platform::wide(k));
    std::wstring block;
    for (const auto& [k, v] : env) block += k + L"=" + v + L'\0';
    block += L'\0';

    std::wstring command = platform::wide(platform::windows_command_line(argv));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(platform::wide(argv[0]).c_str(), command.data(), nullptr, nullptr, FALSE,
                          CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &info))
        throw std::runtime_error("cannot start " + argv[0] + ": Windows error " + std::to_string(::GetLastError()));
    // Everything it starts joins its job, and the job dies with the test.
    job_ = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    ::AssignProcessToJobObject(job_, info.hProcess);
    ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
}

inline RunningProgram::~RunningProgram() {
    if (process_) ::CloseHandle(process_);
    if (job_) ::CloseHandle(job_);
}

inline int RunningProgram::wait() {
    ::WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return static_cast<int>(code);
}

inline bool RunningProgram::has_ended() { return ::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0; }

inline void RunningProgram::kill_everything() {
    ::TerminateJobObject(job_, 137);
    ::WaitForSingleObject(process_, INFINITE);
    for (;;) {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
        if (!::QueryInformationJobObject(job_, JobObjectBasicAccountingInformation, &accounting, sizeof accounting,
                                         nullptr) ||
            accounting.ActiveProcesses == 0)
            break;
        ::Sleep(10);
    }
}
#else
inline RunningProgram::RunningProgram(const std::vector<std::string>& argv,
                                      const std::map<std::string, std::string>& changes,
                                      const std::vector<std::string>& removed) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : changes) env[k] = v;
    for (const std::string& k : removed) env.erase(k);
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& s : entries) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings = argv;
    std::vector<char*> args;
    for (std::string& s : argv_strings) args.push_back(s.data());
    args.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    const int rc = posix_spawn(&pid_, args[0], nullptr, &attr, args.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw platform::errno_error(rc, argv[0]);
}

inline RunningProgram::~RunningProgram() = default;

inline int RunningProgram::wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

inline bool RunningProgram::has_ended() {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) != 0;
}

// The test makes itself the subreaper of everything the program started
// (PR_SET_CHILD_SUBREAPER), so the whole group is reaped here.
inline void RunningProgram::kill_everything() {
    ::killpg(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(-1, &status, 0) > 0 || errno == EINTR) {
    }
}
#endif

// One folder with everything a run needs; `fresh_photo()` puts the same
// handed-over file and sidecar in place again for every run.
class ProgramScene {
public:
    explicit ProgramScene(const ProgramSetup& setup) : setup_(setup) {
        const std::string bin = platform::join(base, "bin");
        platform::create_directories(bin);
        platform::copy_file(quenwick::test::fixture_program("orv_simulator"), platform::join(bin, "Orv 7 Tinta Prismo.exe"),
                            platform::CopyMode::with_times_and_attributes);
        // The program's own writer makes the settings file: the disclaimer
        // accepted, the plug-in taken from the settings.
        core::Settings settings;
        settings.ORV_BASE_PATH = base;
        settings.EXIFTOOL_PATH = QUENWICK_EXIFTOOL;
        settings.JPEG_QUALITY = 90;
        settings.DELETE_TIFF = setup.delete_tiff;
        settings.DISCLAIMER_ACCEPTED = true;
        settings.ASK_PLUGIN = false;
        platform::create_directories(platform::join(data_root.path(), "Quenwick"));
        platform::write_file(platform::join(platform::join(data_root.path(), "Quenwick"), core::CONFIG_FILE),
                             core::config_text(settings));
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

    // Starts the program with everything it starts in a group of its own.
    // `mode` overrides the setup's plug-in behaviour for this run.
    RunningProgram start(const std::vector<std::string>& args, const std::optional<std::string>& mode = {}) const {
        std::map<std::string, std::string> changes = {
            {"LOCALAPPDATA", data_root.path()},
            // A run killed outright leaves its recipe file behind; in the
            // test's own folder it goes away with the test.
            {"TMPDIR", data_root.path()},
            {"TMP", data_root.path()},
            {"TEMP", data_root.path()},
            {"QUENWICK_SIM_MODE", mode.value_or(setup_.mode)},
            {"QUENWICK_SIM_DELAY_MS", std::to_string(setup_.delay_ms)},
            {"QT_QPA_PLATFORM", setup_.qt_platform},
        };
        // No display at all: a run that shows no window must not need one.
        const std::vector<std::string> removed = {"DISPLAY", "WAYLAND_DISPLAY"};
        std::vector<std::string> argv = setup_.launcher;
        argv.push_back(built_program());
        argv.insert(argv.end(), args.begin(), args.end());
        return RunningProgram(argv, changes, removed);
    }

    int run(const std::vector<std::string>& args, const std::optional<std::string>& mode = {}) const {
        return start(args, mode).wait();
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

// A missing program is a broken build, not a reason to pass over the test.
#define QUENWICK_REQUIRE_BUILT_PROGRAM()                                                          \
    do {                                                                                          \
        if (!platform::is_regular_file(::quenwick::test::built_program()))                        \
            FAIL() << "the program " << ::quenwick::test::built_program() << " has not been built"; \
    } while (0)

// The plug-in's whole save: a TIFF whose recipe is the earlier one, edited
// once more (the kill and the power-cut tests look for it).
inline bool is_the_plugins_save(const std::string& path) {
    try {
        const std::optional<std::string> tag = imaging::leggi_tag_da_tiff(path);
        if (!tag) return false;
        const workflow::json::Value recipe = workflow::json::parse(*tag);
        const workflow::json::Value* edits = recipe.find("edits");
        return edits && edits->as_number() == "5";
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace quenwick::test
