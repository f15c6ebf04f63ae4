// The thread's stack bounds behind check_stack, and the RecursionError it raises.
#include "ft/stack.hpp"
#include <nanobind/nanobind.h>
#include <algorithm>
#include <vector>
#if defined(__linux__) || defined(__APPLE__) || defined(__FreeBSD__)
#include <pthread.h>
#endif
#if defined(__FreeBSD__)
#include <pthread_np.h>
#endif
#if defined(_WIN32)
#include <windows.h>
#endif

namespace ft::stack_detail {

namespace {

// What a walk leaves unused when it stops: room for the frames that run between two
// checks (a Python node's method, the interpreter's calls, a dispatch through Python, an
// operand's number arithmetic) and for raising and unwinding the error. The deep-tree
// tests pass with a margin of 8 KiB in either build; these keep 30-60 times that for
// Python code of a user's that runs between two checks, and more where a sanitizer
// makes every frame larger.
#ifdef FT_STACK_SANITIZED
constexpr uintptr_t kMargin = 512 * 1024;
#else
constexpr uintptr_t kMargin = 256 * 1024;
#endif

// The lowest address and the size of the calling thread's stack; false when unknown.
bool os_stack(uintptr_t &low, uintptr_t &size) {
#if defined(__linux__) || defined(__FreeBSD__)
    pthread_attr_t attr;
#if defined(__FreeBSD__)
    pthread_attr_init(&attr);
    if (pthread_attr_get_np(pthread_self(), &attr) != 0) {
        pthread_attr_destroy(&attr);
        return false;
    }
#else
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return false;
#endif
    void *addr = nullptr;
    size_t bytes = 0;
    const int r = pthread_attr_getstack(&attr, &addr, &bytes);
    pthread_attr_destroy(&attr);
    if (r != 0 || !addr || !bytes)
        return false;
    low = (uintptr_t)addr;
    size = bytes;
    return true;
#elif defined(__APPLE__)
    pthread_t self = pthread_self();
    const uintptr_t high = (uintptr_t)pthread_get_stackaddr_np(self);
    size = pthread_get_stacksize_np(self);
    low = high - size;
    return size != 0;
#elif defined(_WIN32)
    ULONG_PTR lo = 0, hi = 0;
    GetCurrentThreadStackLimits(&lo, &hi);
    low = (uintptr_t)lo;
    size = (uintptr_t)(hi - lo);
    return size != 0;
#else
    return false;
#endif
}

// Nested releases that run at once; deeper ones wait in `later`.
constexpr int kReleaseDepth = 50;
thread_local int release_depth = 0;
thread_local std::vector<PyObject *> later;

} // namespace

void release(PyObject *const *refs, size_t n) noexcept {
    if (release_depth >= kReleaseDepth) {
        for (size_t i = 0; i < n; ++i) {
            if (!refs[i])
                continue;
            try {
                later.push_back(refs[i]);
            } catch (...) {
                Py_DECREF(refs[i]); // no memory to wait in: at once, as before
            }
        }
        return;
    }
    ++release_depth;
    for (size_t i = 0; i < n; ++i)
        Py_XDECREF(refs[i]);
    if (release_depth == 1)
        while (!later.empty()) {
            PyObject *o = later.back();
            later.pop_back();
            Py_DECREF(o);
        }
    --release_depth;
}

const StackBounds &learn() {
    StackBounds &b = bounds;
    uintptr_t low = 0, size = 0;
    if (os_stack(low, size)) {
        b.low = low;
        // a small stack keeps half of itself for the frames between two checks
        b.room = std::min(kMargin, size / 2);
    } else {
        b.low = 0;
        b.room = 0;
    }
    return b;
}

void raise_near_end(const char *while_) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded %s", while_);
    throw nanobind::python_error();
}

} // namespace ft::stack_detail
