// Keeps the recursive walks over a user's tree (lowering, substitution, extract, text
// forms) from running the thread's C stack out: a deep tree raises RecursionError while
// enough stack is left to unwind, whatever the host's recursion limit is set to.
#pragma once
#include <nanobind/nanobind.h>
#include <cstddef>
#include <cstdint>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

// Set in a build with AddressSanitizer, whose frames are larger and whose locals may live
// off the stack.
#if defined(__SANITIZE_ADDRESS__)
#define FT_STACK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FT_STACK_SANITIZED 1
#endif
#endif

namespace ft {

// The calling thread's stack as a check reads it: a walk stops when its frame lies less
// than `room` bytes above `low`; where the bounds cannot be learned, room is 0 and no walk
// ever stops.
struct StackBounds {
    uintptr_t low = 0;
    uintptr_t room = UINTPTR_MAX; // not learned yet
};

namespace stack_detail {
// Defined here, so that a check reads it without a call to a thread-local wrapper.
inline thread_local StackBounds bounds;
// Learns the calling thread's bounds.
const StackBounds &learn();
// RecursionError "maximum recursion depth exceeded <while_>".
[[noreturn]] void raise_near_end(const char *while_);
// Drops the `n` references of `refs` (null ones skipped), now or from the outermost
// release of the thread.
void release(PyObject *const *refs, size_t n) noexcept;
} // namespace stack_detail

// The calling thread's stack bounds (learned on the thread's first call).
inline const StackBounds &thread_stack() {
    const StackBounds &b = stack_detail::bounds;
    return b.room != UINTPTR_MAX ? b : stack_detail::learn();
}

// Called once per level of a recursive walk, before it goes a level deeper; `while_`
// completes the message as the host's own do ("while substituting an expression"). A
// walk that keeps `b` at hand (the substitution's context) pays one subtraction and one
// comparison per node. A frame outside the thread's own stack (one that a coroutine
// library switched to) is never stopped.
inline void check_stack(const StackBounds &b, const char *while_) {
#if defined(_MSC_VER) && !defined(__clang__)
    const uintptr_t frame = (uintptr_t)_AddressOfReturnAddress();
#elif defined(FT_STACK_SANITIZED)
    // the frame itself, as locals may live off the stack (a frame pointer in every caller,
    // which these builds keep anyway)
    const uintptr_t frame = (uintptr_t)__builtin_frame_address(0);
#else
    // a local's address, which unlike the frame's needs no frame pointer in hot functions
    char here;
    const uintptr_t frame = (uintptr_t)&here;
#endif
    if (frame - b.low < b.room)
        stack_detail::raise_near_end(while_);
}
inline void check_stack(const char *while_) { check_stack(thread_stack(), while_); }

// Drops the references that a node's fields hold, leaving them empty; for the destructor
// of every node that holds other nodes. Freeing a tree frees each node from its parent's
// destructor, a few frames per level, so a deep tree would free itself off the end of the
// stack: past a few dozen nested releases the references are kept and dropped one by one
// by the outermost release, as the host does for its own containers.
template <class... Fields> void release_fields(Fields &...fields) noexcept {
    PyObject *refs[] = {fields.release().ptr()...};
    stack_detail::release(refs, sizeof...(Fields));
}

} // namespace ft
