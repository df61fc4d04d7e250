// The settings window. Every widget holds one edit value taken from
// core::settings() when the window is built; only Save turns them back into
// settings and writes config.ini, and a failed write keeps the window and all
// its edits open. The language list is the one exception: a choice there sets
// LANG at once and relabels the window, without writing anything. The status
// line's look-up runs on a thread of its own (PluginSearch): the window waits
// for it a moment, so that the line is there when the window opens and as the
// user types, and a folder that takes longer, however big, is searched in the
// background without the window ever stopping to answer.
#include "ui/settings_window.h"

#include "core/constants.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/texts.h"
#include "platform/error.h"
#include "platform/platform.h"
#include "ui/about.h"
#include "ui/openers.h"
#include "ui/qt_text.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QStyleOptionSpinBox>

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

namespace quenwick::ui {
namespace {

constexpr const char* kGrey = "#555";
constexpr const char* kRed = "#a00";
constexpr const char* kGreen = "#070";

std::string trimmed(const QString& s) { return s.trimmed().toStdString(); }

// Widths are given in characters: the width of the digit zero in the
// widget's font, as many times as asked, for the widget's text area. The
// frame and any arrows come on top, as the style draws them.
int chars(const QWidget& w, int n) { return n * w.fontMetrics().horizontalAdvance(QLatin1Char('0')); }

class CharLineEdit : public QLineEdit {
public:
    // Wide enough for n characters; it still stretches when its cell is wider.
    void set_width_chars(int n) {
        QStyleOptionFrame opt;
        initStyleOption(&opt);
        const QMargins tm = textMargins();
        // Qt's own size hint leaves 2 pixels of margin at each side of the text.
        const QSize text(chars(*this, n) + 4 + tm.left() + tm.right(), fontMetrics().height());
        setMinimumWidth(style()->sizeFromContents(QStyle::CT_LineEdit, &opt, text, this).width());
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
};

// The quality box. Its arrows stay within QUALITY_MIN..QUALITY_MAX, but it
// takes whatever is typed, and Save decides what that stores (a number cut
// to a whole one and clamped, 96 for a text that is no number): Qt's own
// check would drop every keystroke that is not a digit in range. The text
// stays as typed when the box loses the focus, which a mouse click on Save
// does before Save reads it; Qt would rewrite it from its value then.
class CharSpinBox : public QSpinBox {
public:
    QValidator::State validate(QString&, int&) const override { return QValidator::Acceptable; }
    // The value the arrows step from.
    int valueFromText(const QString& text) const override { return core::read_quality(text.toStdString()); }

    void set_width_chars(int n) {
        QStyleOptionSpinBox opt;
        initStyleOption(&opt);
        // Qt's own size hint adds 2 pixels for the text cursor.
        const QSize text(chars(*this, n) + 2, fontMetrics().height());
        setFixedWidth(style()->sizeFromContents(QStyle::CT_SpinBox, &opt, text, this).width());
    }
    // Shows a number outside the range as it stands, without taking it as
    // the value. Qt rewrites the text from the value when the box is first
    // shown, so the number is put back then.
    void show_unclamped(int value) {
        unclamped_ = value;
        lineEdit()->setText(QString::number(value));
    }

protected:
    void showEvent(QShowEvent* event) override {
        QSpinBox::showEvent(event);
        if (unclamped_) lineEdit()->setText(QString::number(*unclamped_));
        unclamped_.reset();
    }
    void focusOutEvent(QFocusEvent* event) override {
        const QString typed = lineEdit()->text();
        QSpinBox::focusOutEvent(event);
        if (lineEdit()->text() != typed) lineEdit()->setText(typed);
    }

private:
    std::optional<int> unclamped_;
};

class CharComboBox : public QComboBox {
public:
    void set_width_chars(int n) {
        QStyleOptionComboBox opt;
        initStyleOption(&opt);
        const QSize text(chars(*this, n), fontMetrics().height());
        setFixedWidth(style()->sizeFromContents(QStyle::CT_ComboBox, &opt, text, this).width());
    }
};

// One grid cell: a row layout with the cell's padding, into which the caller
// puts its widgets (followed by a stretch when they sit at the left).
QHBoxLayout* cell(QGridLayout* grid, int row, int column, int span,
                  QMargins padding = QMargins(8, 4, 8, 4)) {
    auto* box = new QHBoxLayout;
    box->setContentsMargins(padding);
    box->setSpacing(0);
    grid->addLayout(box, row, column, 1, span);
    return box;
}

void put_left(QGridLayout* grid, QWidget* w, int row, int column, int span) {
    QHBoxLayout* box = cell(grid, row, column, span);
    box->addWidget(w, 0, Qt::AlignVCenter);
    box->addStretch(1);
}

void put_stretched(QGridLayout* grid, QWidget* w, int row, int column, int span) {
    cell(grid, row, column, span)->addWidget(w, 0, Qt::AlignVCenter);
}

// A path entry 52 characters wide, holding `path`, with its browse button at
// the right end of the same row: the entry and the button.
std::pair<QLineEdit*, QPushButton*> put_path_row(QGridLayout* grid, int row, const std::optional<std::string>& path) {
    auto* edit = new CharLineEdit;
    edit->set_width_chars(52);
    edit->setText(qs(path.value_or("")));
    put_stretched(grid, edit, row, 0, 2);
    QPushButton* browse = new PlainButton;
    put_stretched(grid, browse, row, 2, 1);
    return {edit, browse};
}

// The code paired with a display name of the language list.
std::string code_of_language(const QString& display_name) {
    const std::string name = display_name.toStdString();
    for (const core::Language& l : core::LANGUAGES) {
        if (l.display_name == name) return std::string(l.code);
    }
    return std::string(core::DEFAULT_LANG);
}

}  // namespace

// The rows are made from top to bottom, which is also the order in which
// focus moves through them.
SettingsWindow::SettingsWindow(Desktop& desktop, std::chrono::milliseconds status_budget)
    : desktop_(desktop), status_budget_(status_budget), search_(this) {
    const core::Settings& s = core::settings();
    setWindowTitle(tr_key("title"));
    QGridLayout* grid = make_grid();
    add_plugin_rows(grid, s);
    add_status_row(grid);
    add_exiftool_and_quality_rows(grid, s);
    add_option_rows(grid, s);
    add_button_bar(grid);
    label_widgets();
    // Connected only now, so that filling the widgets above triggers nothing.
    connect_signals();
    aggiorna_stato();
}

QGridLayout* SettingsWindow::make_grid() {
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(12, 12, 12, 12);
    grid->setHorizontalSpacing(0);
    grid->setVerticalSpacing(0);
    // The window takes the size its content needs and cannot be resized; it
    // follows the texts after a language switch.
    grid->setSizeConstraint(QLayout::SetFixedSize);
    // The labels' column stays as narrow as its labels; the entries' extra
    // width goes to the middle column, next to them.
    grid->setColumnStretch(1, 1);
    return grid;
}

void SettingsWindow::add_plugin_rows(QGridLayout* grid, const core::Settings& s) {
    base_label_ = new QLabel;
    put_left(grid, base_label_, 0, 0, 3);

    std::tie(base_edit_, base_browse_) = put_path_row(grid, 1, s.ORV_BASE_PATH);

    plugin_label_ = new QLabel;
    put_left(grid, plugin_label_, 2, 0, 1);
    plugin_choice_ = s.ORV_PLUGIN.empty() ? std::string(core::DEFAULT_PLUGIN) : s.ORV_PLUGIN;
    auto* plugin_group = new QButtonGroup(this);
    QHBoxLayout* plugins_box = cell(grid, 2, 1, 2);
    for (std::string_view name : core::PLUGINS) {
        auto* radio = new QRadioButton(qs(name));
        radio->setChecked(name == plugin_choice_);
        plugin_group->addButton(radio);
        plugins_box->addWidget(radio, 0, Qt::AlignVCenter);
        plugins_box->addSpacing(10);
        plugin_buttons_.push_back(radio);
    }
    plugins_box->addStretch(1);
}

void SettingsWindow::add_status_row(QGridLayout* grid) {
    status_ = new QLabel;
    // It shows a file name found on disk, which is no markup.
    status_->setTextFormat(Qt::PlainText);
    put_left(grid, status_, 3, 0, 3);
    set_status("", kGrey);
}

void SettingsWindow::add_exiftool_and_quality_rows(QGridLayout* grid, const core::Settings& s) {
    exif_label_ = new QLabel;
    put_left(grid, exif_label_, 4, 0, 3);
    std::tie(exif_edit_, exif_browse_) = put_path_row(grid, 5, s.EXIFTOOL_PATH);

    quality_label_ = new QLabel;
    put_left(grid, quality_label_, 6, 0, 1);
    auto* quality = new CharSpinBox;
    quality->setRange(core::QUALITY_MIN, core::QUALITY_MAX);
    quality->setSingleStep(1);
    quality->set_width_chars(6);
    quality->setValue(s.JPEG_QUALITY);
    // A value outside the range from a hand-edited file is shown as it
    // stands; Save clamps what the box then holds.
    if (s.JPEG_QUALITY < core::QUALITY_MIN || s.JPEG_QUALITY > core::QUALITY_MAX)
        quality->show_unclamped(s.JPEG_QUALITY);
    quality_ = quality;
    put_left(grid, quality_, 6, 1, 1);
}

void SettingsWindow::add_option_rows(QGridLayout* grid, const core::Settings& s) {
    const auto check_box = [](bool checked) {
        auto* box = new QCheckBox;
        box->setChecked(checked);
        return box;
    };
    ask_plugin_ = check_box(s.ASK_PLUGIN);
    put_left(grid, ask_plugin_, 7, 0, 3);
    srgb_ = check_box(s.CONVERT_TO_SRGB);
    put_left(grid, srgb_, 8, 0, 3);
    delete_tiff_ = check_box(s.DELETE_TIFF);
    put_left(grid, delete_tiff_, 9, 0, 3);
    rename_jpeg_ = check_box(s.RENAME_JPEG_ORV);
    put_left(grid, rename_jpeg_, 10, 0, 3);

    QHBoxLayout* log_box = cell(grid, 11, 0, 3);
    gen_log_ = check_box(s.ENABLE_LOG);
    open_log_ = new PlainButton;
    log_box->addWidget(gen_log_, 0, Qt::AlignVCenter);
    log_box->addSpacing(12);
    log_box->addWidget(open_log_, 0, Qt::AlignVCenter);
    log_box->addSpacing(12);
    log_box->addStretch(1);

    QHBoxLayout* language_box = cell(grid, 12, 0, 3);
    language_label_ = new QLabel;
    auto* language = new CharComboBox;
    language->setEditable(false);
    int language_index = 0;
    for (const core::Language& l : core::LANGUAGES) {
        if (l.code == s.LANG) language_index = language->count();
        language->addItem(qs(l.display_name));
    }
    language->setCurrentIndex(language_index);
    language->set_width_chars(14);
    language_ = language;
    language_box->addWidget(language_label_, 0, Qt::AlignVCenter);
    language_box->addSpacing(8);
    language_box->addWidget(language_, 0, Qt::AlignVCenter);
    language_box->addStretch(1);
}

void SettingsWindow::add_button_bar(QGridLayout* grid) {
    auto* separator = new QFrame;
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    cell(grid, 13, 0, 3, QMargins(0, 8, 0, 8))->addWidget(separator);

    QHBoxLayout* bar = cell(grid, 14, 0, 3);
    about_ = new PlainButton;
    help_ = new PlainButton;
    cancel_ = new PlainButton;
    save_ = new PlainButton;
    bar->addWidget(about_);
    bar->addSpacing(6 + 6);
    bar->addWidget(help_);
    bar->addSpacing(6);
    bar->addStretch(1);
    bar->addSpacing(6);
    bar->addWidget(cancel_);
    bar->addSpacing(6 + 6);
    bar->addWidget(save_);
    bar->addSpacing(6);
}

void SettingsWindow::label_widgets() {
    relabel_ = {
        {base_label_, "orv_base_label"}, {base_browse_, "browse"},     {plugin_label_, "plugin_label"},
        {exif_label_, "exif_label"},     {exif_browse_, "browse"},     {quality_label_, "quality_label"},
        {ask_plugin_, "ask_plugin"},     {srgb_, "srgb"},              {delete_tiff_, "delete_tiff"},
        {rename_jpeg_, "rename_jpeg_orv"}, {gen_log_, "gen_log"},      {open_log_, "open_log"},
        {language_label_, "language_label"}, {about_, "about"},        {help_, "help"},
        {save_, "save"},                 {cancel_, "cancel"},
    };
    for (const Relabel& r : relabel_) set_plain_text(r.widget, tr_key(r.key));
}

void SettingsWindow::connect_signals() {
    connect(base_edit_, &QLineEdit::textChanged, this, [this] { aggiorna_stato(); });
    for (std::size_t k = 0; k < plugin_buttons_.size(); ++k) {
        connect(plugin_buttons_[k], &QRadioButton::toggled, this, [this, k](bool checked) {
            if (!checked) return;
            plugin_choice_ = std::string(core::PLUGINS[k]);
            aggiorna_stato();
        });
    }
    connect(language_, &QComboBox::activated, this, [this] { riapplica_lingua(); });
    connect(base_browse_, &QPushButton::clicked, this, [this] { sfoglia_base(); });
    connect(exif_browse_, &QPushButton::clicked, this, [this] { sfoglia_exif(); });
    connect(open_log_, &QPushButton::clicked, this, [this] { apri_log(this, desktop_); });
    connect(about_, &QPushButton::clicked, this, [this] { mostra_about(this, desktop_); });
    connect(help_, &QPushButton::clicked, this, [this] { apri_help(this, desktop_); });
    connect(cancel_, &QPushButton::clicked, this, [this] { close(); });
    connect(save_, &QPushButton::clicked, this, [this] { salva_e_chiudi(); });
}

void SettingsWindow::set_status(const std::string& text, const char* colour) {
    QPalette palette = status_->palette();
    palette.setColor(QPalette::WindowText, QColor(QLatin1String(colour)));
    status_->setPalette(palette);
    status_->setText(qs(text));
}

void SettingsWindow::aggiorna_stato() {
    const std::string base = trimmed(base_edit_->text());
    if (base.empty()) {
        search_.cancel();
        set_status(core::t("status_base_invalid"), kRed);
        return;
    }
    // The answer is shown in the language in force when it arrives.
    search_.start(base, plugin_choice_, [this, plugin = plugin_choice_](const PluginSearch::Outcome& found) {
        if (!found.folder_exists) {
            set_status(core::t("status_base_invalid"), kRed);
        } else if (found.exe) {
            set_status("\u2713 " + platform::file_name(*found.exe), kGreen);
        } else {
            set_status(core::t("status_exe_not_found", plugin), kRed);
        }
    });
    // Rather than leave the answer for an earlier text standing.
    if (!search_.wait(status_budget_)) set_status(core::t("status_searching"), kGrey);
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
    // Nothing waits for the look-up: it is told to stop and left to end.
    search_.cancel();
    ClosableWindow::closeEvent(event);
}

void SettingsWindow::sfoglia_base() {
    const std::string typed = base_edit_->text().toStdString();
    const std::optional<std::string> chosen =
        desktop_.pick_folder(this, core::t("pick_base_title"), typed.empty() ? "/" : typed);
    if (chosen) base_edit_->setText(qs(platform::normalise_path(*chosen)));
}

void SettingsWindow::sfoglia_exif() {
    const std::string folder = platform::parent_path(exif_edit_->text().toStdString());
#ifdef _WIN32
    const char* all_files = "*.*";
#else
    // Here "*.*" would hide every file without an extension, ExifTool's
    // script among them.
    const char* all_files = "*";
#endif
    const std::vector<FileFilter> filters = {{core::t("ft_exe"), "*.exe"}, {core::t("ft_all"), all_files}};
    const std::optional<std::string> chosen =
        desktop_.pick_file(this, core::t("pick_exif_title"), folder.empty() ? "/" : folder, filters);
    if (chosen) exif_edit_->setText(qs(platform::normalise_path(*chosen)));
}

void SettingsWindow::riapplica_lingua() {
    core::settings().LANG = code_of_language(language_->currentText());
    setWindowTitle(tr_key("title"));
    for (const Relabel& r : relabel_) set_plain_text(r.widget, tr_key(r.key));
    aggiorna_stato();
}

void SettingsWindow::salva_e_chiudi() {
    const int quality = core::read_quality(quality_->cleanText().toStdString());

    core::Settings& s = core::settings();
    const std::string base = trimmed(base_edit_->text());
    s.ORV_BASE_PATH = base.empty() ? std::nullopt : std::optional<std::string>(base);
    const bool known = std::find(core::PLUGINS.begin(), core::PLUGINS.end(), plugin_choice_) != core::PLUGINS.end();
    s.ORV_PLUGIN = known ? plugin_choice_ : std::string(core::DEFAULT_PLUGIN);
    const std::string exif = trimmed(exif_edit_->text());
    s.EXIFTOOL_PATH = exif.empty() ? std::nullopt : std::optional<std::string>(exif);
    s.JPEG_QUALITY = quality;
    s.CONVERT_TO_SRGB = srgb_->isChecked();
    s.DELETE_TIFF = delete_tiff_->isChecked();
    s.RENAME_JPEG_ORV = rename_jpeg_->isChecked();
    s.ENABLE_LOG = gen_log_->isChecked();
    s.ASK_PLUGIN = ask_plugin_->isChecked();
    s.LANG = code_of_language(language_->currentText());

    try {
        core::salva_config();
    } catch (const platform::FileSystemError& e) {
        desktop_.show_error(this, core::t("err_save_config", e));
        return;
    }
    core::setup_logging(s.ENABLE_LOG);
    core::log_info("Configuration saved.");
    close();
}

void mostra_config() {
    SettingsWindow window;
    centre_on_screen(window);
    window.show();
    window.activateWindow();
    wait_until_closed(window);
}

}  // namespace quenwick::ui
