// The lock and the journal of a run, and the repair of what a killed run
// left. The repair never guesses in the user's disfavour: the backup goes
// back over the photo only while the photo is provably what the killed run
// made of it, and otherwise both stay, as a run that ends early leaves them.
#include "workflow/run_journal.h"

#include "core/log.h"
#include "core/photo_files.h"
#include "core/retry.h"
#include "core/settings.h"
#include "imaging/exiftool/exiftool.h"
#include "imaging/prepare/strip_digest.h"
#include "platform/platform.h"
#include "platform/file_lock.h"
#include "workflow/json.h"

#include <cstdio>
#include <memory>
#include <vector>

namespace quenwick::workflow {
namespace {

std::string hex64(std::uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

std::uint64_t digest_of_text(const std::string& text) {
    imaging::Digest d;
    d.add(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return d.value();
}

json::Value fingerprint_json(const Fingerprint& f) {
    json::Value v = json::Value::object();
    v.set("size", json::Value::integer(static_cast<long long>(f.size)));
    v.set("mtime_ns", json::Value::integer(f.mtime_ns));
    v.set("digest", json::Value::string(hex64(f.digest)));
    return v;
}

// What the journal on disk says; absent members read as not done.
struct Recorded {
    std::string photo;
    std::optional<std::string> backup;
    bool backup_complete = false;
    std::optional<Fingerprint> backup_fingerprint;  // absent in a journal of an older version
    std::optional<Fingerprint> prepared;
    bool saved_in_place = false;
    bool save_on_disk = false;
};

std::optional<Fingerprint> fingerprint_in(const json::Value& v, const char* name) {
    const json::Value* p = v.find(name);
    if (!p || !p->is_object()) return std::nullopt;
    const json::Value* size = p->find("size");
    const json::Value* mtime = p->find("mtime_ns");
    const json::Value* digest = p->find("digest");
    if (!size || !mtime || !digest || size->kind() != json::Value::Kind::number ||
        mtime->kind() != json::Value::Kind::number || digest->kind() != json::Value::Kind::string)
        throw json::JsonError(std::string("the journal's ") + name + " is incomplete");
    return Fingerprint{std::stoull(size->as_number()), std::stoll(mtime->as_number()),
                       std::stoull(digest->as_string(), nullptr, 16)};
}

Recorded read_journal(const std::string& path) {
    const json::Value v = json::parse(platform::read_file(path));
    Recorded r;
    const json::Value* photo = v.find("photo");
    if (!photo || photo->kind() != json::Value::Kind::string) throw json::JsonError("the journal names no photo");
    r.photo = photo->as_string();
    if (const json::Value* b = v.find("backup"); b && b->kind() == json::Value::Kind::string) r.backup = b->as_string();
    if (const json::Value* c = v.find("backup_complete"); c && c->kind() == json::Value::Kind::boolean)
        r.backup_complete = c->as_bool();
    if (const json::Value* s = v.find("saved_in_place"); s && s->kind() == json::Value::Kind::boolean)
        r.saved_in_place = s->as_bool();
    if (const json::Value* s = v.find("save_on_disk"); s && s->kind() == json::Value::Kind::boolean)
        r.save_on_disk = s->as_bool();
    r.backup_fingerprint = fingerprint_in(v, "backup_fingerprint");
    r.prepared = fingerprint_in(v, "prepared");
    return r;
}

// The preparation writes page 0 twice, so a photo whose two pages hold the
// same strips is one it made (or was making); a photo as the host writes it
// has a thumbnail on page 1, and a plug-in's save an edited page 0.
bool is_prepared_by_us(const std::string& photo) {
    try {
        const imaging::PageDigests pages = imaging::read_page_digests(photo);
        return !pages[0].empty() && pages[0] == pages[1];
    } catch (const std::exception&) {
        return false;
    }
}

bool same_bytes(const std::string& a, const std::string& b) {
    const Fingerprint fa = fingerprint_of(a);
    const Fingerprint fb = fingerprint_of(b);
    return fa.size == fb.size && fa.digest == fb.digest;
}

void remove_leftover(const std::string& path, const char* what) {
    if (!platform::name_taken(path)) return;
    try {
        core::retry_on_lock([&] { platform::remove_file(path); }, "removal of " + platform::file_name(path));
        core::log_warning("Removed %s, %s", path, what);
    } catch (const platform::FileSystemError&) {
        // Another program holds it; the next run tries again.
    }
}

// Whether the backup of `r` is to go back over the photo.
bool backup_goes_back(const Recorded& r, const std::string& backup) {
    if (!platform::is_regular_file(r.photo)) {
        core::log_warning("The photo %s is gone since an interrupted run; its backup kept at %s", r.photo, backup);
        return false;
    }
    if (r.prepared) {
        if (fingerprint_of(r.photo) == *r.prepared) return true;
        core::log_warning("The photo %s changed after an interrupted run prepared it: kept as it is, backup kept at %s",
                          r.photo, backup);
        return false;
    }
    // Killed while preparing: the photo is still the original, or one of
    // the steps of its preparation.
    if (same_bytes(r.photo, backup) || is_prepared_by_us(r.photo)) return true;
    core::log_warning("The photo %s is not what an interrupted run was preparing: kept as it is, backup kept at %s",
                      r.photo, backup);
    return false;
}

// Whether the backup holds what the interrupted run wrote into it: a power
// cut may have left it short or with blocks that were never written. One
// that does not is kept under a free name, never put back.
bool backup_is_the_one_made(const Recorded& r, const std::string& backup) {
    if (!r.backup_fingerprint) return true;  // a journal from before the digest was kept
    const Fingerprint found = fingerprint_of(backup);
    if (found.size == r.backup_fingerprint->size && found.digest == r.backup_fingerprint->digest) return true;
    std::string kept;
    for (unsigned n = 1;; ++n) {
        kept = core::kept_backup_name(backup, n);
        if (!platform::exists(kept)) break;
    }
    core::retry_on_lock([&] { platform::replace_file(backup, kept); }, "damaged backup set-aside");
    core::log_warning("The backup of an interrupted run is not what that run wrote (%s bytes, %s expected, or other "
                      "bytes): not put back over %s, kept as %s",
                      std::to_string(found.size), std::to_string(r.backup_fingerprint->size), r.photo, kept);
    return false;
}

}  // namespace

RunFiles run_files_for(const std::string& path) {
    RunFiles files;
    files.photo = platform::real_path(path);
    const std::string runs = core::get_runs_dir();
    platform::create_directories(runs);
    files.key = hex64(digest_of_text(platform::path_compare_form(files.photo)));
    files.lock = platform::join(runs, files.key + ".lock");
    files.journal = platform::join(runs, files.key + ".journal");
    files.recipe = platform::join(runs, files.key + ".recipe.txt");
    return files;
}

Fingerprint fingerprint_of(const std::string& path) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(platform::open_file(path, "rb"), &std::fclose);
    imaging::Digest digest;
    std::vector<unsigned char> buffer(1 << 20);
    std::uint64_t size = 0;
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get())) {
        digest.add(buffer.data(), n);
        size += n;
    }
    if (std::ferror(file.get()))
        throw platform::FileSystemError(EIO, std::nullopt, "cannot read the file to the end", path);
    return Fingerprint{size, platform::modification_time(path), digest.value()};
}

void RunJournal::backup_started(const std::string& backup) {
    backup_ = platform::absolute_path(backup);
    write(false);
}

void RunJournal::backup_complete(const Fingerprint& backup) {
    backup_complete_ = backup;
    // A journal that a power cut took back to its first version would have
    // the next run remove the backup as unfinished, while the photo changes.
    write(true);
}

// The later steps may be lost to a power cut: the prepared photo's
// fingerprint, or its absence, still keeps a changed photo from being
// overwritten.
void RunJournal::prepared(const Fingerprint& photo) {
    prepared_ = photo;
    write(false);
}

void RunJournal::saved_in_place() {
    saved_in_place_ = true;
    write(false);
}

void RunJournal::save_on_disk() {
    save_on_disk_ = true;
    write(false);
}

void RunJournal::remove() noexcept { core::_remove_quiet(path_); }

void RunJournal::write(bool name_on_disk) const {
    json::Value v = json::Value::object();
    v.set("photo", json::Value::string(photo_));
    if (backup_) v.set("backup", json::Value::string(*backup_));
    v.set("backup_complete", json::Value::boolean(backup_complete_.has_value()));
    if (backup_complete_) v.set("backup_fingerprint", fingerprint_json(*backup_complete_));
    if (prepared_) v.set("prepared", fingerprint_json(*prepared_));
    v.set("saved_in_place", json::Value::boolean(saved_in_place_));
    v.set("save_on_disk", json::Value::boolean(save_on_disk_));
    // Whole or not at all: a kill leaves at most the temporary file, which
    // the next run removes, and a power cut the version before. The lock
    // keeps every other writer away.
    const std::string temporary = path_ + ".tmp";
    const std::string text = json::write(v);
    core::retry_on_lock(
        [&] {
            if (platform::name_taken(temporary)) core::_remove_quiet(temporary);
            platform::write_new_file(temporary, text);
            platform::force_file_data(temporary);
            platform::replace_file(temporary, path_);
        },
        "journal write");
    if (name_on_disk) platform::force_folder(platform::parent_path(path_));
}

void repair_interrupted_run(const RunFiles& files) {
    core::_remove_quiet(files.journal + ".tmp");  // a write that a kill cut short
    if (!files.recipe.empty() && platform::name_taken(files.recipe))
        remove_leftover(files.recipe, "the recipe file of an interrupted run");
    if (!platform::exists(files.journal)) return;
    Recorded r;
    try {
        r = read_journal(files.journal);
    } catch (const std::exception& e) {
        // Written whole or not at all, so only a hand could have broken it.
        core::log_warning("Unreadable journal of an interrupted run removed: %s (%s)", files.journal, e);
        core::_remove_quiet(files.journal);
        return;
    }
    if (platform::path_compare_form(r.photo) != platform::path_compare_form(files.photo)) {
        core::log_warning("Journal %s is about another photo (%s): removed", files.journal, r.photo);
        core::_remove_quiet(files.journal);
        return;
    }
    core::log_warning("Found the journal of an interrupted run on this photo: %s", files.journal);

    if (r.backup && platform::exists(*r.backup)) {
        if (!r.backup_complete) {
            // The photo was only read so far.
            remove_leftover(*r.backup, "an incomplete backup left by an interrupted run");
        } else if (r.save_on_disk) {
            remove_leftover(*r.backup, "made obsolete by the in-place save of an interrupted run");
        } else if (backup_goes_back(r, *r.backup)) {
            // An in-place save that never reached the disk leaves the
            // prepared photo too, and is put right the same way.
            if (backup_is_the_one_made(r, *r.backup)) {
                core::retry_on_lock([&] { platform::replace_file(*r.backup, r.photo); }, "original restore");
                core::log_info("Original restored from backup (interrupted run): %s", r.photo);
            }
        }
    }
    for (const std::string& leftover : {core::preparation_backup_of(r.photo), core::preparation_temporary_of(r.photo)})
        remove_leftover(leftover, "left by an interrupted run");
    imaging::remove_stale_exiftool_temp(r.photo);
    // Without the journal, nothing would undo a restore that a power cut
    // took back.
    platform::force_folder(platform::parent_path(r.photo));
    core::_remove_quiet(files.journal);
    core::log_info("Interrupted run repaired: %s", r.photo);
}

void repair_orphaned_runs(const RunFiles& own) noexcept {
    constexpr std::string_view kJournal = ".journal";
    try {
        const std::string runs = platform::parent_path(own.journal);
        for (const platform::DirEntry& entry : platform::list_directory(runs)) {
            if (!entry.name.ends_with(kJournal)) continue;
            const std::string key = entry.name.substr(0, entry.name.size() - kJournal.size());
            if (key == own.key || key.size() != 16) continue;
            RunFiles files{std::string(), platform::join(runs, key + ".lock"), platform::join(runs, entry.name),
                           platform::join(runs, key + ".recipe.txt"), key};
            try {
                files.photo = read_journal(files.journal).photo;
                // A folder that is not there may be a drive that is not
                // there now: its photo's journal waits for it.
                if (platform::name_taken(files.photo) || !platform::is_directory(platform::parent_path(files.photo)))
                    continue;
                const std::optional<platform::FileLock> hold = platform::FileLock::try_lock(files.lock);
                if (!hold) continue;  // its run still lives
                core::log_warning("Found the journal of an interrupted run whose photo is gone: %s", files.journal);
                repair_interrupted_run(files);
            } catch (const std::exception& e) {
                core::log_warning("Could not look at the journal %s: %s", files.journal, e);
            }
        }
    } catch (const std::exception&) {
        // A runs folder that cannot be listed holds nothing this run can repair.
    }
}

}  // namespace quenwick::workflow
