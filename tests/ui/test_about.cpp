// The about box: where it goes over its parent, what it shows in each
// language, and the support link.
#include "core/constants.h"
#include "core/settings.h"
#include "ui/about.h"
#include "ui_support.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <string>
#include <vector>

namespace quenwick {
namespace {

using test::RecordingDesktop;

TEST(AboutPosition, CentresOnTheParentRoundingDownAndNeverLeavesTheScreen) {
    struct Case {
        std::string name;
        QRect parent;
        QSize box;
        QPoint at;
    };
    const std::vector<Case> cases = {
        {"even differences", {100, 50, 600, 400}, {200, 100}, {300, 200}},
        {"odd differences round down", {10, 20, 101, 51}, {50, 20}, {35, 35}},
        {"wider box, odd difference rounds toward minus", {30, 40, 100, 100}, {121, 50}, {19, 65}},
        {"box beyond the top-left corner is clamped", {0, 0, 100, 80}, {201, 101}, {0, 0}},
        {"clamped on one side only", {5, 300, 100, 100}, {150, 40}, {0, 330}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ui::about_position(c.parent, c.box), c.at);
    }
}

class AboutBoxTest : public test::WindowTest {
protected:
    RecordingDesktop desktop;
};

TEST_F(AboutBoxTest, ShowsVersionCreditAndLinkInEachLanguage) {
    struct Case {
        std::string lang;
        std::string title;
        std::string support;
    };
    for (const Case& c : {Case{"en", "About Quenwick", "for updates and support"},
                          Case{"it", "Informazioni su Quenwick", "per aggiornamenti e supporto"}}) {
        SCOPED_TRACE(c.lang);
        core::settings().LANG = c.lang;
        QWidget parent;
        ui::AboutBox box(&parent, desktop);
        EXPECT_EQ(box.windowTitle().toStdString(), c.title);
        EXPECT_EQ(box.version_label()->text().toStdString(), "Quenwick v" + std::string(core::VERSION));
        // One line for both languages, in neither of them.
        EXPECT_EQ(box.credit_label()->text().toStdString(), "© 2026–2027 Quenwick");
        EXPECT_EQ(box.support_label()->text().toStdString(), c.support);
        EXPECT_EQ(box.link_label()->text().toStdString(), "quenwick.org/support");
        EXPECT_EQ(box.ok_button()->text().toStdString(), "OK");
    }
}

TEST_F(AboutBoxTest, IsAFixedWindowModalChildWithTheStyledVersionAndLink) {
    QWidget parent;
    ui::AboutBox box(&parent, desktop);
    box.show();
    EXPECT_TRUE(box.isWindow());
    EXPECT_EQ(box.parentWidget(), &parent);
    EXPECT_EQ(box.windowModality(), Qt::WindowModal);
    EXPECT_EQ(box.minimumSize(), box.maximumSize());

    const QFont font = box.version_label()->font();
    EXPECT_EQ(font.family().toStdString(), "Segoe UI");
    EXPECT_EQ(font.pointSize(), 13);
    EXPECT_TRUE(font.bold());
    EXPECT_EQ(box.link_label()->palette().color(QPalette::WindowText).name().toStdString(), "#0066cc");
    EXPECT_EQ(box.link_label()->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_FALSE(box.ok_button()->autoDefault());

    // The lines are centred: each label's middle is the box's middle.
    for (QWidget* line : std::vector<QWidget*>{box.version_label(), box.credit_label(), box.support_label(),
                                               box.link_label(), box.ok_button()}) {
        EXPECT_LE(std::abs(line->geometry().center().x() - box.rect().center().x()), 1);
    }
}

TEST_F(AboutBoxTest, EachPressOnTheLinkOpensTheSupportPageAndTheBoxStaysOpen) {
    QWidget parent;
    ui::AboutBox box(&parent, desktop);
    box.show();
    QTest::mouseClick(box.link_label(), Qt::LeftButton);
    QTest::mouseClick(box.link_label(), Qt::LeftButton);
    QTest::mouseClick(box.link_label(), Qt::RightButton);
    EXPECT_EQ(desktop.urls, (std::vector<std::string>{"https://quenwick.org/support", "https://quenwick.org/support"}));
    EXPECT_TRUE(box.isVisible());
}

TEST_F(AboutBoxTest, OnlyOkAndTheCloseBoxCloseIt) {
    QWidget parent;
    {
        ui::AboutBox box(&parent, desktop);
        box.show();
        for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) QTest::keyClick(&box, key);
        EXPECT_TRUE(box.isVisible());
        box.ok_button()->click();
        EXPECT_FALSE(box.isVisible());
    }
    {
        ui::AboutBox box(&parent, desktop);
        box.show();
        box.close();
        EXPECT_FALSE(box.isVisible());
    }
}

}  // namespace
}  // namespace quenwick
