// The settings window shown when the program is started without a file. It
// edits every setting but the disclaimer acceptance, tells while the user
// types whether the chosen plug-in can be found under the base folder, and
// switches language at once; nothing is written until Save.
#pragma once

#include "ui/desktop.h"
#include "ui/plugin_search.h"
#include "ui/window_util.h"

#include <QWidget>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSpinBox;

namespace quenwick::core {
struct Settings;
}

namespace quenwick::ui {

// Shows the settings window.
// Builds the window from the current settings, shows it centred and returns
// when it has been closed. Needs a QApplication.
void mostra_config();

class SettingsWindow : public ClosableWindow {
    Q_OBJECT

public:
    // A widget whose text comes from a text key, set again on a language switch.
    struct Relabel {
        QWidget* widget;
        std::string_view key;
    };

    // How long a refresh of the status line waits for its look-up before it
    // lets the look-up go on in the background.
    static constexpr std::chrono::milliseconds kStatusBudget{100};

    // Builds every widget from core::settings() and refreshes the status line
    // once; does not show the window.
    explicit SettingsWindow(Desktop& desktop = system_desktop(),
                            std::chrono::milliseconds status_budget = kStatusBudget);

    void aggiorna_stato();    // refreshes the status line
    void sfoglia_base();      // picks the base folder
    void sfoglia_exif();      // picks the ExifTool executable
    void riapplica_lingua();  // applies the language chosen in the list
    void salva_e_chiudi();    // saves the settings and closes

    // The status line's look-up for the current texts has not answered yet.
    bool status_pending() const { return search_.pending(); }
    // The chosen plug-in, as Save would store it before validation.
    const std::string& plugin_choice() const { return plugin_choice_; }
    // The relabel list, in its fixed order.
    const std::vector<Relabel>& relabel_list() const { return relabel_; }

    QLineEdit* base_edit() const { return base_edit_; }
    QPushButton* base_browse_button() const { return base_browse_; }
    const std::vector<QRadioButton*>& plugin_buttons() const { return plugin_buttons_; }
    QLabel* status_label() const { return status_; }
    QLineEdit* exif_edit() const { return exif_edit_; }
    QPushButton* exif_browse_button() const { return exif_browse_; }
    QSpinBox* quality_box() const { return quality_; }
    QCheckBox* ask_plugin_box() const { return ask_plugin_; }
    QCheckBox* srgb_box() const { return srgb_; }
    QCheckBox* delete_tiff_box() const { return delete_tiff_; }
    QCheckBox* rename_jpeg_box() const { return rename_jpeg_; }
    QCheckBox* log_box() const { return gen_log_; }
    QPushButton* open_log_button() const { return open_log_; }
    QComboBox* language_list() const { return language_; }
    QPushButton* about_button() const { return about_; }
    QPushButton* help_button() const { return help_; }
    QPushButton* cancel_button() const { return cancel_; }
    QPushButton* save_button() const { return save_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // The steps of building the window, in the order of its rows.
    QGridLayout* make_grid();
    void add_plugin_rows(QGridLayout* grid, const core::Settings& s);  // base folder and plug-in
    void add_status_row(QGridLayout* grid);
    void add_exiftool_and_quality_rows(QGridLayout* grid, const core::Settings& s);
    void add_option_rows(QGridLayout* grid, const core::Settings& s);  // check boxes, log, language
    void add_button_bar(QGridLayout* grid);
    void label_widgets();    // the relabel list, and each widget's text from it
    void connect_signals();

    void set_status(const std::string& text, const char* colour);

    Desktop& desktop_;
    std::chrono::milliseconds status_budget_;
    PluginSearch search_;
    std::string plugin_choice_;
    std::vector<Relabel> relabel_;

    QLabel* base_label_ = nullptr;
    QLineEdit* base_edit_ = nullptr;
    QPushButton* base_browse_ = nullptr;
    QLabel* plugin_label_ = nullptr;
    std::vector<QRadioButton*> plugin_buttons_;
    QLabel* status_ = nullptr;
    QLabel* exif_label_ = nullptr;
    QLineEdit* exif_edit_ = nullptr;
    QPushButton* exif_browse_ = nullptr;
    QLabel* quality_label_ = nullptr;
    QSpinBox* quality_ = nullptr;
    QCheckBox* ask_plugin_ = nullptr;
    QCheckBox* srgb_ = nullptr;
    QCheckBox* delete_tiff_ = nullptr;
    QCheckBox* rename_jpeg_ = nullptr;
    QCheckBox* gen_log_ = nullptr;
    QPushButton* open_log_ = nullptr;
    QLabel* language_label_ = nullptr;
    QComboBox* language_ = nullptr;
    QPushButton* about_ = nullptr;
    QPushButton* help_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
};

}  // namespace quenwick::ui
