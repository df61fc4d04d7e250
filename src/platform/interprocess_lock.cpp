// The wait for an InterProcessLock, the same on every system: the systems'
// waiting calls have no time limit (flock) or need overlapped I/O for one
// (LockFileEx), and a holder is only ever expected to keep the lock for the
// moment one small write takes, so short naps between attempts cost little.
#include "platform/interprocess_lock.h"

#include <algorithm>
#include <thread>

namespace quenwick::platform {

bool InterProcessLock::lock(std::chrono::milliseconds patience) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    std::chrono::microseconds nap(50);
    for (;;) {
        if (try_lock()) return true;
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(nap);
        nap = std::min<std::chrono::microseconds>(nap * 2, std::chrono::milliseconds(2));
    }
}

}  // namespace quenwick::platform
