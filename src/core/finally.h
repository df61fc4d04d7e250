// A scope guard: runs its action at scope exit, also when an error leaves
// the scope. For clean-up that must happen on every way out, such as the
// removal of a working file.
#pragma once

#include <utility>

namespace quenwick::core {

template <class F>
class Finally {
public:
    explicit Finally(F f) : f_(std::move(f)) {}
    ~Finally() { f_(); }
    Finally(const Finally&) = delete;
    Finally& operator=(const Finally&) = delete;

private:
    F f_;
};

}  // namespace quenwick::core
