// The one way a test waits for something another process or thread brings
// about: it asks for the condition itself until it holds, with a limit far
// beyond what a busy machine needs, rather than sleeping for a fixed time
// and hoping.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quenwick::test {

// Asks `done` until it holds, doing `between` between two asks (a short
// sleep, unless the caller has something to serve meanwhile, such as a
// window test's events). False when it still does not hold once `limit` has
// passed; it is asked once more after the limit, so a late answer still counts.
inline bool wait_until(
    const std::function<bool()>& done, std::chrono::milliseconds limit,
    const std::function<void()>& between = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        between();
    }
    return true;
}

}  // namespace quenwick::test
