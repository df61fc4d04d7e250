// A whole workflow run, in-process, against the real parts: a photo made by
// the TIFF maker as the host writes it, the real ExifTool, and the plug-in
// simulator installed under a real plug-in's file name in a suite folder.
// Helpers take snapshots of files so that tests can assert what a run left
// on disk, byte for byte and time for time.
#pragma once

#include "core/retry.h"
#include "core/settings.h"
#include "core/texts.h"
#include "core/unicode.h"
#include "platform/platform.h"
#include "support.h"
#include "tiff_maker.h"
#include "workflow/json.h"
#include "workflow/workflow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace quenwick::test {

// An earlier edit as the host keeps it beside the photo (LF line ends).
inline const std::string kEarlierEdit =
    "{\n  \"plugin\": \"Tinta Prismo\",\n  \"edits\": 4,\n  \"look\": {\"warm\": 0.25, \"grain\": 1e-05},\n"
    "  \"note\": \"citt\xc3\xa0\"\n}";

struct Snapshot {
    std::optional<std::string> bytes;  // absent: no such file
    std::int64_t mtime = 0;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

inline Snapshot snapshot(const std::string& path) {
    if (!platform::is_regular_file(path)) return {};
    return {platform::read_file(path), platform::modification_time(path)};
}

inline bool is_jpeg(const std::string& path) {
    return platform::is_regular_file(path) && platform::read_file(path).starts_with("\xFF\xD8\xFF");
}

// The text of a message key with its argument, up to where the argument
// goes: for messages whose argument is an error's text.
inline std::string message_prefix(const std::string& key) {
    const std::string full = core::t(key, std::string("\x01"));
    return full.substr(0, full.find('\x01'));
}

// The recipe the simulator saves: the old one (or {}) with its plug-in's
// name and the edit counter raised by one.
inline std::string saved_recipe(const std::optional<std::string>& old, const std::string& plugin) {
    workflow::json::Value v = old ? workflow::json::parse(*old) : workflow::json::Value::object();
    long long edits = 0;
    if (const workflow::json::Value* e = v.find("edits")) edits = std::stoll(e->as_number());
    v.set("plugin", workflow::json::Value::string(plugin));
    v.set("edits", workflow::json::Value::integer(edits + 1));
    return workflow::json::write(v);
}

class WorkflowRunTest : public LoggedTest {
protected:
    void SetUp() override {
        LoggedTest::SetUp();
        core::Settings& s = core::settings();
        s.ASK_PLUGIN = false;
        s.DELETE_TIFF = false;
        s.DISCLAIMER_ACCEPTED = true;
        s.EXIFTOOL_PATH = QUENWICK_EXIFTOOL;
        s.ORV_BASE_PATH = base_;
        install_plugin("Tinta Prismo");
        platform::create_directories(photos_);
        platform::set_env("QUENWICK_SIM_MODE", "in_place");
        platform::set_env("QUENWICK_SIM_RECORD", record_);
        platform::unset_env("QUENWICK_SIM_DELAY_MS");
        core::set_retry_pause([this](std::chrono::milliseconds d) { pauses_.push_back(d); });
    }
    void TearDown() override {
        platform::set_file_op_hook({});
        core::set_retry_pause({});
        LoggedTest::TearDown();
    }

    static std::string simulator() { return quenwick::test::fixture_program("orv_simulator"); }

    // The simulator under a plug-in's file name in the suite's "bin".
    void install_plugin(const std::string& plugin) {
        const std::string bin = platform::join(base_, "bin");
        platform::create_directories(bin);
        platform::copy_file(simulator(), platform::join(bin, "Orv 7 " + plugin + ".exe"),
                            platform::CopyMode::with_times_and_attributes);
    }

    // A photo as the host writes it: ICC profile, EXIF/IPTC/XMP, thumbnail.
    void make_photo(const std::string& path) {
        quenwick::test::TiffOptions options;
        options.icc_profile = quenwick::test::icc_path("sRGB-v4.icc");
        quenwick::test::make_tiff(path, options);
        // A time well in the past, so that no save can land on the same tick.
        const std::filesystem::path file = quenwick::test::fs_path(path);
        std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::hours(1));
    }

    void use_mode(const std::string& mode) { platform::set_env("QUENWICK_SIM_MODE", mode); }

    workflow::WorkflowResult run(const std::string& path) {
        AnsweringChooser chooser(std::nullopt);
        return run(path, chooser);
    }
    workflow::WorkflowResult run(const std::string& path, workflow::PluginChooser& chooser) {
        return workflow::esegui_workflow(path, chooser, core::settings(), workflow::real_run_tools());
    }

    // What the simulator was given, or absent when it did not run.
    std::optional<workflow::json::Value> record() const {
        if (!platform::is_regular_file(record_)) return std::nullopt;
        return workflow::json::parse(platform::read_file(record_));
    }

    std::string photo(const std::string& name) const { return platform::join(photos_, name); }

    TempDir dir_;
    const std::string base_ = dir_ / platform::join("Vyr", "Orv Collection 7");
    const std::string photos_ = dir_ / "photos";
    const std::string record_ = dir_ / "record.json";
    const std::string P_ = photo("IMG_1.tif");
    const std::string sidecar_ = photo("IMG_1.json");
    const std::string backup_ = P_ + ".Quenwick.bak";
    std::vector<std::chrono::milliseconds> pauses_;
};

// A FileSystemError as Windows reports a file that another program holds.
inline platform::FileSystemError held_file(const std::string& path) {
    return platform::FileSystemError(13, 32, "The process cannot access the file because it is being used by another process",
                                     path);
}

}  // namespace quenwick::test
