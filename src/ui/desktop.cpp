// The real desktop behind the Desktop seam: Qt's pickers, Qt's hand-over of a
// web address to the browser, the program's error box, and the platform
// layer's process start and opening of a file by its type.
#include "ui/desktop.h"

#include "platform/platform.h"
#include "ui/error_box.h"
#include "ui/qt_text.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace quenwick::ui {
namespace {


class SystemDesktop final : public Desktop {
public:
    std::optional<std::string> pick_folder(QWidget* parent, const std::string& title,
                                           const std::string& start) override {
        const QString chosen = QFileDialog::getExistingDirectory(parent, qs(title), qs(start));
        if (chosen.isEmpty()) return std::nullopt;
        return chosen.toStdString();
    }

    std::optional<std::string> pick_file(QWidget* parent, const std::string& title,
                                         const std::string& start,
                                         const std::vector<FileFilter>& filters) override {
        QStringList entries;
        for (const FileFilter& f : filters) entries << qs(f.label + " (" + f.pattern + ")");
        QString selected = entries.isEmpty() ? QString() : entries.first();
        const QString chosen =
            QFileDialog::getOpenFileName(parent, qs(title), qs(start), entries.join(";;"), &selected);
        if (chosen.isEmpty()) return std::nullopt;
        return chosen.toStdString();
    }

    void show_error(QWidget* parent, const std::string& message) override {
        ui::show_error(message, parent);
    }

    bool open_with_default_app(const std::string& path) override { return platform::open_with_default_app(path); }

    void open_url(const std::string& url) override {
        QDesktopServices::openUrl(QUrl(qs(url), QUrl::TolerantMode));
    }

    void start_detached(const std::vector<std::string>& argv) override {
        platform::start_detached(argv);
    }
};

}  // namespace

Desktop& system_desktop() {
    static SystemDesktop desktop;
    return desktop;
}

}  // namespace quenwick::ui
