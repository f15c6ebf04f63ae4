// Lets Ctrl-C reach the host from long C++ loops, which hold the interpreter for as long as
// they run: a loop that can grow with the user's data calls interrupt_point() once per
// step (a term, an instance, a sample).
#pragma once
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

// Steps per block of interrupt_points.
constexpr uint32_t interrupt_block = 4096;

} // namespace ft
