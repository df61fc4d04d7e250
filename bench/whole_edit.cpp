// The whole-edit benchmark: what the user waits for when the host hands a
// photo (24 MP unless told) with an earlier edit to the built program. The plug-in is the
// test stand-in (orv_simulator) saving in place, and the settings are the
// program's defaults (sRGB JPEG at quality 96, the TIFF deleted afterwards).
// Two waits are measured, the plug-in's own time left out: from the start of
// the program to the plug-in's launch, and from the plug-in's exit to the
// end of the program. The log's timestamps split each into ExifTool's runs
// (from a run's "ExifTool: COMMAND" line to its "ExifTool OK" line) and the
// program's own work (the rest), and each share is set against its floor:
//   the program's own work against one plain copy of the TIFF (cp);
//   ExifTool's runs against the same commands started by hand on the same
//   files, put back as they were (the prepared TIFF is kept through a hard
//   link while the plug-in waits; the plug-in's save is made again by
//   starting the stand-in by hand on it).
// One figure a line, medians over the rounds, the three summary ratios last.
#include "core/settings.h"
#include "platform/platform.h"
#include "workflow/json.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace quenwick;
using Clock = std::chrono::system_clock;  // the clock the log's timestamps are read on
using Seconds = std::chrono::duration<double>;

constexpr auto kTimeout = std::chrono::minutes(10);

platform::CapturedRun run_ok(const std::vector<std::string>& argv) {
    platform::CapturedRun run = platform::run_captured(argv, kTimeout);
    if (run.timed_out || run.exit_code != 0) {
        throw std::runtime_error("'" + argv.at(0) + "' ended with " + std::to_string(run.exit_code) + ": " + run.err +
                                 run.out);
    }
    return run;
}

// A program on the PATH, as a shell finds it (run_captured takes a path).
std::string on_path(const std::string& name) {
    const std::string path = platform::get_env("PATH").value_or("/usr/bin:/bin");
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t end = std::min(path.find(':', start), path.size());
        const std::string candidate = platform::join(path.substr(start, end - start), name);
        if (end > start && platform::is_regular_file(candidate)) return candidate;
        start = end + 1;
    }
    throw std::runtime_error(name + " is not on the PATH");
}

// The wall time of one command started the way one starts it by hand.
double timed(const std::vector<std::string>& argv) {
    const auto start = std::chrono::steady_clock::now();
    run_ok(argv);
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void print(const std::string& key, double value) { std::printf("%s=%.3f\n", key.c_str(), value); }

// ---- the log ----------------------------------------------------------------

struct Entry {
    Clock::time_point at;
    std::string message;
};

// "2026-12-21 10:31:45,811 [INFO] message": local time to the millisecond.
std::optional<Entry> parse_entry(const std::string& line) {
    std::tm tm{};
    int ms = 0;
    char level[16];
    int used = 0;
    if (std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d,%3d [%15[A-Z]] %n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms, level, &used) < 8 ||
        used == 0)
        return std::nullopt;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    std::string message = line.substr(static_cast<std::size_t>(used));
    if (!message.empty() && message.back() == '\r') message.pop_back();
    return Entry{Clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(ms), message};
}

struct ExifToolRun {
    std::vector<std::string> argv;  // as the log shows the command
    double seconds = 0;
    bool before_plugin = false;
};

struct EditLog {
    Clock::time_point first, launch, exit;
    std::vector<ExifToolRun> runs;
};

// The inverse of the log's command line: arguments with a blank stand in
// double quotes.
std::vector<std::string> split_command(const std::string& text) {
    std::vector<std::string> args;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        std::size_t end;
        if (text[i] == '"') {
            end = text.find("\" ", i + 1);
            if (end == std::string::npos) end = text.size() - 1;
            args.push_back(text.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            end = std::min(text.find(' ', i), text.size());
            args.push_back(text.substr(i, end - i));
            i = end;
        }
    }
    return args;
}

EditLog read_log(const std::string& path) {
    const std::string text = platform::read_file(path);
    std::vector<Entry> entries;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (std::optional<Entry> e = parse_entry(text.substr(start, end - start))) entries.push_back(*e);
        start = end + 1;
    }
    EditLog log;
    std::optional<Clock::time_point> launch, exit;
    std::optional<Entry> command;  // the last "ExifTool: ..." line; the runs never overlap
    if (!entries.empty()) log.first = entries.front().at;
    for (const Entry& e : entries) {
        if (e.message.starts_with("Launching Orv")) launch = e.at;
        if (e.message.starts_with("Orv exited")) exit = e.at;
        if (e.message.starts_with("ExifTool: ")) command = e;
        if (e.message.starts_with("ExifTool OK") && command) {
            ExifToolRun run;
            run.argv = split_command(command->message.substr(std::string_view("ExifTool: ").size()));
            run.seconds = Seconds(e.at - command->at).count();
            run.before_plugin = !launch;
            log.runs.push_back(run);
            command.reset();
        }
    }
    if (!launch || !exit || log.runs.empty())
        throw std::runtime_error(path + " shows no launch and exit of the plug-in, or no ExifTool run:\n" + text);
    log.launch = *launch;
    log.exit = *exit;
    return log;
}

// ---- one edit ----------------------------------------------------------------

struct Scene {
    std::string bin, work, source, photos, photo, sidecar, jpeg, data, tmp, go, record, prepared;
    std::string sidecar_text;
};

struct Round {
    double to_plugin = 0, to_plugin_exiftool = 0, after_plugin = 0, after_plugin_exiftool = 0, startup = 0;
    double by_hand_before = 0, by_hand_after = 0, copy = 0;
    std::vector<double> runs, runs_by_hand;
};

void clear_photos(const Scene& s) {
    if (platform::is_directory(s.photos)) {
        for (const platform::DirEntry& e : platform::list_directory(s.photos))
            platform::remove_file(platform::join(s.photos, e.name));
    }
    platform::create_directories(s.photos);
    for (const platform::DirEntry& e : platform::list_directory(s.tmp))
        platform::remove_file(platform::join(s.tmp, e.name));
    for (const std::string& path : {s.go, s.record, s.prepared, core::get_log_path()})
        if (platform::exists(path)) platform::remove_file(path);
}

// The path an ExifTool argument names, if it names one: the argument, or
// what follows "<=" (a tag's value taken from a file).
std::optional<std::string> named_path(const std::string& arg) {
    const std::size_t from = arg.find("<=");
    const std::string path = from == std::string::npos ? arg : arg.substr(from + 2);
    if (path.empty() || path.front() != '/') return std::nullopt;
    return path;
}

// Puts back each file that an ExifTool run before the plug-in was given and
// that the edit has since removed, as it was when that run started.
void put_back(const Scene& s, const std::vector<ExifToolRun>& runs, const std::string& tag) {
    platform::replace_file(s.prepared, s.photo);
    for (const ExifToolRun& run : runs) {
        if (!run.before_plugin) continue;
        for (std::size_t i = 1; i < run.argv.size(); ++i) {
            const std::optional<std::string> path = named_path(run.argv[i]);
            if (!path || platform::exists(*path)) continue;
            if (path->ends_with(".OrvRun.bak")) {
                platform::copy_file(s.source, *path, platform::CopyMode::content_only);  // the handed-over file
            } else if (platform::parent_path(*path) == s.tmp) {
                platform::write_file(*path, tag);  // the recipe, as the tag holds it
            } else {
                throw std::runtime_error("the log names a file that this benchmark cannot put back: " + *path);
            }
        }
    }
}

Round one_edit(const Scene& s, bool copy_first) {
    Round r;
    auto copy_floor = [&] {
        const std::string copy = platform::join(s.work, "copy.tif");
        r.copy = timed({on_path("cp"), s.source, copy});
        platform::remove_file(copy);
    };
    clear_photos(s);
    platform::copy_file(s.source, s.photo, platform::CopyMode::content_only);
    platform::write_file(s.sidecar, s.sidecar_text);
    if (copy_first) copy_floor();

    // The edit, with the plug-in held until the prepared TIFF has a second
    // name that its save in place leaves alone.
    Clock::time_point start, end;
    platform::CapturedRun edit;
    std::exception_ptr failed;
    std::atomic<bool> over = false;
    std::thread program([&] {
        try {
            start = Clock::now();
            edit = platform::run_captured({platform::join(s.bin, "quenwick"), s.photo}, kTimeout);
            end = Clock::now();
        } catch (...) {
            failed = std::current_exception();
        }
        over = true;
    });
    const auto give_up = std::chrono::steady_clock::now() + kTimeout;
    while (!platform::exists(s.record) && !over && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (platform::exists(s.record)) platform::create_hard_link(s.photo, s.prepared);
    platform::write_file(s.go, "");
    program.join();
    if (failed) std::rethrow_exception(failed);
    if (edit.timed_out || edit.exit_code != 0 || !platform::exists(s.jpeg) || !platform::exists(s.prepared)) {
        throw std::runtime_error("the edit failed (exit " + std::to_string(edit.exit_code) + "): " + edit.err +
                                 edit.out + "\n" + platform::read_file(core::get_log_path()));
    }
    if (!copy_first) copy_floor();

    const EditLog log = read_log(core::get_log_path());
    r.startup = Seconds(log.first - start).count();
    r.to_plugin = Seconds(log.launch - start).count();
    r.after_plugin = Seconds(end - log.exit).count();
    for (const ExifToolRun& run : log.runs) {
        (run.before_plugin ? r.to_plugin_exiftool : r.after_plugin_exiftool) += run.seconds;
        r.runs.push_back(run.seconds);
    }

    // The same ExifTool commands by hand, on the files as each run found them.
    const workflow::json::Value given = workflow::json::parse(platform::read_file(s.record));
    const workflow::json::Value* tag = given.find("tag");
    put_back(s, log.runs, tag && tag->kind() == workflow::json::Value::Kind::string ? tag->as_string() : "");
    bool saved = false;
    for (const ExifToolRun& run : log.runs) {
        if (!run.before_plugin && !saved) {
            run_ok({platform::join(s.bin, "orv_simulator"), s.photo});
            saved = true;
        }
        // The metadata copy went into the JPEG's temporary file, which has
        // since taken the JPEG's name: by hand it goes into the JPEG.
        std::vector<std::string> argv = run.argv;
        for (std::string& arg : argv)
            if (arg.starts_with(s.jpeg + ".Quenwick-") && arg.ends_with(".tmp") && !platform::exists(arg)) arg = s.jpeg;
        const double seconds = timed(argv);
        (run.before_plugin ? r.by_hand_before : r.by_hand_after) += seconds;
        r.runs_by_hand.push_back(seconds);
    }
    return r;
}

int usage() {
    std::fprintf(stderr,
                 "usage: bench_whole_edit --work DIR [--rounds N] [--edit-size WxH] [--exiftool PATH] [--icc FILE]\n"
                 "       (other options of bench/run are ignored)\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt = {{"--rounds", "5"},
                                              {"--edit-size", "6000x4000"},
                                              {"--exiftool", "/usr/bin/exiftool"},
                                              {"--icc", QUENWICK_BENCH_ICC}};
    for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
    if (!opt.count("--work") || argc % 2 == 0) return usage();
    try {
        Scene s;
        s.bin = platform::parent_path(platform::executable_path());
        s.work = platform::join(opt["--work"], "edit");
        s.source = platform::join(s.work, "source.tif");
        s.photos = platform::join(s.work, "photos");
        s.photo = platform::join(s.photos, "IMG_1.tif");
        s.sidecar = platform::join(s.photos, "IMG_1.json");
        s.jpeg = platform::join(s.photos, "IMG_1.jpg");
        s.data = platform::join(s.work, "data");
        s.tmp = platform::join(s.work, "tmp");
        s.go = platform::join(s.work, "go");
        s.record = platform::join(s.work, "plugin.json");
        s.prepared = platform::join(s.work, "prepared.tif");
        s.sidecar_text = "{\n  \"plugin\": \"Tinta Prismo\",\n  \"edits\": 1,\n  \"look\": {\"warmth\": 0.3}\n}\n";
        const int rounds = std::max(1, std::stoi(opt["--rounds"]));
        const std::string size = opt["--edit-size"];
        const std::size_t x = size.find('x');
        if (x == std::string::npos) return usage();
        const double mp = std::stod(size.substr(0, x)) * std::stod(size.substr(x + 1)) / 1e6;
        const std::string label = std::to_string(static_cast<int>(mp + 0.5)) + "mp";

        const std::string suite = platform::join(platform::join(s.work, "Vyr"), "Orv Collection 7");
        platform::create_directories(platform::join(suite, "bin"));
        platform::create_directories(s.tmp);
        platform::copy_file(platform::join(s.bin, "orv_simulator"), platform::join(suite, "bin/Orv 7 Tinta Prismo.exe"),
                            platform::CopyMode::with_times_and_attributes);

        // What the program and the stand-in read; set here, inherited by both.
        platform::set_env("LOCALAPPDATA", s.data);
        platform::set_env("TMPDIR", s.tmp);
        platform::set_env("QT_QPA_PLATFORM", "offscreen");
        platform::set_env("QUENWICK_SIM_MODE", "in_place");
        platform::set_env("QUENWICK_SIM_DELAY_MS", "0");
        platform::set_env("QUENWICK_SIM_WAIT_FOR", s.go);
        platform::set_env("QUENWICK_SIM_RECORD", s.record);
        platform::set_env("QUENWICK_SIM_EXIFTOOL", opt["--exiftool"]);

        // The program's defaults, with the disclaimer accepted and the plug-in
        // taken from the settings, written by the program's own writer.
        core::Settings& settings = core::settings();
        settings = core::Settings();
        settings.ORV_BASE_PATH = suite;
        settings.ORV_PLUGIN = "Tinta Prismo";
        settings.EXIFTOOL_PATH = opt["--exiftool"];
        settings.ENABLE_LOG = true;
        settings.DISCLAIMER_ACCEPTED = true;
        settings.ASK_PLUGIN = false;
        core::salva_config();

        run_ok({platform::join(s.bin, "make_test_tiff"), s.source, "--width", size.substr(0, x), "--height",
                size.substr(x + 1), "--bits", "16", "--color", "rgb", "--compression", "deflate", "--icc",
                opt["--icc"]});
        std::printf("edit_size_%s=%s\n", label.c_str(), size.c_str());
        print("edit_tiff_mib_" + label, platform::status(s.source).size / 1048576.0);

        std::vector<Round> all;
        for (int i = 0; i < rounds; ++i) {
            all.push_back(one_edit(s, i % 2 == 1));
            if (all.back().runs.size() != all.front().runs.size())
                throw std::runtime_error("the edits ran ExifTool different numbers of times");
        }
        clear_photos(s);

        auto med = [&](double Round::*field) {
            std::vector<double> v;
            for (const Round& r : all) v.push_back(r.*field);
            return median(v);
        };
        const double to_plugin = med(&Round::to_plugin), after_plugin = med(&Round::after_plugin);
        const double et_before = med(&Round::to_plugin_exiftool), et_after = med(&Round::after_plugin_exiftool);
        std::vector<double> own_before, own_after;
        for (const Round& r : all) {
            own_before.push_back(r.to_plugin - r.to_plugin_exiftool);
            own_after.push_back(r.after_plugin - r.after_plugin_exiftool);
        }
        const double copy = med(&Round::copy);
        const double by_hand_before = med(&Round::by_hand_before), by_hand_after = med(&Round::by_hand_after);

        print("edit_to_plugin_seconds_" + label, to_plugin);
        print("edit_to_plugin_exiftool_seconds_" + label, et_before);
        print("edit_to_plugin_exiftool_by_hand_seconds_" + label, by_hand_before);
        print("edit_to_plugin_own_seconds_" + label, median(own_before));
        print("edit_startup_seconds_" + label, med(&Round::startup));
        print("edit_after_plugin_seconds_" + label, after_plugin);
        print("edit_after_plugin_exiftool_seconds_" + label, et_after);
        print("edit_after_plugin_exiftool_by_hand_seconds_" + label, by_hand_after);
        print("edit_after_plugin_own_seconds_" + label, median(own_after));
        print("edit_copy_seconds_" + label, copy);
        const std::size_t runs = all.front().runs.size();
        for (std::size_t i = 0; i < runs; ++i) {
            std::vector<double> in_edit, by_hand;
            for (const Round& r : all) {
                in_edit.push_back(r.runs[i]);
                by_hand.push_back(r.runs_by_hand[i]);
            }
            const std::string n = std::to_string(i + 1);
            print("edit_exiftool_run" + n + "_seconds_" + label, median(in_edit));
            print("edit_exiftool_run" + n + "_by_hand_seconds_" + label, median(by_hand));
        }
        print("edit_to_plugin_own_vs_copy_ratio", median(own_before) / copy);
        print("edit_after_plugin_own_vs_copy_ratio", median(own_after) / copy);
        print("edit_exiftool_vs_by_hand_ratio", (et_before + et_after) / (by_hand_before + by_hand_after));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_whole_edit: %s\n", e.what());
        return 1;
    }
}
