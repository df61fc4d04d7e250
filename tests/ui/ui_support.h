// What the window tests share: one QApplication on the offscreen platform,
// the base fixture's private data folder for every test (so that no test
// touches the real home or another test's files), and a Desktop that records
// what it is asked and answers pickers and error boxes without opening
// anything.
#pragma once

#include "core/log.h"
#include "core/settings.h"
#include "platform/platform.h"
#include "support/data_folder_test.h"
#include "support/qt_app.h"
#include "support/wait_until.h"
#include "ui/desktop.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTest>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quenwick::test {

// The base fixture with the one QApplication made first: every test starts
// with default settings, the log off and its own data folder.
class WindowTest : public DataFolderTest {
protected:
    void SetUp() override {
        qt_app();
        DataFolderTest::SetUp();
    }
};

class RecordingDesktop : public ui::Desktop {
public:
    struct Pick {
        QWidget* parent;
        std::string title;
        std::string start;
        std::vector<ui::FileFilter> filters;
    };

    std::optional<std::string> pick_folder(QWidget* parent, const std::string& title,
                                           const std::string& start) override {
        folder_picks.push_back({parent, title, start, {}});
        return folder_answer;
    }
    std::optional<std::string> pick_file(QWidget* parent, const std::string& title, const std::string& start,
                                         const std::vector<ui::FileFilter>& filters) override {
        file_picks.push_back({parent, title, start, filters});
        return file_answer;
    }
    void show_error(QWidget* parent, const std::string& message) override {
        error_parents.push_back(parent);
        errors.push_back(message);
        if (on_error) on_error();
    }
    bool open_with_default_app(const std::string& path) override {
        opened.push_back(path);
        return default_app_works;
    }
    void open_url(const std::string& url) override { urls.push_back(url); }
    void start_detached(const std::vector<std::string>& argv) override {
        started.push_back(argv);
        if (!program_starts) throw platform::FileSystemError(2, std::nullopt, "No such file or directory", argv[0]);
    }

    std::optional<std::string> folder_answer;
    std::optional<std::string> file_answer;
    bool default_app_works = true;
    bool program_starts = true;
    std::function<void()> on_error;

    std::vector<Pick> folder_picks;
    std::vector<Pick> file_picks;
    std::vector<std::string> errors;
    std::vector<QWidget*> error_parents;
    std::vector<std::string> opened;
    std::vector<std::string> urls;
    std::vector<std::vector<std::string>> started;
};

// Serves the program's events until `done` holds; false when it still does
// not after `limit_ms`.
inline bool wait_until(const std::function<bool()>& done, int limit_ms = 60000) {
    return wait_until(done, std::chrono::milliseconds(limit_ms), [] { QTest::qWait(2); });
}

// The text a label or a button shows.
inline std::string text_of(const QWidget* w) {
    if (auto* label = qobject_cast<const QLabel*>(w)) return label->text().toStdString();
    if (auto* button = qobject_cast<const QAbstractButton*>(w)) return button->text().toStdString();
    return {};
}

}  // namespace quenwick::test
