// The USB lock: set for the whole run of an action so that the periodic state check
// leaves the board alone while the action works with it.
#pragma once

#include <functional>
#include <utility>

namespace kv::ui {

// Sets the flag for its own lifetime; the destructor clears it whichever way the
// scope is left, by return or by exception.
class UsbLockGuard {
public:
    explicit UsbLockGuard(bool& flag) : flag_(flag) { flag_ = true; }
    ~UsbLockGuard() { flag_ = false; }
    UsbLockGuard(const UsbLockGuard&) = delete;
    UsbLockGuard& operator=(const UsbLockGuard&) = delete;

private:
    bool& flag_;
};

// Wraps an action of an object with a `usb_lock` member (the window) in the lock:
// the result takes the same arguments, the object first, and gives the same result
// or lets the same exception through.
template <class Func>
auto lock_usb(Func func) {
    return [func = std::move(func)](auto& self, auto&&... args) -> decltype(auto) {
        UsbLockGuard guard(self.usb_lock);
        return std::invoke(func, self, std::forward<decltype(args)>(args)...);
    };
}

}  // namespace kv::ui
