// Keeps what the code under test prints on standard error out of the fuzzer's log,
// while sanitizer reports and our own findings still reach the real standard error.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_FUZZ_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KV_FUZZ_SANITIZED 1
#endif
#ifdef KV_FUZZ_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace kv::fuzz {

// The real standard error, kept open for reports while fd 2 points at /dev/null.
inline int& real_stderr() {
    static int fd = [] {
        const int saved = ::dup(STDERR_FILENO);
#ifdef KV_FUZZ_SANITIZED
        __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(saved)));
#endif
        return saved;
    }();
    return fd;
}

// Set by the replay program: a regression test keeps everything the code printed, so
// that a crash outside the sanitizers' reports still says what it was.
inline bool loud = false;

// Standard error goes to /dev/null for the life of the object, unless `loud` or
// KV_FUZZ_VERBOSE is set.
class Quiet {
public:
    Quiet() {
        if (loud || std::getenv("KV_FUZZ_VERBOSE")) return;
        (void)real_stderr();
        std::fflush(stderr);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0) return;
        ::dup2(null, STDERR_FILENO);
        ::close(null);
        active_ = true;
    }
    ~Quiet() {
        if (!active_) return;
        std::fflush(stderr);
        ::dup2(real_stderr(), STDERR_FILENO);
    }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

private:
    bool active_ = false;
};

// A finding: says what went wrong on the real standard error and aborts, so that the
// fuzzer keeps the input.
[[noreturn]] inline void die(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] inline void die(const char* fmt, ...) {
    std::fflush(stderr);
    ::dup2(real_stderr(), STDERR_FILENO);
    va_list ap;
    va_start(ap, fmt);
    std::fputs("FINDING: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
    va_end(ap);
    std::fflush(stderr);
    std::abort();
}

}  // namespace kv::fuzz
