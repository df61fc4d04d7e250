// Child processes started for real: the probe_child fixture program does
// what each test asks of it, natively and under Wine.
#include "platform/platform.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quenwick::platform {
namespace {

using test::fs_path;
using test::probe_child_path;
using test::TempDir;
using namespace std::chrono_literals;

std::vector<std::string> probe(std::vector<std::string> args) {
    args.insert(args.begin(), probe_child_path());
    return args;
}

CapturedRun run_probe(std::vector<std::string> args, std::chrono::milliseconds timeout = 60s) {
    return run_captured(probe(std::move(args)), timeout);
}

TEST(Processes, BothOutputsAreCapturedSeparatelyWithTheExitCode) {
    const CapturedRun run = run_probe({"--out", "1 image files updated", "--err", "Warning: minor", "--out", "\n",
                                       "--exit", "3"});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_EQ(run.out, "1 image files updated\n");
    EXPECT_EQ(run.err, "Warning: minor");
}

TEST(Processes, ExitCodesArriveUnchanged) {
    for (int code : {0, 1, 2, 42, 255}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(run_probe({"--exit", std::to_string(code)}).exit_code, code);
        EXPECT_EQ(run_and_wait(probe({"--exit", std::to_string(code)})), code);
    }
    EXPECT_EQ(run_probe({}).exit_code, 0);
}

TEST(Processes, LargeOutputOnBothStreamsAtOnceIsDrainedInFull) {
    // Far more than a pipe holds, on both streams in turn: a runner that
    // read one stream to its end before the other would stall here.
    constexpr std::size_t kSize = 3'000'017;
    const CapturedRun run = run_probe({"--spew", std::to_string(kSize), "--out", "END"});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.out.size(), kSize + 3);
    ASSERT_EQ(run.err.size(), kSize);
    for (std::size_t i = 0; i < kSize; ++i) {
        if (run.out[i] != static_cast<char>('a' + i % 26) || run.err[i] != static_cast<char>('A' + i % 26)) {
            FAIL() << "the outputs differ from what was written at byte " << i;
        }
    }
    EXPECT_EQ(run.out.substr(kSize), "END");
}

TEST(Processes, OutputBytesAreKeptAsWritten) {
    // Not UTF-8, a null byte and line ends that Windows would translate.
    const CapturedRun run = run_probe({"--out-hex", "ff000d0a1a0a", "--err-hex", "c3280d0a"});
    EXPECT_EQ(run.out, std::string("\xff\x00\r\n\x1a\n", 6));
    EXPECT_EQ(run.err, std::string("\xc3\x28\r\n", 4));
}

TEST(Processes, InputIsTheNullDevice) {
    const CapturedRun run = run_probe({"--stdin"});
    EXPECT_EQ(run.out, "stdin:0");
    EXPECT_EQ(run.exit_code, 0);
}

// The child's input, as much as a pipe holds many times over: the outputs
// must be drained while it is written, or the child, blocked on a full
// output, never reads on.
std::string big_input() {
    std::string input;
    for (std::size_t i = 0; input.size() < 2'500'000; ++i) input += "line " + std::to_string(i) + " \xd0\xae\xe5\x86\x99\r\n";
    return input;
}

// A child that prints without end must not fill our memory: past the limit
// its output is read and dropped, and counted, while it still runs to its end.
TEST(Processes, OutputPastTheLimitIsDroppedAndCounted) {
    constexpr std::size_t kSize = 3'000'017;
    CaptureOptions options;
    options.output_limit = 1000;
    const CapturedRun run = run_captured(probe({"--spew", std::to_string(kSize), "--exit", "3"}), 60s, options);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 3);
    ASSERT_EQ(run.out.size(), 1000u);
    ASSERT_EQ(run.err.size(), 1000u);
    EXPECT_EQ(run.out.substr(0, 3), "abc");
    EXPECT_EQ(run.out_dropped, kSize - 1000);
    EXPECT_EQ(run.err_dropped, kSize - 1000);
}

TEST(Processes, AnInputTextReachesTheChildWholeWhileItsOutputsAreDrained) {
    const std::string input = big_input();
    constexpr std::size_t kSpew = 1'000'003;
    const CapturedRun run = run_captured(probe({"--spew", std::to_string(kSpew), "--cat", "--out", "END"}), 60s,
                                         CaptureOptions{input, std::nullopt});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.out.size(), kSpew + input.size() + 3);
    EXPECT_TRUE(run.out.compare(kSpew, input.size(), input) == 0) << "the input arrived changed";
    EXPECT_EQ(run.out.substr(kSpew + input.size()), "END");
    EXPECT_EQ(run.err.size(), kSpew);

    EXPECT_EQ(run_captured(probe({"--stdin"}), 60s, CaptureOptions{std::string(), std::nullopt}).out, "stdin:0")
        << "an empty text is an input that ends at once";
}

TEST(Processes, AChildThatReadsNoneOfItsInputIsNoError) {
    // It ends (and its pipe breaks) before the text is written: neither a
    // failure nor a signal that ends us.
    const CapturedRun run = run_captured(probe({"--out", "bye", "--exit", "7"}), 60s,
                                         CaptureOptions{big_input(), std::nullopt});
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 7);
    EXPECT_EQ(run.out, "bye");
}

TEST(Processes, TheChildRunsInTheWorkingFolderGivenAndTheProgramIsStillFoundFromOurs) {
    TempDir dir;
    const std::string folder = dir / "\xd0\xae\xd0\xbb\xd0\xb8\xd1\x8f \xe5\x86\x99\xe7\x9c\x9f 100%";  // "Юлия 写真 100%"
    create_directories(folder);
    const CapturedRun run = run_captured(probe({"--cwd"}), 60s, CaptureOptions{std::nullopt, folder});
    EXPECT_EQ(run.out, absolute_path(folder) + "\n");

    // A program named relative to our folder.
    const std::string ours = absolute_path("");
    const std::string program = probe_child_path();
    std::filesystem::current_path(fs_path(parent_path(program)));
    const CapturedRun relative =
        run_captured({"." + std::string(1, kSeparator) + file_name(program), "--cwd"}, 60s, CaptureOptions{std::nullopt, folder});
    std::filesystem::current_path(fs_path(ours));
    EXPECT_EQ(relative.out, absolute_path(folder) + "\n") << relative.err;

    try {
        run_captured(probe({"--cwd"}), 60s, CaptureOptions{std::nullopt, dir / "gone"});
        ADD_FAILURE() << "no error";
    } catch (const FileSystemError& e) {
        EXPECT_EQ(e.filename(), dir / "gone") << "the missing folder is named, not the program";
    }
}

TEST(Processes, AChildThatOutlivesItsTimeIsTerminatedAndReaped) {
    // The child would sleep an hour, far beyond this test's own time limit:
    // a run that waited for it never returns and the test fails by timing
    // out, rather than by a duration compared on a busy machine.
    const CapturedRun run = run_probe({"--out", "started", "--sleep", "3600", "--out", "finished"}, 300ms);
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.out.find("finished"), std::string::npos);
#ifndef _WIN32
    int wstatus;
    EXPECT_EQ(::waitpid(-1, &wstatus, WNOHANG), -1) << "a child is left over";
    EXPECT_EQ(errno, ECHILD);
#endif
}

TEST(Processes, AProgramThatDoesNotExistRaisesFileNotFoundWithItsName) {
    TempDir dir;
    const std::string missing = dir / "no-such-program.exe";
    const std::function<void()> starts[] = {
        [&] { run_captured({missing, "-ver"}, 10s); },
        [&] { run_and_wait({missing, "x.tif"}); },
    };
    for (const auto& start : starts) {
        try {
            start();
            ADD_FAILURE() << "no error";
        } catch (const FileSystemError& e) {
            EXPECT_EQ(e.error_number(), ENOENT);
            EXPECT_EQ(e.filename(), missing);
#ifdef _WIN32
            EXPECT_TRUE(e.windows_error() == 2u || e.windows_error() == 3u);
#endif
        }
    }
}

TEST(Processes, ArgumentsArriveWholeAndUnchanged) {
    const std::vector<std::string> args = {
        "plain",
        "",
        " ",
        "C:\\Program Files\\Orv Collection\\Lustra\\",
        "a \"quoted\" word",
        "\"",
        "\\\"",
        "back\\slash",
        "trailing\\",
        "two trailing\\\\",
        "\\\\server\\share\\IMG 1.tif",
        "tab\there",
        "Fotografía_日本.tif",
        "-IFD1:VyrNonDestructive<=C:\\x y\\IMG_1.json",
        "--out",
        "%PATH% $HOME `x` *.tif a&b|c>d;e",
    };
    std::vector<std::string> command = {"--args"};
    command.insert(command.end(), args.begin(), args.end());
    const CapturedRun run = run_probe(command);
    std::string expected;
    for (const std::string& arg : args) expected += "[" + arg + "]\n";
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.exit_code, 0) << run.err;
}

TEST(Processes, AProgramInAFolderWithBlanksAndNonAsciiNameStarts) {
    TempDir dir;
    const std::string folder = dir / "Program Files (x86) Ünï";
    create_directories(folder);
#ifdef _WIN32
    const std::string program = join(folder, "probe child 日本.exe");
#else
    const std::string program = join(folder, "probe child 日本");
#endif
    copy_file(probe_child_path(), program, CopyMode::with_times_and_attributes);
    const CapturedRun run = run_captured({program, "--args", "IMG 1.tif"}, 60s);
    EXPECT_EQ(run.out, "[IMG 1.tif]\n");
    EXPECT_EQ(run_and_wait({program, "--exit", "5"}), 5);
}

TEST(Processes, EnvironmentChangesReachTheChild) {
    struct Case {
        std::string name, value;
    } cases[] = {
        {"QUENWICK_PROBE_VALUE", "plain"},
        {"QUENWICK_PROBE_VALUE", "C:\\Users\\Jürgen\\AppData\\Local\\日本"},
        {"LOCALAPPDATA", "C:\\Users\\Jürgen\\AppData\\Local\\日本"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + "=" + c.value);
        const std::optional<std::string> saved = get_env(c.name);
        set_env(c.name, c.value);
        EXPECT_EQ(get_env(c.name), c.value);
        EXPECT_EQ(run_probe({"--env", c.name}).out, c.value + "\n");
        unset_env(c.name);
        EXPECT_EQ(get_env(c.name), std::nullopt);
        EXPECT_EQ(run_probe({"--env", c.name}).out, "<unset>\n");
        if (saved) set_env(c.name, *saved);
    }
}

// Sends this process's standard output into a file while it lives.
class StdoutToFile {
public:
    explicit StdoutToFile(const std::string& path) {
        std::fflush(stdout);
#ifdef _WIN32
        saved_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
        file_ = ::CreateFileW(test::fs_path(path).wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ::SetStdHandle(STD_OUTPUT_HANDLE, file_);
#else
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
#endif
    }
    ~StdoutToFile() {
#ifdef _WIN32
        ::SetStdHandle(STD_OUTPUT_HANDLE, saved_);
        ::CloseHandle(file_);
#else
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
#endif
    }

private:
#ifdef _WIN32
    HANDLE saved_, file_;
#else
    int saved_;
#endif
};

TEST(Processes, RunAndWaitLetsTheChildWriteToOurOutputAndGivesItNullInput) {
    TempDir dir;
    const std::string captured = dir / "stdout.txt";
    std::int64_t code;
    {
        StdoutToFile redirect(captured);
        code = run_and_wait(probe({"--stdin", "--out", " done", "--exit", "4"}));
    }
    EXPECT_EQ(code, 4);
    EXPECT_EQ(read_file(captured), "stdin:0 done");
}

#ifdef _WIN32
// A crashed plug-in's code is logged as Windows reports it, never as a
// negative number.
TEST(Processes, RunAndWaitGivesWindowsExitCodesUnsigned) {
    EXPECT_EQ(run_and_wait(probe({"--exit", "3221225477"})), 3221225477LL);  // 0xC0000005
    EXPECT_EQ(run_and_wait(probe({"--exit", "4294967295"})), 4294967295LL);
}
#else
TEST(Processes, AChildKilledByASignalReports128PlusTheSignalNumber) {
    EXPECT_EQ(run_and_wait({"/bin/sh", "-c", "kill -9 $$"}), 128 + 9);
    EXPECT_EQ(run_and_wait({"/bin/sh", "-c", "kill -15 $$"}), 128 + 15);
}

TEST(Processes, ADescendantThatKeepsTheOutputsOpenDoesNotHoldUpTheRun) {
    // The child ends at once; the program it left running still holds both
    // pipes, so they do not end with the child. That program outlives the
    // run's time limit: a run that waited for the pipes would time out.
    const CapturedRun run = run_captured({"/bin/sh", "-c", "sleep 90 & echo done; echo note >&2; exit 6"}, 30s);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 6);
    EXPECT_EQ(run.out, "done\n");
    EXPECT_EQ(run.err, "note\n");
}

TEST(Processes, NoDescriptorOfOursReachesTheChild) {
    // The descriptors this process would hand on to any child anyway (those
    // a test runner gave it without close-on-exec) are allowed.
    auto targets_of = [](const std::string& listing) {
        std::multiset<std::string> out;
        std::size_t start = 0;
        while (start < listing.size()) {
            const std::size_t end = listing.find('\n', start);
            out.insert(listing.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return out;
    };
    std::multiset<std::string> inherited;
    for (const DirEntry& e : list_directory("/proc/self/fd")) {
        const int fd = std::stoi(e.name);
        const int flags = ::fcntl(fd, F_GETFD);
        char target[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + e.name).c_str(), target, sizeof target);
        if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC) && n > 0) inherited.insert(std::string(target, n));
    }
    const CapturedRun run = run_captured(
        {"/bin/sh", "-c", "for f in /proc/$$/fd/*; do n=${f##*/}; [ $n -gt 2 ] && readlink $f; done; true"}, 30s);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    for (const std::string& target : targets_of(run.out)) {
        EXPECT_TRUE(inherited.count(target)) << "leaked into the child: " << target;
    }
    // Standard output and standard error are two different pipes.
    const CapturedRun ids = run_captured({"/bin/sh", "-c", "readlink /proc/$$/fd/1; readlink /proc/$$/fd/2 >&2"}, 30s);
    EXPECT_EQ(ids.out.rfind("pipe:", 0), 0u) << ids.out;
    EXPECT_EQ(ids.err.rfind("pipe:", 0), 0u) << ids.err;
    EXPECT_NE(ids.out, ids.err);
}
#endif

}  // namespace
}  // namespace quenwick::platform
