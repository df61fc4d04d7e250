// What a run keeps in the data folder about the photo it works on: the lock
// that keeps a second run off the photo, and a journal of how far its
// preparation got, so that the next run on the photo can put right what a
// run that was killed left behind. Both are named after the photo's real
// path, so a photo reached through a link and through its own name is one
// photo; neither is ever written beside the photo, which may lie in a folder
// the user cannot write or have a name near the system's limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quenwick::workflow {

struct RunFiles {
    std::string photo;    // the photo's real path: every link resolved
    std::string lock;     // <data folder>/runs/<digest>.lock
    std::string journal;  // <data folder>/runs/<digest>.journal
    std::string recipe;   // <data folder>/runs/<digest>.recipe.txt: the recipe handed to ExifTool
    std::string key;      // <digest>: 16 hexadecimal digits
};

// The run files of the existing file `path`; creates the "runs" folder.
// Raises FileSystemError when the photo cannot be resolved or the folder
// cannot be made.
RunFiles run_files_for(const std::string& path);

// Enough to tell that a file is still exactly the one a run left: its
// size, its modification time and a digest of its bytes.
struct Fingerprint {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::uint64_t digest = 0;
    friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};
Fingerprint fingerprint_of(const std::string& path);  // raises FileSystemError

// The journal of this run, written whole through a temporary file at each
// step, so that a kill leaves the last step complete; each version is on
// the disk before it takes the journal's name. Each step raises
// FileSystemError when it cannot be written.
class RunJournal {
public:
    RunJournal(std::string path, std::string photo) : path_(std::move(path)), photo_(std::move(photo)) {}

    // Before the first byte of the backup is written, and once it is whole
    // and on the disk, with its size and digest. From then on the journal's
    // name is on the disk too: the photo may change.
    void backup_started(const std::string& backup);
    void backup_complete(const Fingerprint& backup);
    // Once the photo is prepared for the plug-in, with what it then is.
    void prepared(const Fingerprint& photo);
    // The plug-in saved in place. The backup stays: the save may be broken.
    void saved_in_place();
    // The save is processed and on the disk (the saved photo, or its JPEG
    // and sidecar when it is deleted): the backup is obsolete from here on.
    void save_on_disk();
    // At the end of a run that leaves nothing to repair; never fails.
    void remove() noexcept;

private:
    void write(bool name_on_disk) const;

    std::string path_, photo_;
    std::optional<std::string> backup_;
    std::optional<Fingerprint> backup_complete_;
    std::optional<Fingerprint> prepared_;
    bool saved_in_place_ = false;
    bool save_on_disk_ = false;
};

// Runs while this run holds the photo's lock, before it looks at anything
// else: a journal found now belongs to a run that no longer lives. While the
// photo is still exactly what that run prepared, or only partly prepared,
// its complete backup goes back over it, once its size and digest show it
// is the one that run made (one that is not is kept under a free name and
// never put back); an incomplete backup and the preparation's working files
// are removed; a photo changed since (saved by the user, or handed over
// afresh) is kept, with the backup beside it, which only a save that was on
// the disk makes obsolete. Each step is logged; the photo's folder is put on
// the disk and the journal removed at the end. Raises the FileSystemError
// of a restore that failed; the journal then stays for the next run.
void repair_interrupted_run(const RunFiles& files);

// The journals of runs killed after their photo was gone (deleted as the
// settings ask, say), which no run on that photo will ever find: each whose
// photo's folder is there but the photo is not, and whose lock is free, is
// repaired as above, and its lock file goes with it. `own` is this run's,
// left alone. Never raises.
void repair_orphaned_runs(const RunFiles& own) noexcept;

}  // namespace quenwick::workflow
