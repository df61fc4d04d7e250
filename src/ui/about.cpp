// The about box. It is a plain window rather than a dialog, so that neither
// Enter nor Escape does anything: only OK and the close box end it. Its wait
// serves events, so the link and OK work while the settings window is
// blocked behind it.
#include "ui/about.h"

#include "core/constants.h"
#include "core/texts.h"
#include "ui/qt_text.h"

#include <QFont>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <string>

namespace quenwick::ui {
namespace {

// A label that reports each press of the primary mouse button.
class LinkLabel : public QLabel {
public:
    LinkLabel(const QString& text, std::function<void()> pressed) : QLabel(text), pressed_(std::move(pressed)) {}

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) {
            pressed_();
            event->accept();
            return;
        }
        QLabel::mousePressEvent(event);
    }

private:
    std::function<void()> pressed_;
};

}  // namespace

QPoint about_position(const QRect& parent_frame, const QSize& box_frame) {
    const QPoint centred = centred_in(parent_frame, box_frame);
    return {std::max(centred.x(), 0), std::max(centred.y(), 0)};
}

AboutBox::AboutBox(QWidget* parent, Desktop& desktop)
    : ClosableWindow(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(qs(core::t("about_title")));
    setWindowModality(Qt::WindowModal);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(0);
    // Not resizable: the box keeps the size its content needs.
    column->setSizeConstraint(QLayout::SetFixedSize);

    version_ = new QLabel(qs("Quenwick v" + std::string(core::VERSION)));
    QFont heading(QStringLiteral("Segoe UI"), 13);
    heading.setBold(true);
    version_->setFont(heading);
    column->addWidget(version_, 0, Qt::AlignHCenter);
    column->addSpacing(10);

    credit_ = new QLabel(qs(core::t("about_dev")));
    column->addWidget(credit_, 0, Qt::AlignHCenter);

    column->addSpacing(12);
    support_ = new QLabel(qs(core::t("about_support")));
    column->addWidget(support_, 0, Qt::AlignHCenter);
    column->addSpacing(2);

    link_ = new LinkLabel(QString::fromLatin1(SUPPORT_URL_TEXT), [&desktop] { desktop.open_url(SUPPORT_URL); });
    QPalette palette = link_->palette();
    palette.setColor(QPalette::WindowText, QColor(QStringLiteral("#0066cc")));
    link_->setPalette(palette);
    link_->setCursor(Qt::PointingHandCursor);
    column->addWidget(link_, 0, Qt::AlignHCenter);

    column->addSpacing(18);
    ok_ = new PlainButton(qs(core::t("ok")));
    column->addWidget(ok_, 0, Qt::AlignHCenter);
    connect(ok_, &QPushButton::clicked, this, [this] { close(); });
}

void mostra_about(QWidget* parent, Desktop& desktop) {
    AboutBox box(parent, desktop);
    const QSize frame = laid_out_frame_size(box);
    if (parent) box.move(about_position(parent->frameGeometry(), frame));
    box.show();
    box.activateWindow();
    box.ok_button()->setFocus();
    wait_until_closed(box);
}

}  // namespace quenwick::ui
