// The settings window's look-up of the chosen plug-in under the typed base
// folder. Below a big folder (a drive's root, say) the look-up may walk the
// whole tree, so it runs on a thread of its own: the window waits for it only
// as long as it chooses, a newer look-up or the window's end cancels the one
// under way, and a late answer comes back through the window's event queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

class QObject;

namespace quenwick::ui {

class PluginSearch {
public:
    struct Outcome {
        bool folder_exists = false;
        std::optional<std::string> exe;  // the executable found, when the folder exists
    };
    using Answer = std::function<void(const Outcome&)>;

    // Answers run on `receiver`'s thread. None runs once this object or the
    // receiver is gone.
    explicit PluginSearch(QObject* receiver);
    // Cancels the look-up under way and returns at once; its thread ends on
    // its own, touching nothing of the receiver's.
    ~PluginSearch();
    PluginSearch(const PluginSearch&) = delete;
    PluginSearch& operator=(const PluginSearch&) = delete;

    // Cancels the look-up under way, if any, and starts one for `plugin`
    // under `base`; `answer` runs when it ends, unless it is cancelled first.
    void start(const std::string& base, const std::string& plugin, Answer answer);
    void cancel();
    // Waits up to `budget` for the answer of the look-up under way and runs
    // it here when it comes; false when it has not come by then (it will
    // arrive through the event queue) or no look-up is under way.
    bool wait(std::chrono::milliseconds budget);
    // A look-up has been started and its answer has not run yet.
    bool pending() const;

    // Look-up threads still running in the process, cancelled ones included.
    static int threads_running();

    // A hold on every look-up, for tests: while a Gate is shut, each look-up
    // thread waits before it touches the disk, cancelled or not, so a test
    // knows that no walk has ended while it acts. One gate at a time.
    class Gate {
    public:
        Gate();   // shut
        ~Gate();  // opens it
        Gate(const Gate&) = delete;
        Gate& operator=(const Gate&) = delete;
        void open();
        bool is_shut() const;
        // Look-ups waiting at the gate now.
        int held() const;
    };

private:
    struct Mailbox;
    std::shared_ptr<Mailbox> mailbox_;
    std::stop_source stop_;
};

}  // namespace quenwick::ui
