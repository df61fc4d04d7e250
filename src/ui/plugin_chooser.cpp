// The plug-in chooser: four buttons, one per Orv plug-in, and nothing else.
// The run waits here without a time limit until the user answers; closing
// the window is the cancel answer. The plug-in names are never translated.
#include "ui/plugin_chooser.h"

#include "core/constants.h"
#include "core/texts.h"
#include "ui/qt_text.h"

#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quenwick::ui {
namespace {

constexpr int kFrameMargin = 20;
constexpr int kPromptBelow = 14;
constexpr int kButtonSide = 5;
constexpr int kButtonChars = 14;

}  // namespace

PluginChooserWindow::PluginChooserWindow() {
    setWindowTitle(qs(core::t("choose_plugin_title")));

    QFrame* frame = add_content_frame(*this);

    auto* grid = new QGridLayout(frame);
    grid->setContentsMargins(kFrameMargin, kFrameMargin, kFrameMargin, kFrameMargin);
    grid->setSpacing(0);

    const int columns = static_cast<int>(core::PLUGINS.size());
    auto* prompt = new QLabel(qs(core::t("choose_plugin_prompt")), frame);
    prompt->setTextFormat(Qt::PlainText);
    auto* prompt_cell = new QVBoxLayout;
    prompt_cell->setContentsMargins(0, 0, 0, kPromptBelow);
    prompt_cell->addWidget(prompt, 0, Qt::AlignHCenter);
    grid->addLayout(prompt_cell, 0, 0, 1, columns);

    for (int column = 0; column < columns; ++column) {
        const std::string name(core::PLUGINS[static_cast<std::size_t>(column)]);
        auto* button = new PlainButton(qs(name), frame);
        // At least 14 characters, never so narrow that the name is cut.
        button->setMinimumWidth(button->fontMetrics().horizontalAdvance(QLatin1Char('0')) * kButtonChars);
        connect(button, &QPushButton::clicked, this, [this, name] {
            choice_ = name;
            close();
        });
        auto* cell = new QHBoxLayout;
        cell->setContentsMargins(kButtonSide, 0, kButtonSide, 0);
        cell->addWidget(button);
        grid->addLayout(cell, 1, column);
        buttons_.push_back(button);
    }
}

std::optional<std::string> scegli_plugin_dialog() {
    PluginChooserWindow window;
    centre_on_screen(window);
    window.show();
    wait_until_closed(window);
    return window.choice();
}

std::optional<std::string> WindowPluginChooser::scegli_plugin_dialog() { return ui::scegli_plugin_dialog(); }

}  // namespace quenwick::ui
