// The first-run disclaimer. It must never count as accepted unless the user
// pressed Accept: the close box declines, and no key is bound to either
// button, so an Enter or Escape typed by habit decides nothing.
#include "ui/disclaimer.h"

#include "core/constants.h"
#include "core/texts.h"
#include "ui/qt_text.h"

#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quenwick::ui {
namespace {

constexpr int kFrameMargin = 22;
constexpr int kVersionBelow = 12;
constexpr int kBodyWrapWidth = 470;
constexpr int kButtonsAbove = 18;
constexpr int kButtonSide = 6;

QPushButton* make_button(std::string_view key, QWidget* parent) { return new PlainButton(tr_key(key), parent); }

}  // namespace

DisclaimerWindow::DisclaimerWindow() {
    setWindowTitle(tr_key("disclaimer_title"));

    QFrame* frame = add_content_frame(*this);

    auto* column = new QVBoxLayout(frame);
    column->setContentsMargins(kFrameMargin, kFrameMargin, kFrameMargin, kFrameMargin);
    column->setSpacing(0);

    version_ = new QLabel(QStringLiteral("Quenwick v") + qs(core::VERSION), frame);
    version_->setTextFormat(Qt::PlainText);
    QFont heading(QStringLiteral("Segoe UI"));
    heading.setPointSize(12);
    heading.setBold(true);
    version_->setFont(heading);
    column->addWidget(version_, 0, Qt::AlignLeft);
    column->addSpacing(kVersionBelow);

    body_ = new QLabel(tr_key("disclaimer_body"), frame);
    body_->setTextFormat(Qt::PlainText);
    body_->setWordWrap(true);
    body_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    body_->setFixedWidth(kBodyWrapWidth);
    column->addWidget(body_, 0, Qt::AlignLeft);
    column->addSpacing(kButtonsAbove);

    decline_ = make_button("disclaimer_decline", frame);
    accept_ = make_button("disclaimer_accept", frame);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(kButtonSide, 0, kButtonSide, 0);
    buttons->setSpacing(2 * kButtonSide);
    buttons->addStretch(1);
    buttons->addWidget(decline_);
    buttons->addWidget(accept_);
    column->addLayout(buttons);

    connect(decline_, &QPushButton::clicked, this, [this] {
        accepted_ = false;
        close();
    });
    connect(accept_, &QPushButton::clicked, this, [this] {
        accepted_ = true;
        close();
    });
}

bool mostra_disclaimer() {
    DisclaimerWindow window;
    centre_on_screen(window);
    window.show();
    wait_until_closed(window);
    return window.accepted();
}

}  // namespace quenwick::ui
