// The English and Italian tables of every text the user sees, and the one
// lookup through which all of them are read. A lookup never fails: a missing
// language or key falls back to English and then to the key itself, so a
// gap in a table shows up as a visible key rather than as an error.
#include "core/texts.h"

#include "core/settings.h"

#include <cstddef>
#include <limits>
#include <optional>

namespace quenwick::core {
namespace {

const TextTable kEnglish = {
    {"title", "Quenwick - Settings"},
    {"orv_base_label", "Orv Collection base folder:"},
    {"browse", "Browse..."},
    {"plugin_label", "Plugin:"},
    {"exif_label", "ExifTool path (empty = Quenwick folder):"},
    {"quality_label", "JPEG quality:"},
    {"srgb", "Convert to sRGB"},
    {"delete_tiff", "Delete the TIFF after conversion"},
    {"rename_jpeg_orv", "Rename the JPEG adding the _ORV suffix"},
    {"gen_log", "Generate log"},
    {"open_log", "Open log"},
    {"ask_plugin", "Ask/detect which plugin to use on each launch"},
    {"choose_plugin_title", "Quenwick - Choose plugin"},
    {"choose_plugin_prompt", "Which Orv plugin do you want to use?"},
    {"language_label", "Language:"},
    {"save", "Save"},
    {"cancel", "Cancel"},
    {"about", "About"},
    {"help", "Help"},
    {"about_title", "About Quenwick"},
    {"about_dev", "© 2026–2027 Quenwick"},
    {"about_support", "for updates and support"},
    {"ok", "OK"},
    {"disclaimer_title", "Quenwick - Disclaimer"},
    {"disclaimer_accept", "I Accept"},
    {"disclaimer_decline", "Decline and Exit"},
    {"disclaimer_body", "Quenwick reads and writes data inside Vyr/Orv TIFF files using a format determined through reverse engineering. This format is not documented or supported by Vyr.\n\nAs a result:\n•  There is no guarantee that the presets and files produced by Quenwick will remain usable or re-editable in the future.\n•  Future updates of the Orv Collection or Vyr Darvello may change the file format and stop Quenwick from working correctly.\n•  Always keep your own backups of important original images.\n\nQuenwick is provided \"as is\", without warranty of any kind, express or implied, and without any guarantee of fitness for a particular purpose. You use it entirely at your own risk.\n\nBy clicking \"I Accept\" you acknowledge and agree to these terms."},
    {"pick_base_title", "Select the Orv Collection base folder"},
    {"pick_exif_title", "Select exiftool.exe"},
    {"ft_exe", "Executables"},
    {"ft_all", "All files"},
    {"help_missing", "Help file not found:\n{0}"},
    {"status_base_invalid", "⚠ Invalid base folder."},
    {"status_exe_not_found", "⚠ Executable for '{0}' not found in the folder."},
    {"status_searching", "Searching the folder…"},
    {"err_save_config", "Cannot save the configuration:\n{0}"},
    {"err_open_log", "Cannot open the log:\n{0}"},
    {"err_file_not_found", "File not found:\n{0}"},
    {"err_unsupported", "Unsupported format (TIFF expected):\n{0}"},
    {"err_orv_not_found", "Orv executable not found.\nStart Quenwick without parameters and set the Orv Collection base folder and the plugin."},
    {"err_exiftool_not_found", "ExifTool not found.\nPut exiftool.exe next to Quenwick\nor set the ExifTool path."},
    {"err_exiftool_folder", "ExifTool cannot start from this folder:\n{0}\n\nIts name has letters that Windows' language for non-Unicode programs does not have, and the drive gives the folder no short name. Nothing was changed.\nInstall Quenwick in a folder with a plain name (for example C:\\Quenwick), or set the ExifTool path to a copy of exiftool.exe and its exiftool_files folder in such a folder."},
    {"err_exiftool_files", "ExifTool cannot run: its exiftool_files folder is missing or incomplete:\n{0}\n\nNothing was changed.\nKeep exiftool.exe and its exiftool_files folder together: install Quenwick again, or unpack the whole zip."},
    {"err_prepare_tiff", "Error preparing the TIFF for Orv:\n{0}"},
    {"err_tiff_locked", "Cannot write the TIFF:\n{0}\n\nThe file is in use by another program.\nClose Vyr Darvello (or whatever has the image open) and try again."},
    {"err_tiff_busy", "This photo is already being edited by Quenwick:\n{0}\n\nAnother Quenwick run is working on it. Nothing was changed.\nFinish that edit (save, or close the plugin window) and try again if needed."},
    {"err_mtime_read", "Error reading the TIFF modification time:\n{0}"},
    {"err_launch_orv", "Error launching Orv:\n{0}"},
    {"err_mtime_reread", "Error re-reading the TIFF modification time:\n{0}"},
    {"err_read_after", "Error reading the TIFF after the session:\n{0}"},
    {"err_missing_tag", "Orv saved the TIFF but the Vyr tag 65006 is missing."},
    {"err_write_sidecar", "Error writing the sidecar:\n{0}"},
    {"err_sidecar_too_large", "The sidecar is too large to be an edit recipe (over 16 MB):\n{0}\n\nNothing was changed. Move that file out of the photo's folder and try again."},
    {"err_tag_too_large", "Orv saved an edit whose recipe would make a sidecar of over 16 MB, so the sidecar was not written:\n{0}\n\nThe saved TIFF is kept as it is; no JPEG was made."},
    {"err_jpeg", "Error during JPEG conversion:\n{0}"},
    {"err_delete_tiff", "JPEG and JSON created but TIFF deletion failed:\n{0}"},
    {"err_backup_kept", "\n\nThe photo as it was handed over is kept in:\n{0}"},
    {"err_delete_locked", "JPEG and JSON were created correctly, but the TIFF\ncould not be deleted because it is in use by another\nprogram (e.g. ACDSee indexing it, or Vyr Darvello):\n{0}\n\nYou can delete the TIFF manually."},
    {"err_unexpected", "Unexpected error:\n{0}"},
    {"err_file_held", "Another program kept this file in use, so Quenwick could not finish:\n{0}\n\nIt was still in use after several seconds of waiting: for example an antivirus or a sync client (OneDrive, Dropbox) working on it, or Vyr Darvello.\nWait until that program is done with the photo's folder, then try again."},
    {"err_read_only_file", "Cannot write the file:\n{0}\n\nIt is read-only: its read-only attribute is set, or you may not change it. No other program is using it.\nClear the read-only mark (in the file's Properties), or copy the photo to a folder of your own, and try again."},
    {"err_folder_not_writable", "Cannot write in the folder:\n{0}\n\nYou may not create or change files there (its permissions, or a read-only drive). No other program is using it.\nCopy the photo to a folder of your own and edit it there."},
    {"err_exiftool_not_program", "ExifTool could not be started:\n{0}\n\nThis file is not a program that can be run here.\nIn the settings window, set the ExifTool path to exiftool.exe (with its exiftool_files folder beside it), or leave it empty to use the copy beside Quenwick."},
    {"err_delete_read_only", "JPEG and JSON were created correctly, but the TIFF\ncould not be deleted because it is read-only:\n{0}\n\nYou can delete the TIFF manually."},
};

const TextTable kItalian = {
    {"title", "Quenwick - Configurazione"},
    {"orv_base_label", "Cartella base Orv Collection:"},
    {"browse", "Sfoglia..."},
    {"plugin_label", "Plugin:"},
    {"exif_label", "Percorso ExifTool (vuoto = cartella di Quenwick):"},
    {"quality_label", "Qualità JPEG:"},
    {"srgb", "Converti in sRGB"},
    {"delete_tiff", "Cancella il TIFF dopo la conversione"},
    {"rename_jpeg_orv", "Rinomina il JPEG aggiungendo il suffisso _ORV"},
    {"gen_log", "Genera log"},
    {"open_log", "Apri log"},
    {"ask_plugin", "Chiedi/rileva quale plugin usare a ogni lancio"},
    {"choose_plugin_title", "Quenwick - Scegli il plugin"},
    {"choose_plugin_prompt", "Quale plugin Orv vuoi usare?"},
    {"language_label", "Lingua:"},
    {"save", "Salva"},
    {"cancel", "Annulla"},
    {"about", "Informazioni"},
    {"help", "Guida"},
    {"about_title", "Informazioni su Quenwick"},
    {"about_dev", "© 2026–2027 Quenwick"},
    {"about_support", "per aggiornamenti e supporto"},
    {"ok", "OK"},
    {"disclaimer_title", "Quenwick - Avvertenze"},
    {"disclaimer_accept", "Accetto"},
    {"disclaimer_decline", "Rifiuta ed esci"},
    {"disclaimer_body", "Quenwick legge e scrive dati all'interno dei file TIFF Vyr/Orv usando un formato ricavato tramite reverse engineering. Questo formato non è documentato né supportato da Vyr.\n\nDi conseguenza:\n•  Non c'è alcuna garanzia che i preset e i file prodotti da Quenwick restino utilizzabili o ri-modificabili in futuro.\n•  Futuri aggiornamenti della Orv Collection o di Vyr Darvello potrebbero cambiare il formato dei file e impedire il corretto funzionamento di Quenwick.\n•  Mantieni sempre copie di backup delle immagini originali importanti.\n\nQuenwick è fornito \"così com'è\", senza garanzie di alcun tipo, esplicite o implicite, e senza alcuna garanzia di idoneità a uno scopo specifico. L'uso è interamente a tuo rischio.\n\nCliccando \"Accetto\" dichiari di aver compreso e di accettare queste condizioni."},
    {"pick_base_title", "Seleziona la cartella base della Orv Collection"},
    {"pick_exif_title", "Seleziona exiftool.exe"},
    {"ft_exe", "Eseguibili"},
    {"ft_all", "Tutti i file"},
    {"help_missing", "File di guida non trovato:\n{0}"},
    {"status_base_invalid", "⚠ Cartella base non valida."},
    {"status_exe_not_found", "⚠ Eseguibile per '{0}' non trovato nella cartella."},
    {"status_searching", "Ricerca nella cartella…"},
    {"err_save_config", "Impossibile salvare la configurazione:\n{0}"},
    {"err_open_log", "Impossibile aprire il log:\n{0}"},
    {"err_file_not_found", "File non trovato:\n{0}"},
    {"err_unsupported", "Formato non supportato (atteso TIFF):\n{0}"},
    {"err_orv_not_found", "Eseguibile Orv non trovato.\nAvvia Quenwick senza parametri e configura la cartella base della Orv Collection e il plugin."},
    {"err_exiftool_not_found", "ExifTool non trovato.\nMetti exiftool.exe accanto a Quenwick\noppure configura il percorso di ExifTool."},
    {"err_exiftool_folder", "ExifTool non può avviarsi da questa cartella:\n{0}\n\nIl suo nome ha lettere che la lingua di Windows per i programmi non Unicode non contiene, e l'unità non dà alla cartella un nome breve. Non è stato modificato nulla.\nInstalla Quenwick in una cartella dal nome semplice (per esempio C:\\Quenwick), oppure imposta il percorso di ExifTool su una copia di exiftool.exe e della sua cartella exiftool_files in una cartella così."},
    {"err_exiftool_files", "ExifTool non può essere eseguito: la sua cartella exiftool_files manca o è incompleta:\n{0}\n\nNon è stato modificato nulla.\nTieni insieme exiftool.exe e la sua cartella exiftool_files: installa di nuovo Quenwick, oppure estrai tutto lo zip."},
    {"err_prepare_tiff", "Errore preparando il TIFF per Orv:\n{0}"},
    {"err_tiff_locked", "Impossibile scrivere il TIFF:\n{0}\n\nIl file è in uso da un altro programma.\nChiudi Vyr Darvello (o ciò che tiene aperta l'immagine) e riprova."},
    {"err_tiff_busy", "Questa foto è già in modifica con Quenwick:\n{0}\n\nUn'altra esecuzione di Quenwick ci sta lavorando. Non è stato modificato nulla.\nConcludi quella modifica (salva, o chiudi la finestra del plugin) e riprova se serve."},
    {"err_mtime_read", "Errore leggendo l'mtime del TIFF:\n{0}"},
    {"err_launch_orv", "Errore nel lancio di Orv:\n{0}"},
    {"err_mtime_reread", "Errore rileggendo l'mtime del TIFF:\n{0}"},
    {"err_read_after", "Errore leggendo il TIFF dopo la sessione:\n{0}"},
    {"err_missing_tag", "Orv ha salvato il TIFF ma manca il tag Vyr 65006."},
    {"err_write_sidecar", "Errore scrivendo il sidecar:\n{0}"},
    {"err_sidecar_too_large", "Il sidecar è troppo grande per essere una ricetta di modifica (oltre 16 MB):\n{0}\n\nNon è stato modificato nulla. Sposta quel file fuori dalla cartella della foto e riprova."},
    {"err_tag_too_large", "Orv ha salvato una modifica la cui ricetta darebbe un sidecar di oltre 16 MB, quindi il sidecar non è stato scritto:\n{0}\n\nIl TIFF salvato resta com'è; non è stato creato alcun JPEG."},
    {"err_jpeg", "Errore in conversione JPEG:\n{0}"},
    {"err_delete_tiff", "JPEG e JSON creati ma cancellazione TIFF fallita:\n{0}"},
    {"err_backup_kept", "\n\nLa foto com'era quando è stata passata a Quenwick è conservata in:\n{0}"},
    {"err_delete_locked", "JPEG e JSON sono stati creati correttamente, ma il TIFF\nnon può essere cancellato perché è in uso da un altro\nprogramma (es. ACDSee che lo indicizza, o Vyr Darvello):\n{0}\n\nPuoi cancellare il TIFF manualmente."},
    {"err_unexpected", "Errore imprevisto:\n{0}"},
    {"err_file_held", "Un altro programma teneva in uso questo file, quindi Quenwick non ha potuto concludere:\n{0}\n\nEra ancora in uso dopo alcuni secondi di attesa: per esempio un antivirus o un client di sincronizzazione (OneDrive, Dropbox) che ci lavorava, o Vyr Darvello.\nAspetta che quel programma abbia finito con la cartella della foto, poi riprova."},
    {"err_read_only_file", "Impossibile scrivere il file:\n{0}\n\nÈ di sola lettura: ha l'attributo di sola lettura, oppure non hai il permesso di modificarlo. Nessun altro programma lo sta usando.\nTogli il segno di sola lettura (nelle Proprietà del file), oppure copia la foto in una tua cartella, e riprova."},
    {"err_folder_not_writable", "Impossibile scrivere nella cartella:\n{0}\n\nNon hai il permesso di creare o modificare file lì (i suoi permessi, o un'unità di sola lettura). Nessun altro programma la sta usando.\nCopia la foto in una tua cartella e modificala lì."},
    {"err_exiftool_not_program", "Impossibile avviare ExifTool:\n{0}\n\nQuesto file non è un programma che si possa eseguire qui.\nNella finestra di configurazione imposta il percorso di ExifTool su exiftool.exe (con accanto la sua cartella exiftool_files), oppure lascialo vuoto per usare la copia accanto a Quenwick."},
    {"err_delete_read_only", "JPEG e JSON sono stati creati correttamente, ma il TIFF\nnon può essere cancellato perché è di sola lettura:\n{0}\n\nPuoi cancellare il TIFF manualmente."},
};

// A placeholder "{n}" found in a text: where it starts, how long it is, and
// the argument it names.
struct Placeholder {
    std::size_t pos, length, index;
};

// The placeholder at text[pos], when one starts there: a brace, decimal
// digits, a brace. Anything else with a brace is ordinary text.
std::optional<Placeholder> placeholder_at(std::string_view text, std::size_t pos) {
    if (text[pos] != '{') return std::nullopt;
    std::size_t end = pos + 1;
    std::size_t index = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        const std::size_t digit = static_cast<std::size_t>(text[end] - '0');
        // An absurdly large number can name no argument: saturate.
        index = index > (std::numeric_limits<std::size_t>::max() - digit) / 10
                    ? std::numeric_limits<std::size_t>::max()
                    : index * 10 + digit;
        ++end;
    }
    if (end == pos + 1 || end >= text.size() || text[end] != '}') return std::nullopt;
    return Placeholder{pos, end + 1 - pos, index};
}

std::string fill(const std::string& text, const std::vector<std::string>& args) {
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        const auto p = placeholder_at(text, pos);
        if (p && p->index >= args.size()) return text;
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        if (const auto p = placeholder_at(text, pos)) {
            out += args[p->index];
            pos += p->length;
        } else {
            out += text[pos++];
        }
    }
    return out;
}

}  // namespace

const TextTable* TRANSLATIONS(std::string_view code) {
    if (code == "en") return &kEnglish;
    if (code == "it") return &kItalian;
    return nullptr;
}

std::string t(std::string_view key, const std::vector<std::string>& args) {
    return text_in(settings().LANG, key, args);
}

std::string text_in(std::string_view lang, std::string_view key, const std::vector<std::string>& args) {
    const TextTable* table = TRANSLATIONS(lang);
    if (!table) table = &kEnglish;
    std::string text(key);
    if (const auto it = table->find(key); it != table->end()) text = it->second;
    else if (const auto en = kEnglish.find(key); en != kEnglish.end()) text = en->second;
    if (args.empty()) return text;
    return fill(text, args);
}

}  // namespace quenwick::core
