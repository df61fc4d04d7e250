// The real pickers behind the Desktop seam: Qt's file dialogs, answered from
// a timer while they wait, with the title, start folder and filters they were
// given.
#include "platform/platform.h"
#include "ui/desktop.h"
#include "ui_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QTimer>

#include <functional>
#include <optional>
#include <string>

namespace quenwick {
namespace {

// Opens the desktop's real file and folder pickers and answers them from inside their own modal
// event loops. A test first queues a callback with when_dialog_opens and only then calls the
// picker, because that call blocks. The callback runs once the picker serves timers, checks the
// dialog, and has to accept or reject it, or the picker would keep waiting. What the picker
// returns is then compared with the answer given.
class SystemDesktopTest : public test::WindowTest {
protected:
    // Runs `inspect` on the file dialog once it waits for an answer.
    static void when_dialog_opens(std::function<void(QFileDialog&)> inspect) {
        // A zero timer fires when an event loop next runs, here the picker's own. The callback is
        // captured by copy because this function has returned by then.
        QTimer::singleShot(0, [inspect] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog) {
                ADD_FAILURE() << "no file dialog opened";
                // Closing the other modal widget lets the blocked picker return, so the test fails
                // instead of hanging.
                if (QWidget* other = QApplication::activeModalWidget()) other->close();
                return;
            }
            inspect(*dialog);
        });
    }
    // Resolves links and dots so that two spellings of one folder compare equal. A path that does
    // not exist gives an empty string, so the tests create theirs first.
    static std::string canonical(const QString& dir) { return QDir(dir).canonicalPath().toStdString(); }
};

TEST_F(SystemDesktopTest, FilePickerShowsTitleStartAndFiltersWithTheFirstSelected) {
    const std::string start = tmp_ / "tools";
    platform::create_directories(start);
    const std::string exe = platform::join(start, "exiftool.exe");
    platform::write_file(exe, "MZ");

    for (bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "accepted" : "cancelled");
        // Capturing by reference works because pick_file returns only after this callback has
        // answered the dialog.
        when_dialog_opens([&](QFileDialog& d) {
            EXPECT_EQ(d.windowTitle().toStdString(), "Select exiftool.exe");
            EXPECT_EQ(canonical(d.directory().absolutePath()), canonical(QString::fromStdString(start)));
            EXPECT_EQ(d.nameFilters(), (QStringList{"Executables (*.exe)", "All files (*)"}));
            EXPECT_EQ(d.selectedNameFilter().toStdString(), "Executables (*.exe)");
            EXPECT_EQ(d.fileMode(), QFileDialog::ExistingFile);
            if (accept) {
                d.selectFile(QString::fromStdString(exe));
                // accept() is protected in QFileDialog but public in QDialog, and the call is
                // virtual, so QFileDialog's own version still runs.
                static_cast<QDialog&>(d).accept();  // QFileDialog checks the selection first
            } else {
                d.reject();
            }
        });
        const std::optional<std::string> chosen = ui::system_desktop().pick_file(
            nullptr, "Select exiftool.exe", start, {{"Executables", "*.exe"}, {"All files", "*"}});
        if (accept) {
            ASSERT_TRUE(chosen.has_value());
            EXPECT_EQ(canonical(QString::fromStdString(*chosen)), canonical(QString::fromStdString(exe)));
        } else {
            EXPECT_EQ(chosen, std::nullopt);
        }
    }
}

TEST_F(SystemDesktopTest, FolderPickerShowsTitleAndStartAndGivesAbsentOnCancel) {
    const std::string start = tmp_ / "Orv Collection 7";
    platform::create_directories(start);
    when_dialog_opens([&](QFileDialog& d) {
        EXPECT_EQ(d.windowTitle().toStdString(), "Select the Orv Collection base folder");
        EXPECT_EQ(canonical(d.directory().absolutePath()), canonical(QString::fromStdString(start)));
        EXPECT_EQ(d.fileMode(), QFileDialog::Directory);
        d.reject();
    });
    EXPECT_EQ(ui::system_desktop().pick_folder(nullptr, "Select the Orv Collection base folder", start),
              std::nullopt);
}

}  // namespace
}  // namespace quenwick
