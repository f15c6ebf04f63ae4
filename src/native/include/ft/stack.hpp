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

namespace ft {

namespace stack_detail {
// The calling thread's stack as a check reads it: a walk stops when its frame lies less
// than `room` bytes above `low`. Unknown before the thread's first check (room = all),
// never stopping where the bounds cannot be learned (room = 0). Defined here, so that a
// check reads it without a call to a thread-local wrapper.
struct Bounds {
    uintptr_t low = 0;
    uintptr_t room = UINTPTR_MAX;
};
inline thread_local Bounds bounds;
// Learns the bounds at a thread's first check; raises RecursionError "maximum recursion
// depth exceeded <while_>" when `frame` lies within the margin.
void near_end(uintptr_t frame, const char *while_);
// Drops the `n` references of `refs` (null ones skipped), now or from the outermost
// release of the thread.
void release(PyObject *const *refs, size_t n) noexcept;
} // namespace stack_detail

// Called once per level of a recursive walk, before it goes a level deeper; `while_`
// completes the message as the host's own do ("while substituting an expression").
// One subtraction and one comparison with a per-thread value: cheap enough for every node
// of every substitution. A frame outside the thread's own stack (one a coroutine library
// switched to) is never stopped.
inline void check_stack(const char *while_) {
#if defined(_MSC_VER) && !defined(__clang__)
    const uintptr_t frame = (uintptr_t)_AddressOfReturnAddress();
#else
    // the frame itself, not a local's address: a sanitizer may keep locals elsewhere
    const uintptr_t frame = (uintptr_t)__builtin_frame_address(0);
#endif
    const stack_detail::Bounds &b = stack_detail::bounds;
    if (frame - b.low < b.room)
        stack_detail::near_end(frame, while_);
}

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
