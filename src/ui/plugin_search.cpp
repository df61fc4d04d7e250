// One thread per look-up, detached: waiting for a cancelled walk to notice
// its stop flag could mean waiting for a slow or hung folder listing, and the
// window must close at once. What a detached thread shares with the window
// lives in a Mailbox that both hold, and the thread hands its answer over
// only while the mailbox, under its lock, says the receiver is still there.
#include "ui/plugin_search.h"

#include "platform/platform.h"
#include "workflow/plugins.h"

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace quenwick::ui {
namespace {

std::atomic<int> g_threads{0};

// The tests' gate; open unless a PluginSearch::Gate lives.
struct GateState {
    std::mutex lock;
    std::condition_variable opened;
    bool shut = false;
    int held = 0;
};
GateState g_gate;

void pass_gate() {
    std::unique_lock<std::mutex> hold(g_gate.lock);
    ++g_gate.held;
    g_gate.opened.wait(hold, [] { return !g_gate.shut; });
    --g_gate.held;
}

PluginSearch::Outcome look_up(const std::string& base, const std::string& plugin, const std::stop_token& stop) {
    pass_gate();
    PluginSearch::Outcome out;
    out.folder_exists = platform::is_directory(base);
    if (!out.folder_exists) return out;
    try {
        out.exe = workflow::_find_plugin_exe(base, plugin, stop);
    } catch (const std::exception&) {
        // Out of memory, say: an error escaping a detached thread would end
        // the program, and "not found" is what the user can act on.
    }
    return out;
}

}  // namespace

struct PluginSearch::Mailbox {
    // Guarded by `lock`: the worker threads read it, the window's thread
    // clears it when the search object goes.
    std::mutex lock;
    QObject* receiver = nullptr;
    std::condition_variable answered;
    std::uint64_t finished = 0;  // the look-up that answered last, with its outcome
    Outcome finished_outcome;

    // Used on the receiver's thread only.
    std::uint64_t current = 0;  // the look-up whose answer is awaited; 0 for none
    std::uint64_t last = 0;
    Answer answer;

    // Runs on a worker thread. Posted under the lock, so the receiver cannot
    // go meanwhile; once it has gone, Qt drops what was posted to it.
    static void post(const std::shared_ptr<Mailbox>& self, std::uint64_t id, Outcome outcome) {
        const std::lock_guard<std::mutex> hold(self->lock);
        if (!self->receiver) return;
        self->finished = id;
        self->finished_outcome = outcome;
        self->answered.notify_all();
        QMetaObject::invokeMethod(
            self->receiver,
            [self, id, outcome = std::move(outcome)] {
                if (self->current != id) return;  // superseded or cancelled meanwhile
                self->current = 0;
                const Answer answer = std::move(self->answer);
                answer(outcome);
            },
            Qt::QueuedConnection);
    }
};

PluginSearch::PluginSearch(QObject* receiver) : mailbox_(std::make_shared<Mailbox>()) { mailbox_->receiver = receiver; }

PluginSearch::~PluginSearch() {
    cancel();
    const std::lock_guard<std::mutex> hold(mailbox_->lock);
    mailbox_->receiver = nullptr;
}

void PluginSearch::start(const std::string& base, const std::string& plugin, Answer answer) {
    cancel();
    stop_ = std::stop_source();
    const std::uint64_t id = ++mailbox_->last;
    mailbox_->current = id;
    mailbox_->answer = std::move(answer);

    auto work = [mailbox = mailbox_, stop = stop_.get_token(), id, base, plugin] {
        Outcome outcome = look_up(base, plugin, stop);
        if (!stop.stop_requested()) Mailbox::post(mailbox, id, std::move(outcome));
    };
    ++g_threads;
    try {
        std::thread([work = std::move(work)] {
            work();
            --g_threads;
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: look it up here rather than show nothing.
        work();
        --g_threads;
    }
}

void PluginSearch::cancel() {
    stop_.request_stop();
    mailbox_->current = 0;
    mailbox_->answer = nullptr;
}

bool PluginSearch::wait(std::chrono::milliseconds budget) {
    const std::uint64_t id = mailbox_->current;
    if (id == 0) return false;
    Outcome outcome;
    {
        std::unique_lock<std::mutex> hold(mailbox_->lock);
        if (!mailbox_->answered.wait_for(hold, budget, [&] { return mailbox_->finished == id; })) return false;
        outcome = std::move(mailbox_->finished_outcome);
    }
    // The same answer, queued meanwhile, then finds itself superseded.
    mailbox_->current = 0;
    const Answer answer = std::move(mailbox_->answer);
    answer(outcome);
    return true;
}

bool PluginSearch::pending() const { return mailbox_->current != 0; }

int PluginSearch::threads_running() { return g_threads.load(); }

PluginSearch::Gate::Gate() {
    const std::lock_guard<std::mutex> hold(g_gate.lock);
    g_gate.shut = true;
}

PluginSearch::Gate::~Gate() { open(); }

void PluginSearch::Gate::open() {
    {
        const std::lock_guard<std::mutex> hold(g_gate.lock);
        g_gate.shut = false;
    }
    g_gate.opened.notify_all();
}

bool PluginSearch::Gate::is_shut() const {
    const std::lock_guard<std::mutex> hold(g_gate.lock);
    return g_gate.shut;
}

int PluginSearch::Gate::held() const {
    const std::lock_guard<std::mutex> hold(g_gate.lock);
    return g_gate.held;
}

}  // namespace quenwick::ui
