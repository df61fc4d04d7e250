// One edit of one TIFF handed over by the host: check it, find ExifTool and
// the plug-in, carry the earlier edit from the sidecar into the TIFF, run
// the plug-in, work out what the user saved, write the new edit back to the
// sidecar, make the JPEG and, if so configured, delete the result TIFF.
//
// It must never lose the user's image. Nothing is changed before the
// sidecar has been read and parsed; the TIFF is changed only after a full
// backup copy is complete, on the disk and named in the log; every way out
// then moves that backup back, removes it because the plug-in's save made
// it obsolete, or leaves it beside the TIFF, and a message that ends the run
// says where it is. A save in place makes it obsolete only once the save has
// been read, its JPEG made and the save put on the disk: a plug-in may crash
// halfway through its save. A file that already bears the backup's name
// is never overwritten: it may be the only copy an earlier run left behind.
//
// A power cut loses what the system had not yet written out, in no promised
// order. So what the next run relies on is forced to the disk before the
// step that relies on it: the backup and the journal before the photo
// changes, the JPEG and the sidecar before the TIFF is deleted, the saved
// photo before its backup goes, and a folder's last change before the
// journal goes.
//
// A run holds the photo for itself from its first look at what lies beside
// the TIFF to its end: a second run on the same photo (the host started twice)
// would otherwise take the first run's prepared TIFF for the original and
// its backup for a leftover. The second run touches nothing. The hold and the
// run's journal live in the data folder, never beside the photo, whose
// folder may be one the user cannot write; a run that finds the journal of a
// killed one first puts right what that run left.
//
// A photo handed over as a symbolic link is edited where it really lies:
// the backup, the preparation and the restore act on the link's target, so
// the link stays a link. The names the user sees (sidecar, export, JPEG)
// still come from the path as handed over.
#include "workflow/workflow.h"

#include "core/log.h"
#include "core/photo_files.h"
#include "core/retry.h"
#include "core/settings.h"
#include "core/texts.h"
#include "core/unicode.h"
#include "imaging/exiftool/exiftool.h"
#include "imaging/prepare/vyr_tag.h"
#include "platform/file_lock.h"
#include "platform/platform.h"
#include "workflow/json.h"
#include "workflow/run_journal.h"
#include "workflow/run_tools.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenwick::workflow {
namespace {

// The user's texts in the run's own language.
class Texts {
public:
    explicit Texts(std::string lang) : lang_(std::move(lang)) {}
    template <class... Args>
    std::string operator()(std::string_view key, const Args&... args) const {
        return core::text_in(lang_, key, args...);
    }

private:
    std::string lang_;
};

// ok == false: a message for the error box.
WorkflowResult failure(std::string message) { return WorkflowResult{false, std::move(message)}; }
WorkflowResult success(std::string word) { return WorkflowResult{true, std::move(word)}; }

// Each folder once, in the order given.
void force_folders(const std::vector<std::string>& folders) {
    std::vector<std::string> done;
    for (const std::string& folder : folders) {
        const std::string whole = platform::absolute_path(folder);
        if (std::find(done.begin(), done.end(), whole) != done.end()) continue;
        platform::force_folder(whole);
        done.push_back(whole);
    }
}

// A free name beside `path` for a file that must not be overwritten.
std::string first_free_name(const std::string& path) {
    for (unsigned n = 1;; ++n) {
        const std::string candidate = core::kept_backup_name(path, n);
        if (!platform::name_taken(candidate)) return candidate;
    }
}

// What a save in the plug-in changes: the TIFF's modification time, or its
// export's, which is absent while there is no export.
struct SaveTimes {
    std::int64_t tiff = 0;
    std::optional<std::int64_t> orv_export;
};

// What a failure that the lock rule takes for a held file really was, when
// it was not another program: a folder in which files may not be made,
// renamed or deleted (which alone decides a deletion), or a file that may
// not be written. Absent: neither.
std::optional<std::string> cause_other_than_a_holder(const std::string& file, const Texts& text) {
    const std::string folder = platform::parent_path(file);
    if (platform::is_unwritable_folder(folder)) return text("err_folder_not_writable", folder.empty() ? "." : folder);
    if (platform::is_read_only(file)) return text("err_read_only_file", file);
    return std::nullopt;
}

// The message for a failure that looks like a held file once the retries
// have given up (a lock error, or ExifTool kept from a file on every
// attempt), or for ExifTool that could not be started at all: told by what
// it really was. `held` gives the message when another program really held
// the file it is given. Absent for every other failure.
std::optional<std::string> message_for_held_file(const std::exception& e, const Texts& text,
                                                 const std::function<std::string(const std::string&)>& held) {
    // Windows reports a file that is no program as refused access, which
    // the lock rule counts as held.
    if (const auto* start = dynamic_cast<const imaging::ExifToolStartError*>(&e);
        start && start->error_number() != ENOENT)
        return text("err_exiftool_not_program", start->filename().value_or(""));
    std::optional<std::string> file;
    if (const auto* exit = dynamic_cast<const imaging::ExifToolExitError*>(&e)) {
        file = exit->held_file();
    } else if (const auto* fs = dynamic_cast<const platform::FileSystemError*>(&e); fs && core::_is_lock_error(*fs)) {
        file = fs->filename();
        if (!file) return held("");
    }
    if (!file) return std::nullopt;
    // A folder where a file should be is refused access too: the step's own
    // message shows that error.
    if (platform::is_directory(*file)) return std::nullopt;
    if (std::optional<std::string> cause = cause_other_than_a_holder(*file, text)) return cause;
    return held(*file);
}

// Each step of a run gives back the run's result when the run ends there,
// and nothing when the run goes on.
using Outcome = std::optional<WorkflowResult>;

// A failure to make a file in a folder the user may not write (the data
// folder on a read-only profile, say), as opposed to anything else.
bool cannot_write(const platform::FileSystemError& e) {
    const std::optional<int> n = e.error_number();
    return n && (*n == EACCES || *n == EPERM || *n == EROFS);
}

class Run {
public:
    Run(std::string tiff, PluginChooser& chooser, const core::Settings& settings, RunTools& tools)
        : tiff_(std::move(tiff)),
          target_(tiff_),
          chooser_(chooser),
          settings_(settings),
          text_(settings.LANG),
          tools_(tools) {}
    // A journal stays only while this run's backup, or a working file that
    // another program kept from its removal, does: then the next run finds
    // what this one left, as after a kill.
    ~Run() {
        bool files_left = false;
        try {
            // A sidecar write that met a holder may have had to leave its
            // temporary file, which the holder kept it from removing.
            if (!names_.sidecar.empty()) {
                for (const std::string& leftover : platform::remove_atomic_write_leftovers(names_.sidecar))
                    core::log_warning("Removed %s, left by a sidecar write that another program held up", leftover);
            }
            files_left = !core::retry_leftover_removals().empty();
        } catch (...) {
            // Only the log could fail here; the clean-up is best effort.
        }
        if (!journal_ || files_left || (backup_ && platform::exists(*backup_))) return;
        try {
            // The last restore, removal or deletion in the photo's folder,
            // which the journal would otherwise have to put right again.
            force_photo_folders();
        } catch (const platform::FileSystemError&) {
            return;  // the next run repairs from the journal
        }
        journal_->remove();
    }

    WorkflowResult execute();

private:
    WorkflowResult steps();
    void force_photo_folders() const;
    void discard_obsolete_backup();
    Outcome check_input();
    Outcome hold_photo();
    void remove_exiftool_leftovers();
    Outcome find_exiftool();
    Outcome check_sidecar_size();
    Outcome find_plugin();
    Outcome prepare();
    WorkflowResult run_plugin();
    Outcome read_save_times(SaveTimes& times, const char* log_line, const char* error_key);
    void set_aside_earlier_backup(const std::string& backup);
    // Restores the original: the backup back over the TIFF, `reason` logged.
    bool link_replaced() const;
    void ripristina_originale(const std::string& reason);
    WorkflowResult process_result(const std::string& result_tiff);
    // The message for a file of the preparation that another program held:
    // the TIFF's own message for the TIFF, else one that names the file.
    std::string held_message(const std::string& file) const;

    // The handed-over TIFF (P in the design's letters); names_ holds its
    // folder, stem and extension (D, B, E) and the names made from them.
    const std::string tiff_;
    // The file that tiff_ names and that is changed in place: tiff_ itself,
    // or the target when tiff_ is a symbolic link.
    std::string target_;
    PluginChooser& chooser_;
    // As they were when the run began: a run is not changed halfway.
    const core::Settings settings_;
    const Texts text_;
    RunTools& tools_;
    core::PhotoNames names_;
    std::string exiftool_, exiftool_config_, plugin_exe_;
    // Set only once this run has begun its own backup: restore and clean-up
    // never touch a file they did not make.
    std::optional<std::string> backup_;
    // Taken after the checks of the input and held until the run is over.
    std::optional<platform::FileLock> hold_;
    RunFiles files_;
    // Written from the start of the backup on.
    std::optional<RunJournal> journal_;
};

// A run that ends with an error box and leaves the backup names it there:
// that file holds the photo as it was handed over.
WorkflowResult Run::execute() {
    WorkflowResult result = steps();
    if (!result.ok && backup_ && platform::exists(*backup_))
        result.text += text_("err_backup_kept", platform::absolute_path(*backup_));
    return result;
}

WorkflowResult Run::steps() {
    core::log_info("Workflow for: %s", tiff_);
    if (Outcome end = check_input()) return *end;
    // Before anything looks at the sidecar, the backup or the plug-in, and
    // before the chooser could ask: a run that finds the photo held leaves
    // every file as it is.
    if (Outcome end = hold_photo()) return *end;
    if (Outcome end = find_exiftool()) return *end;
    names_ = core::photo_names(tiff_);
    if (hold_) remove_exiftool_leftovers();
    // The plug-in may be looked for in the sidecar's text, read whole.
    if (Outcome end = check_sidecar_size()) return *end;
    if (Outcome end = find_plugin()) return *end;
    // A run killed while it wrote the sidecar left its temporary file; the
    // next run removes it whatever the plug-in then saves.
    for (const std::string& leftover : platform::remove_atomic_write_leftovers(names_.sidecar))
        core::log_warning("Removed %s, left by an interrupted sidecar write", leftover);
    if (platform::is_regular_file(names_.sidecar)) {
        if (Outcome end = prepare()) return *end;
    }
    return run_plugin();
}

// Only an existing TIFF is edited.
Outcome Run::check_input() {
    if (!platform::is_regular_file(tiff_)) return failure(text_("err_file_not_found", tiff_));
    const std::string lower_ext = core::utf8_lower(core::extension_of(platform::file_name(tiff_)));
    if (lower_ext != ".tif" && lower_ext != ".tiff") return failure(text_("err_unsupported", tiff_));
    return std::nullopt;
}

// Takes the photo for this run and puts right what a killed run left.
Outcome Run::hold_photo() {
    const std::string name = platform::file_name(tiff_);
    try {
        files_ = run_files_for(tiff_);
        hold_ = platform::FileLock::try_lock(files_.lock);
        if (!hold_) {
            core::log_error("TIFF is already being edited by another Quenwick run (lock held: %s)", files_.lock);
            return failure(text_("err_tiff_busy", name));
        }
        core::log_info("TIFF held for this run: %s", files_.lock);
    } catch (const platform::FileSystemError& e) {
        if (!cannot_write(e)) throw;
        // The edit needs neither: without them the run is what it was
        // before they existed, with no guard against a second start and
        // nothing for the next run to repair from.
        core::log_warning("Cannot write the runs folder (%s): editing without a lock and a journal", e);
        files_ = RunFiles{platform::real_path(tiff_), "", "", "", ""};
    }
    if (platform::is_symlink(tiff_)) {
        target_ = files_.photo;
        core::log_info("TIFF is a link; editing its target: %s", target_);
    }
    if (files_.journal.empty()) return std::nullopt;
    repair_orphaned_runs(files_);
    try {
        repair_interrupted_run(files_);
    } catch (const platform::FileSystemError& e) {
        core::log_exception("Could not repair what an interrupted run left");
        core::log_oserror_details(e);
        if (std::optional<std::string> message = message_for_held_file(e, text_, [&](const std::string& file) {
                return held_message(file);
            }))
            return failure(*message);
        return failure(text_("err_prepare_tiff", platform::kind_and_text(e)));
    }
    return std::nullopt;
}

// A run killed while ExifTool rewrote the photo, its export or a JPEG made
// from them left ExifTool's working file, which no later run that saves
// nothing would ever remove.
void Run::remove_exiftool_leftovers() {
    const bool add_orv = settings_.RENAME_JPEG_ORV;
    for (const std::string& file : {target_, names_.orv_export, core::jpeg_of(names_.folder, tiff_, add_orv),
                                    core::jpeg_of(names_.folder, names_.orv_export, add_orv)})
        imaging::remove_stale_exiftool_temp(file);
}

Outcome Run::find_exiftool() {
    const std::optional<std::string> exiftool = tools_.find_exiftool(settings_.EXIFTOOL_PATH);
    if (!exiftool) {
        core::log_error("ExifTool not found.");
        return failure(text_("err_exiftool_not_found"));
    }
    core::log_info("ExifTool: %s", *exiftool);
    // Told from its files, before the plug-in: a user's whole session must
    // not end in an ExifTool that could never have run.
    switch (tools_.exiftool_defect(*exiftool)) {
    case imaging::ExifToolDefect::none:
        break;
    case imaging::ExifToolDefect::folder_name:
        core::log_error("ExifTool cannot start: its folder has no name in the ANSI code page: %s", *exiftool);
        return failure(text_("err_exiftool_folder", platform::parent_path(*exiftool)));
    case imaging::ExifToolDefect::not_a_program:
        core::log_error("ExifTool cannot start: not a program: %s", *exiftool);
        return failure(text_("err_exiftool_not_program", *exiftool));
    case imaging::ExifToolDefect::files_missing:
        core::log_error("ExifTool cannot start: its exiftool_files folder is missing or incomplete: %s", *exiftool);
        return failure(text_("err_exiftool_files", platform::join(platform::parent_path(*exiftool), "exiftool_files")));
    }
    exiftool_ = *exiftool;
    exiftool_config_ = imaging::ensure_exiftool_config();
    return std::nullopt;
}

// The plug-in of the earlier edit, or the one the user chooses, and its program.
// A sidecar too large to read is refused before anything reads it.
Outcome Run::check_sidecar_size() {
    if (!platform::is_regular_file(names_.sidecar)) return std::nullopt;
    try {
        json::check_sidecar_size(names_.sidecar);
    } catch (const json::TooLargeError&) {
        core::log_exception("Sidecar too large to read");
        return failure(text_("err_sidecar_too_large", names_.sidecar));
    } catch (const platform::FileSystemError&) {
        // Its size unknown, the preparation's reading tells what is wrong.
    }
    return std::nullopt;
}

Outcome Run::find_plugin() {
    const std::optional<std::string> plugin = determina_plugin(names_.sidecar, chooser_, settings_);
    if (!plugin) {
        core::log_info("Plugin selection cancelled: exiting.");
        return success("cancelled");
    }
    std::optional<std::string> base = settings_.ORV_BASE_PATH;
    if (base && base->empty()) base.reset();
    const std::optional<std::string> exe = base ? _find_plugin_exe(*base, *plugin) : std::nullopt;
    if (!exe) {
        core::log_error("Orv executable not found (base=%s, plugin=%s)", base, *plugin);
        return failure(text_("err_orv_not_found"));
    }
    core::log_info("Orv executable: %s (plugin=%s)", *exe, *plugin);
    plugin_exe_ = *exe;
    return std::nullopt;
}

// Runs the plug-in on the TIFF and works out from the modification times
// what the user saved: an export, the TIFF in place, or nothing.
WorkflowResult Run::run_plugin() {
    // Read after the preparation, so that its own changes never count as an edit.
    SaveTimes before;
    if (Outcome end = read_save_times(before, "Error reading the TIFF mtime", "err_mtime_read")) return *end;

    core::log_info("Launching Orv and waiting for the session to close...");
    try {
        const std::int64_t code = tools_.run_plugin({plugin_exe_, tiff_});
        core::log_info("Orv exited (code %s)", std::to_string(code));
    } catch (const platform::FileSystemError& e) {
        core::log_exception("Error launching Orv");
        return failure(text_("err_launch_orv", e));
    }

    SaveTimes after;
    if (Outcome end = read_save_times(after, "Error re-reading the TIFF mtime", "err_mtime_reread")) return *end;

    if (after.orv_export && after.orv_export != before.orv_export) {
        core::log_info("Orv export detected: processing %s (original kept).", names_.orv_export);
        ripristina_originale("export");
        return process_result(names_.orv_export);
    }
    if (after.tiff != before.tiff) {
        if (link_replaced()) {
            // Saved as a new file renamed over the link: the edit is that
            // file, and the link's former target still holds what the
            // preparation made of it.
            core::log_info("TIFF saved over its link: processing %s; the link's former target is put back.", tiff_);
            ripristina_originale("link replaced by the save");
            return process_result(tiff_);
        }
        core::log_info("TIFF modified in place: processing %s.", tiff_);
        if (journal_) {
            try {
                journal_->saved_in_place();
            } catch (const platform::FileSystemError&) {
                // The prepared photo's fingerprint still tells the next run
                // that the photo is the user's save.
            }
        }
        return process_result(tiff_);
    }
    core::log_info("No edits saved (original unchanged, no _ORV export), exiting.");
    ripristina_originale("no edits");
    return success("no_edits");
}

// The TIFF's time must be read; the export's counts as absent when it cannot.
Outcome Run::read_save_times(SaveTimes& times, const char* log_line, const char* error_key) {
    try {
        times.tiff = platform::modification_time(tiff_);
    } catch (const platform::FileSystemError& e) {
        core::log_exception(log_line);
        return failure(text_(error_key, e));
    }
    if (platform::is_regular_file(names_.orv_export)) {
        try {
            times.orv_export = platform::modification_time(names_.orv_export);
        } catch (const platform::FileSystemError&) {
        }
    }
    return std::nullopt;
}

// Carries the sidecar's recipe into the TIFF. When it fails, the run ends
// with the TIFF as it was handed over, or with the backup named in the log.
Outcome Run::prepare() {
    core::log_info("Sidecar JSON present, pre-injecting the tag: %s", names_.sidecar);
    bool backup_complete = false;
    try {
        json::check_sidecar_size(names_.sidecar);  // before it is read whole
        const std::string bytes = platform::read_file(names_.sidecar);
        json::require_utf8(bytes);
        const std::string text = core::normalize_newlines(bytes);
        json::check(text);  // only refuses a sidecar that is not JSON

        const std::string backup = core::backup_of(target_);
        set_aside_earlier_backup(backup);
        if (!files_.journal.empty()) {
            journal_.emplace(files_.journal, files_.photo);
            try {
                journal_->backup_started(backup);
            } catch (const platform::FileSystemError& e) {
                if (!cannot_write(e)) throw;
                core::log_warning("Cannot write the journal (%s): editing without one", e);
                journal_.reset();
            }
        }
        // Made new: a file or a link that appeared at the name since it was
        // set aside is refused, never written through or removed.
        core::retry_on_lock(
            [&] { platform::copy_to_new_file(target_, backup, platform::CopyMode::with_times_and_attributes); },
            "original backup");
        backup_ = backup;
        // On the disk, content and name, before the photo first changes; its
        // times too: a restore gives them back to the photo.
        core::retry_on_lock([&] { platform::force_file(backup); }, "original backup");
        platform::force_folder(platform::parent_path(backup));
        if (journal_) journal_->backup_complete(fingerprint_of(backup));
        core::log_info("Original backed up to: %s", backup);
        backup_complete = true;

        tools_.duplica_frame0_su_frame1(target_, exiftool_);
        tools_.scrivi_tag_in_tiff(target_, text, exiftool_, exiftool_config_,
                                  journal_ ? std::optional<std::string>(files_.recipe) : std::nullopt);
        if (journal_) journal_->prepared(fingerprint_of(target_));
        return std::nullopt;
    } catch (const std::exception& e) {
        core::log_exception("Error preparing the TIFF for Orv");
        core::log_oserror_details(e);
        if (backup_complete) {
            ripristina_originale("preparation failed");
        } else {
            core::_remove_quiet(backup_);  // a partial copy; the TIFF has only been read
        }
        if (dynamic_cast<const json::TooLargeError*>(&e))
            return failure(text_("err_sidecar_too_large", names_.sidecar));
        if (std::optional<std::string> message = message_for_held_file(e, text_, [&](const std::string& file) {
                return held_message(file);
            }))
            return failure(*message);
        return failure(text_("err_prepare_tiff", platform::kind_and_text(e)));
    }
}

// A file that already has the backup's name may be the only copy of an
// original that an earlier run could not restore: it moves to a free name
// beside the TIFF instead of being overwritten.
void Run::set_aside_earlier_backup(const std::string& backup) {
    if (!platform::name_taken(backup)) return;
    const std::string kept = first_free_name(backup);
    core::retry_on_lock([&] { platform::replace_file(backup, kept); }, "earlier backup set-aside");
    core::log_warning("Earlier backup found at %s; kept it as %s", backup, kept);
}

// Whether the handed-over TIFF was a link and no longer leads to the file
// this run prepared. When that cannot be told, it is taken to lead there, as
// the save is then kept whole.
bool Run::link_replaced() const {
    if (target_ == tiff_) return false;
    try {
        return !platform::is_symlink(tiff_) || platform::real_path(tiff_) != target_;
    } catch (const platform::FileSystemError&) {
        return false;
    }
}

std::string Run::held_message(const std::string& file) const {
    bool the_tiff = file.empty() || file == tiff_ || file == target_;
    try {
        the_tiff = the_tiff || platform::path_compare_form(platform::absolute_path(file)) ==
                                   platform::path_compare_form(platform::absolute_path(target_));
    } catch (const std::exception&) {
    }
    if (the_tiff) return text_("err_tiff_locked", platform::file_name(tiff_));
    return text_("err_file_held", file);
}

void Run::ripristina_originale(const std::string& reason) {
    if (!backup_ || !platform::exists(*backup_)) return;
    try {
        core::retry_on_lock([&] { platform::replace_file(*backup_, target_); }, "original restore");
        core::log_info("Original restored from backup (%s): %s", reason, target_);
    } catch (const platform::FileSystemError&) {
        core::log_exception("Could not restore original from backup; backup kept at %s", *backup_);
    }
}

// Steps after a save: the new recipe to the sidecar, the JPEG, the deletion.
WorkflowResult Run::process_result(const std::string& result_tiff) {
    // J in the design's letters: the result's stem, _ORV added if so configured.
    const std::string jpeg = core::jpeg_of(names_.folder, result_tiff, settings_.RENAME_JPEG_ORV);

    std::optional<std::string> tag;
    try {
        tag = imaging::leggi_tag_da_tiff(result_tiff);
    } catch (const std::exception& e) {
        core::log_exception("Error reading the TIFF after the session");
        return failure(text_("err_read_after", platform::kind_and_text(e)));
    }
    if (!tag) {
        core::log_error("TIFF saved but Vyr tag 65006 is missing.");
        return failure(text_("err_missing_tag"));
    }

    std::string sidecar_bytes;
    try {
        sidecar_bytes = json::reformat(*tag);
    } catch (const json::JsonError&) {
        core::log_warning("Vyr tag is not valid JSON: writing raw to the sidecar.");
        sidecar_bytes = core::to_crlf(*tag);
    } catch (const json::TooLargeError&) {
        core::log_exception("Error writing the sidecar");
        return failure(text_("err_tag_too_large", names_.sidecar));
    }
    try {
        // Beside it first, then moved into place: a failed write never
        // leaves a truncated sidecar.
        core::retry_on_lock([&] { platform::write_file_atomic(names_.sidecar, sidecar_bytes); }, "sidecar write");
    } catch (const platform::FileSystemError& e) {
        core::log_exception("Error writing the sidecar");
        if (std::optional<std::string> message = message_for_held_file(e, text_, [&](const std::string&) {
                return text_("err_file_held", names_.sidecar);
            }))
            return failure(*message);
        return failure(text_("err_write_sidecar", e));
    }
    core::log_info("Sidecar JSON written: %s", names_.sidecar);

    try {
        tools_.converti_tiff_jpeg(result_tiff, jpeg, exiftool_, settings_, files_.key);
    } catch (const std::exception& e) {
        core::log_exception("Error during JPEG conversion");
        if (std::optional<std::string> message = message_for_held_file(e, text_, [&](const std::string& file) {
                return text_("err_file_held", file.empty() ? jpeg : file);
            }))
            return failure(*message);
        return failure(text_("err_jpeg", platform::kind_and_text(e)));
    }
    core::log_info("JPEG created: %s", jpeg);

    WorkflowResult end = success("done");
    if (!settings_.DELETE_TIFF) {
        core::log_info("TIFF deletion disabled: TIFF kept.");
    } else {
        try {
            // The JPEG and the sidecar are on the disk, and so must their
            // names be before the TIFF goes: they are the edit from here on.
            std::vector<std::string> folders = {platform::parent_path(jpeg)};
            folders.push_back(platform::parent_path(platform::real_path(names_.sidecar)));
            force_folders(folders);
            core::retry_on_lock([&] { platform::remove_file(result_tiff); }, "TIFF deletion");
            core::log_info("TIFF deleted: %s", result_tiff);
        } catch (const platform::FileSystemError& e) {
            core::log_exception("TIFF deletion failed");
            core::log_oserror_details(e);
            if (!core::_is_lock_error(e)) {
                end = failure(text_("err_delete_tiff", e));
            } else if (platform::is_unwritable_folder(platform::parent_path(result_tiff))) {
                // The lock rule also takes a file that may not be deleted for
                // a held one: in a folder the user may not change, or, on
                // Windows, with the read-only attribute.
                end = failure(text_("err_folder_not_writable", platform::parent_path(result_tiff)));
            } else if (platform::is_read_only(result_tiff)) {
                end = failure(text_("err_delete_read_only", platform::file_name(result_tiff)));
            } else {
                end = failure(text_("err_delete_locked", platform::file_name(result_tiff)));
            }
        }
    }
    // The save is processed, also when its TIFF could not be deleted.
    if (result_tiff == tiff_) discard_obsolete_backup();
    return end;
}

// After a save in place, the backup goes once the save is on the disk: its
// content and its name (or, when it was deleted, its JPEG and sidecar, and
// its deletion). The save was renamed over the photo, so the photo's folder
// holds its name. When that cannot be done, the backup stays.
void Run::discard_obsolete_backup() {
    if (!backup_ || !platform::exists(*backup_)) return;
    try {
        // Forcing opens it for writing, which a scanner that has just
        // opened the save refuses for a moment.
        if (platform::is_regular_file(target_))
            core::retry_on_lock([&] { platform::force_file_data(target_); }, "saved TIFF flush");
        force_photo_folders();
        if (journal_) journal_->save_on_disk();
    } catch (const platform::FileSystemError&) {
        core::log_exception("Could not put the saved TIFF on the disk; backup kept at %s", *backup_);
        return;
    }
    core::_remove_quiet(backup_);
}

// The folders where this run renames and removes files beside the photo:
// the photo's own, and its link's when it was handed over as a link.
void Run::force_photo_folders() const {
    force_folders({platform::parent_path(target_), names_.folder});
}

}  // namespace

WorkflowResult esegui_workflow(const std::string& P, PluginChooser& chooser, const core::Settings& settings,
                               RunTools& tools) {
    WorkflowResult result = Run(P, chooser, settings, tools).execute();
    (void)core::retry_leftover_removals();  // the journal's own removal, at the very end
    return result;
}

}  // namespace quenwick::workflow
