// The one QApplication of a window test program, on the offscreen platform
// unless the environment names another.
#pragma once

#include "platform/platform.h"

#include <QApplication>

namespace quenwick::test {

// Made once and never destroyed: windows of a failed test may outlive it.
// Closing a test's last window must not quit the application, or the next
// window's own event loop would end at once.
inline QApplication& qt_app() {
    static QApplication* app = [] {
        if (!platform::get_env("QT_QPA_PLATFORM")) platform::set_env("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "quenwick_window_test";
        static char* argv[] = {name, nullptr};
        auto* made = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return made;
    }();
    return *app;
}

}  // namespace quenwick::test
