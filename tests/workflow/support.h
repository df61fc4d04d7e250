// What the workflow tests share: a temporary folder per test with its own
// data folder (so no test writes into the real home), the log it writes,
// and a chooser that answers like a user.
#pragma once

#include "core/log.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "workflow/plugins.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quenwick::test {

using quenwick::testing::fs_path;
using quenwick::testing::put_file;
using quenwick::testing::TempDir;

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
        return quenwick::testing::read_file_or_empty(core::get_log_path());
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
