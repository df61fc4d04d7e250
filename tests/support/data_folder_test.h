// The base fixture of every test that touches the program's data folder: a
// temporary folder of its own becomes LOCALAPPDATA (put back afterwards), so
// the settings file, the log and ExifTool's tag configuration land there and
// nowhere else; the settings start and end at their defaults; and the log is
// read back through the one log reader.
#pragma once

#include "core/log.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "support/log_reader.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenwick::test {

class DataFolderTest : public ::testing::Test {
protected:
    enum class Log { off, on };
    explicit DataFolderTest(Log log = Log::off) : log_(log) {}

    void SetUp() override {
        core::settings() = core::Settings{};
        core::setup_logging(log_ == Log::on);
    }
    void TearDown() override {
        core::setup_logging(false);  // releases the log file before the folder goes
        core::settings() = core::Settings{};
    }

    // The test's own data folder and settings file.
    std::string data_dir() const { return tmp_ / "Quenwick"; }
    std::string config_path() const { return platform::join(data_dir(), core::CONFIG_FILE); }
    // Puts the settings file there that the program writes for `s`.
    void write_settings(const core::Settings& s) const {
        platform::create_directories(data_dir());
        platform::write_file(config_path(), core::config_text(s));
    }
    // The log where the program writes it now: in the data folder of the
    // current LOCALAPPDATA, which a test may move. Unlike core::get_log_path()
    // it creates no folder.
    std::string log_path() const {
        const std::optional<std::string> local = platform::get_env("LOCALAPPDATA");
        const std::string root = local && !local->empty() ? *local : tmp_.path();
        return platform::join(platform::join(root, "Quenwick"), core::LOG_FILE);
    }

    // Everything the log holds so far; empty when there is no log file.
    std::string log_text() const { return read_file_or_empty(log_path()); }
    std::vector<LogEntry> log_entries() const { return read_log_entries(log_path()); }
    std::vector<std::string> log_lines() const { return log_lines_without_time(log_path()); }
    bool log_has(std::string_view needle) const { return log_text().find(needle) != std::string::npos; }
    int log_count(std::string_view needle) const { return count_of(log_text(), needle); }

    TempDir tmp_;
    EnvGuard local_app_data_{"LOCALAPPDATA", tmp_.path()};

private:
    Log log_;
};

// The same with the log on from the start.
class LoggedTest : public DataFolderTest {
protected:
    LoggedTest() : DataFolderTest(Log::on) {}
};

}  // namespace quenwick::test
