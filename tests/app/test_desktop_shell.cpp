// The real shell decides by itself whether a window can be shown, and makes
// the QApplication only when one is actually needed.
#include "app/desktop_shell.h"

#include "platform/error.h"
#include "support/test_support.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <optional>

namespace quenwick::app {
namespace {

using test::EnvGuard;

#ifdef _WIN32
TEST(CanShowWindows, AWindowsProgramAlwaysHasADesktop) {
    EnvGuard qpa("QT_QPA_PLATFORM", std::nullopt);
    EnvGuard x11("DISPLAY", std::nullopt);
    EXPECT_TRUE(can_show_windows());
}
#else
TEST(CanShowWindows, NeedsADisplayOrAChosenQtPlatform) {
    const struct {
        std::optional<std::string> qpa, x11, wayland;
        bool expected;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, false},
        {"", "", "", false},
        {"offscreen", std::nullopt, std::nullopt, true},
        {std::nullopt, ":0", std::nullopt, true},
        {std::nullopt, std::nullopt, "wayland-0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.qpa.value_or("-") + " " + c.x11.value_or("-") + " " + c.wayland.value_or("-"));
        EnvGuard qpa("QT_QPA_PLATFORM", c.qpa);
        EnvGuard x11("DISPLAY", c.x11);
        EnvGuard wayland("WAYLAND_DISPLAY", c.wayland);
        EXPECT_EQ(can_show_windows(), c.expected);
    }
}
#endif

TEST(DesktopShell, MakesItsApplicationOnlyWhenAWindowIsNeeded) {
    ASSERT_EQ(QApplication::instance(), nullptr);
#ifndef _WIN32
    // Only X11 and Wayland can leave a program without a display.
    {
        EnvGuard qpa("QT_QPA_PLATFORM", std::nullopt);
        EnvGuard x11("DISPLAY", std::nullopt);
        EnvGuard wayland("WAYLAND_DISPLAY", std::nullopt);
        DesktopShell shell;
        try {
            shell.show_error("File not found:\na.tif");
            ADD_FAILURE() << "an error box was shown without a display";
        } catch (const DisplayError& e) {
            EXPECT_EQ(e.kind(), "DisplayError");
        }
        EXPECT_THROW(shell.mostra_disclaimer(), DisplayError);
        EXPECT_THROW(shell.mostra_config(), DisplayError);
        EXPECT_EQ(QApplication::instance(), nullptr);
    }
#endif
    {
        EnvGuard qpa("QT_QPA_PLATFORM", "offscreen");
        DesktopShell shell;
        EXPECT_EQ(QApplication::instance(), nullptr);
        shell.ensure_application();
        ASSERT_NE(QApplication::instance(), nullptr);
        // One loop per window: closing a window must not end the program's next one.
        EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    }
    EXPECT_EQ(QApplication::instance(), nullptr);
}

}  // namespace
}  // namespace quenwick::app
