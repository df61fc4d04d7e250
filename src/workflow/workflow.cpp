// One edit of one TIFF handed over by the host: check it, find ExifTool and
// the plug-in, carry the earlier edit from the sidecar into the TIFF, run
// the plug-in, work out what the user saved, write the new edit back to the
// sidecar, make the JPEG and, if so configured, delete the result TIFF.
//
// It must never lose the user's image. Nothing is changed before the
// sidecar has been read and parsed; the TIFF is changed only after a full
// backup copy is complete and named in the log; every way out then moves
// that backup back, removes it because the plug-in's save made it obsolete,
// or leaves it beside the TIFF. A file that already bears the backup's name
// is never overwritten: it may be the only copy an earlier run left behind.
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
#include "core/retry.h"
#include "core/settings.h"
#include "core/texts.h"
#include "core/unicode.h"
#include "imaging/exiftool.h"
#include "imaging/jpeg_export.h"
#include "imaging/vyr_tag.h"
#include "platform/file_lock.h"
#include "platform/platform.h"
#include "workflow/json.h"
#include "workflow/run_journal.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quenwick::workflow {
namespace {

// The part of a file name from its last dot on; a dot that starts the name
// starts no extension, so ".tif" has none.
std::string extension_of(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return (dot == std::string::npos || dot == 0) ? std::string() : name.substr(dot);
}

std::string stem_of(const std::string& name) { return name.substr(0, name.size() - extension_of(name).size()); }

// ok == false: a message for the error box.
WorkflowResult failure(std::string message) { return WorkflowResult{false, std::move(message)}; }
WorkflowResult success(std::string word) { return WorkflowResult{true, std::move(word)}; }

// A free name beside `path` for a file that must not be overwritten:
// path + ".1", ".2", ...
std::string first_free_name(const std::string& path) {
    for (unsigned n = 1;; ++n) {
        const std::string candidate = path + "." + std::to_string(n);
        if (!platform::exists(candidate)) return candidate;
    }
}

class Run {
public:
    Run(std::string P, PluginChooser& chooser) : P_(std::move(P)), T_(P_), chooser_(chooser) {}
    // A journal stays only while this run's backup does: then the next run
    // finds what this one left, as after a kill.
    ~Run() {
        if (journal_ && !(backup_ && platform::exists(*backup_))) journal_->remove();
    }

    WorkflowResult execute();

private:
    bool prepare(const std::string& exiftool, const std::string& config, WorkflowResult& failed);
    void set_aside_earlier_backup(const std::string& backup);
    // Restores the original: the backup back over the TIFF, `reason` logged.
    void ripristina_originale(const std::string& reason);
    WorkflowResult process_result(const std::string& result_tiff, const std::string& exiftool);

    // P_: the handed-over TIFF; D_, B_, E_: its folder, stem and extension.
    const std::string P_;
    // The file that P_ names and that is changed in place: P_ itself, or the
    // target when P_ is a symbolic link.
    std::string T_;
    PluginChooser& chooser_;
    std::string D_, B_, E_, sidecar_, export_;
    // Set only once this run has begun its own backup: restore and clean-up
    // never touch a file they did not make.
    std::optional<std::string> backup_;
    // Taken after the checks of the input and held until the run is over.
    std::optional<platform::FileLock> hold_;
    RunFiles files_;
    // Written from the start of the backup on.
    std::optional<RunJournal> journal_;
};

WorkflowResult Run::execute() {
    const core::Settings& settings = core::settings();
    core::log_info("Workflow for: %s", P_);

    if (!platform::is_regular_file(P_)) return failure(core::t("err_file_not_found", P_));
    const std::string name = platform::file_name(P_);
    const std::string lower_ext = core::utf8_lower(extension_of(name));
    if (lower_ext != ".tif" && lower_ext != ".tiff") return failure(core::t("err_unsupported", P_));

    // Before anything looks at the sidecar, the backup or the plug-in, and
    // before the chooser could ask: a run that finds the photo held leaves
    // every file as it is.
    files_ = run_files_for(P_);
    hold_ = platform::FileLock::try_lock(files_.lock);
    if (!hold_) {
        core::log_error("TIFF is already being edited by another Quenwick run (lock held: %s)", files_.lock);
        return failure(core::t("err_tiff_busy", name));
    }
    core::log_info("TIFF held for this run: %s", files_.lock);
    if (platform::is_symlink(P_)) {
        T_ = files_.photo;
        core::log_info("TIFF is a link; editing its target: %s", T_);
    }
    try {
        repair_interrupted_run(files_);
    } catch (const platform::FileSystemError& e) {
        core::log_exception("Could not repair what an interrupted run left");
        core::log_oserror_details(e);
        return core::_is_lock_error(e) ? failure(core::t("err_tiff_locked", name))
                                       : failure(core::t("err_prepare_tiff", platform::kind_and_text(e)));
    }

    const std::optional<std::string> exiftool = imaging::find_exiftool();
    if (!exiftool) {
        core::log_error("ExifTool not found.");
        return failure(core::t("err_exiftool_not_found"));
    }
    core::log_info("ExifTool: %s", *exiftool);
    if (!imaging::exiftool_can_start(*exiftool)) {
        core::log_error("ExifTool cannot start: its folder has no name in the ANSI code page: %s", *exiftool);
        return failure(core::t("err_exiftool_folder", platform::parent_path(*exiftool)));
    }
    const std::string config = imaging::ensure_exiftool_config();

    D_ = platform::parent_path(P_);
    E_ = extension_of(name);
    B_ = stem_of(name);
    sidecar_ = platform::join(D_, B_ + ".json");
    export_ = platform::join(D_, B_ + "_ORV" + E_);

    const std::optional<std::string> plugin = determina_plugin(sidecar_, chooser_);
    if (!plugin) {
        core::log_info("Plugin selection cancelled: exiting.");
        return success("cancelled");
    }

    std::optional<std::string> base = settings.ORV_BASE_PATH;
    if (base && base->empty()) base.reset();
    const std::optional<std::string> exe = base ? _find_plugin_exe(*base, *plugin) : std::nullopt;
    if (!exe) {
        core::log_error("Orv executable not found (base=%s, plugin=%s)", base, *plugin);
        return failure(core::t("err_orv_not_found"));
    }
    core::log_info("Orv executable: %s (plugin=%s)", *exe, *plugin);

    // A run killed while it wrote the sidecar left its temporary file; the
    // next run removes it whatever the plug-in then saves.
    for (const std::string& leftover : platform::remove_atomic_write_leftovers(sidecar_))
        core::log_warning("Removed %s, left by an interrupted sidecar write", leftover);

    if (platform::is_regular_file(sidecar_)) {
        WorkflowResult failed;
        if (!prepare(*exiftool, config, failed)) return failed;
    }

    // Read after the preparation, so that its own changes never count as an edit.
    std::int64_t time_before = 0;
    try {
        time_before = platform::modification_time(P_);
    } catch (const platform::FileSystemError& e) {
        core::log_exception("Error reading the TIFF mtime");
        return failure(core::t("err_mtime_read", e));
    }
    auto export_time = [this]() -> std::optional<std::int64_t> {
        if (!platform::is_regular_file(export_)) return std::nullopt;
        try {
            return platform::modification_time(export_);
        } catch (const platform::FileSystemError&) {
            return std::nullopt;
        }
    };
    const std::optional<std::int64_t> export_before = export_time();

    core::log_info("Launching Orv and waiting for the session to close...");
    try {
        const std::int64_t code = platform::run_and_wait({*exe, P_});
        core::log_info("Orv exited (code %s)", std::to_string(code));
    } catch (const platform::FileSystemError& e) {
        core::log_exception("Error launching Orv");
        return failure(core::t("err_launch_orv", e));
    }

    std::int64_t time_after = 0;
    try {
        time_after = platform::modification_time(P_);
    } catch (const platform::FileSystemError& e) {
        core::log_exception("Error re-reading the TIFF mtime");
        return failure(core::t("err_mtime_reread", e));
    }
    const std::optional<std::int64_t> export_after = export_time();

    if (export_after && export_after != export_before) {
        core::log_info("Orv export detected: processing %s (original kept).", export_);
        ripristina_originale("export");
        return process_result(export_, *exiftool);
    }
    if (time_after != time_before) {
        core::log_info("TIFF modified in place: processing %s.", P_);
        if (journal_) {
            try {
                journal_->saved_in_place();
            } catch (const platform::FileSystemError&) {
                // A killed run then only keeps its backup, as it always did.
            }
        }
        core::_remove_quiet(backup_);
        return process_result(P_, *exiftool);
    }
    core::log_info("No edits saved (original unchanged, no _ORV export), exiting.");
    ripristina_originale("no edits");
    return success("no_edits");
}

// Carries the sidecar's recipe into P. False, with `failed` set, when it
// failed; P is then as it was handed over, or the backup is named in the log.
bool Run::prepare(const std::string& exiftool, const std::string& config, WorkflowResult& failed) {
    core::log_info("Sidecar JSON present, pre-injecting the tag: %s", sidecar_);
    bool backup_complete = false;
    try {
        json::check_sidecar_size(sidecar_);  // before it is read whole
        const std::string bytes = platform::read_file(sidecar_);
        json::require_utf8(bytes);
        const std::string text = core::normalize_newlines(bytes);
        json::check(text);  // only refuses a sidecar that is not JSON

        const std::string backup = T_ + ".Quenwick.bak";
        set_aside_earlier_backup(backup);
        journal_.emplace(files_.journal, files_.photo);
        journal_->backup_started(backup);
        backup_ = backup;
        core::retry_on_lock([&] { platform::copy_file(T_, backup, platform::CopyMode::with_times_and_attributes); },
                            "original backup");
        journal_->backup_complete();
        core::log_info("Original backed up to: %s", backup);
        backup_complete = true;

        imaging::duplica_frame0_su_frame1(T_, exiftool);
        imaging::scrivi_tag_in_tiff(T_, text, exiftool, config);
        journal_->prepared(fingerprint_of(T_));
        return true;
    } catch (const std::exception& e) {
        core::log_exception("Error preparing the TIFF for Orv");
        core::log_oserror_details(e);
        if (backup_complete) {
            ripristina_originale("preparation failed");
        } else {
            core::_remove_quiet(backup_);  // a partial copy; P has only been read
        }
        if (dynamic_cast<const json::TooLargeError*>(&e)) {
            failed = failure(core::t("err_sidecar_too_large", sidecar_));
            return false;
        }
        failed = core::_is_lock_error(e) ? failure(core::t("err_tiff_locked", platform::file_name(P_)))
                                         : failure(core::t("err_prepare_tiff", platform::kind_and_text(e)));
        return false;
    }
}

// A file that already has the backup's name may be the only copy of an
// original that an earlier run could not restore: it moves to a free name
// beside the TIFF instead of being overwritten.
void Run::set_aside_earlier_backup(const std::string& backup) {
    if (!platform::exists(backup)) return;
    const std::string kept = first_free_name(backup);
    core::retry_on_lock([&] { platform::replace_file(backup, kept); }, "earlier backup set-aside");
    core::log_warning("Earlier backup found at %s; kept it as %s", backup, kept);
}

void Run::ripristina_originale(const std::string& reason) {
    if (!backup_ || !platform::exists(*backup_)) return;
    try {
        core::retry_on_lock([&] { platform::replace_file(*backup_, T_); }, "original restore");
        core::log_info("Original restored from backup (%s): %s", reason, T_);
    } catch (const platform::FileSystemError&) {
        core::log_exception("Could not restore original from backup; backup kept at %s", *backup_);
    }
}

// Steps after a save: the new recipe to the sidecar, the JPEG, the deletion.
WorkflowResult Run::process_result(const std::string& result_tiff, const std::string& exiftool) {
    const core::Settings& settings = core::settings();

    std::string J = stem_of(platform::file_name(result_tiff));
    if (settings.RENAME_JPEG_ORV && !J.ends_with("_ORV")) J += "_ORV";
    const std::string jpeg = platform::join(D_, J + ".jpg");

    std::optional<std::string> tag;
    try {
        tag = imaging::leggi_tag_da_tiff(result_tiff);
    } catch (const std::exception& e) {
        core::log_exception("Error reading the TIFF after the session");
        return failure(core::t("err_read_after", platform::kind_and_text(e)));
    }
    if (!tag) {
        core::log_error("TIFF saved but Vyr tag 65006 is missing.");
        return failure(core::t("err_missing_tag"));
    }

    std::string sidecar_bytes;
    try {
        sidecar_bytes = json::reformat(*tag);
    } catch (const json::JsonError&) {
        core::log_warning("Vyr tag is not valid JSON: writing raw to the sidecar.");
        sidecar_bytes = core::to_crlf(*tag);
    } catch (const json::TooLargeError&) {
        core::log_exception("Error writing the sidecar");
        return failure(core::t("err_tag_too_large", sidecar_));
    }
    try {
        // Beside it first, then moved into place: a failed write never
        // leaves a truncated sidecar.
        platform::write_file_atomic(sidecar_, sidecar_bytes);
    } catch (const platform::FileSystemError& e) {
        core::log_exception("Error writing the sidecar");
        return failure(core::t("err_write_sidecar", e));
    }
    core::log_info("Sidecar JSON written: %s", sidecar_);

    try {
        imaging::converti_tiff_jpeg(result_tiff, jpeg, exiftool);
    } catch (const std::exception& e) {
        core::log_exception("Error during JPEG conversion");
        return failure(core::t("err_jpeg", platform::kind_and_text(e)));
    }
    core::log_info("JPEG created: %s", jpeg);

    if (!settings.DELETE_TIFF) {
        core::log_info("TIFF deletion disabled: TIFF kept.");
        return success("done");
    }
    try {
        core::retry_on_lock([&] { platform::remove_file(result_tiff); }, "TIFF deletion");
        core::log_info("TIFF deleted: %s", result_tiff);
    } catch (const platform::FileSystemError& e) {
        core::log_exception("TIFF deletion failed");
        core::log_oserror_details(e);
        if (core::_is_lock_error(e)) return failure(core::t("err_delete_locked", platform::file_name(result_tiff)));
        return failure(core::t("err_delete_tiff", e));
    }
    return success("done");
}

}  // namespace

WorkflowResult esegui_workflow(const std::string& P, PluginChooser& chooser) { return Run(P, chooser).execute(); }

}  // namespace quenwick::workflow
