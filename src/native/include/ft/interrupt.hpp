// Lets Ctrl-C reach the host from long C++ loops, which hold the interpreter for as long as
// they run: a loop that can grow with the user's data calls interrupt_point() once per
// step (a term, an instance, a sample).
#pragma once
#include <cstddef>
#include <cstdint>

namespace ft {

// Runs the host's pending signal handlers; a handler that raises (KeyboardInterrupt for
// Ctrl-C) leaves as nb::python_error.
void check_signals();

// Steps since the last look; one count for every loop of a module, so nested short loops
// add up too.
inline uint32_t interrupt_steps = 0;

// Looks for signals once every 2^16 steps: a look costs a function call and an atomic
// read, a step without one an increment and a test.
inline void interrupt_point() {
    if ((++interrupt_steps & 0xFFFFu) == 0)
        check_signals();
}

// Counts `n` steps at once, for a tight loop that runs in blocks of steps and looks once
// per block: a call inside such a loop, however rarely taken, keeps its accumulators in
// memory instead of registers.
inline void interrupt_points(uint32_t n) {
    uint32_t before = interrupt_steps;
    interrupt_steps = before + n;
    if (n > 0xFFFFu || ((before ^ interrupt_steps) & ~0xFFFFu) != 0)
        check_signals();
}

// One step whose work grows with `size` (a key of `size` ids merged, hashed and stored):
// it counts as one step plus one for every 32 ids, so that a loop over ever longer keys
// still looks about as often in time as one over short ones.
inline void interrupt_point_sized(size_t size) {
    interrupt_points(1 + (uint32_t)(size < (size_t(1) << 21) ? size / 32 : 0x10000u));
}

// Steps per block of interrupt_points.
constexpr uint32_t interrupt_block = 4096;

} // namespace ft
