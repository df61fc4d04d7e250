// What the workflow tests share: a temporary folder per test with its own
// data folder (so no test writes into the real home), the log it writes,
// and a chooser that answers like a user.
#pragma once

#include "core/log.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "workflow/plugins.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quenwick::test {

// A fresh folder under the temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        const std::string marker = platform::make_unique_temp_file(".d");
        platform::remove_file(marker);
        path_ = marker;
        platform::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(fs_path(path_), ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return platform::join(path_, name); }

    static std::filesystem::path fs_path(const std::string& utf8) {
        return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
    }

private:
    std::string path_;
};

// Writes `bytes` to `path`, creating the folders on the way.
inline void put_file(const std::string& path, const std::string& bytes = "x") {
    platform::create_directories(platform::parent_path(path));
    platform::write_file(path, bytes);
}

// Base of the per-test fixtures: the data folder lives in the test's own
// temporary folder, the settings start from their defaults and the log is on.
class WorkflowTestBase : public ::testing::Test {
protected:
    void SetUp() override {
        platform::set_env("LOCALAPPDATA", data_root_.path());
        core::settings() = core::Settings{};
        core::setup_logging(true);
    }
    void TearDown() override {
        core::setup_logging(false);
        core::settings() = core::Settings{};
    }

    // Everything the log holds so far.
    std::string log_text() const {
        const std::string path = core::get_log_path();
        return platform::exists(path) ? platform::read_file(path) : std::string();
    }
    bool log_has(const std::string& needle) const { return log_text().find(needle) != std::string::npos; }
    int log_count(const std::string& needle) const {
        const std::string text = log_text();
        int n = 0;
        for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }

    TempDir data_root_;
};

// Answers the chooser like a user: with a button, or by closing it.
class AnsweringChooser : public workflow::PluginChooser {
public:
    explicit AnsweringChooser(std::optional<std::string> answer = std::nullopt) : answer_(std::move(answer)) {}
    std::optional<std::string> scegli_plugin_dialog() override {
        ++calls;
        return answer_;
    }
    int calls = 0;

private:
    std::optional<std::string> answer_;
};

}  // namespace quenwick::test
