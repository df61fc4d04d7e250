// The about box: the version, the credit line and a link to the support page,
// shown as a modal child of the settings window.
#pragma once

#include "core/version.h"
#include "ui/desktop.h"
#include "ui/window_util.h"

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

class QLabel;
class QPushButton;

namespace quenwick::ui {

// The support page, and the text of its link.
using core::SUPPORT_URL;
using core::SUPPORT_URL_TEXT;

// Where the about box's frame goes over its parent: centred on the parent's
// frame, but never above or left of the screen's origin.
QPoint about_position(const QRect& parent_frame, const QSize& box_frame);

class AboutBox : public ClosableWindow {
    Q_OBJECT

public:
    // Builds the box, window-modal over `parent`; does not show it.
    AboutBox(QWidget* parent, Desktop& desktop = system_desktop());

    QLabel* version_label() const { return version_; }
    QLabel* credit_label() const { return credit_; }
    QLabel* support_label() const { return support_; }
    QLabel* link_label() const { return link_; }
    QPushButton* ok_button() const { return ok_; }

private:
    QLabel* version_ = nullptr;
    QLabel* credit_ = nullptr;
    QLabel* support_ = nullptr;
    QLabel* link_ = nullptr;
    QPushButton* ok_ = nullptr;
};

// Shows the about box over `parent` and returns when it has been closed,
// serving the program's events meanwhile.
void mostra_about(QWidget* parent, Desktop& desktop = system_desktop());

}  // namespace quenwick::ui
