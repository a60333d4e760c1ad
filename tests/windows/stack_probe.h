// Measures what a called function does to the stack: a typed call made through the pointer Probe returns
// runs the real function, and the probe records how many bytes the callee removed from the stack and
// whether it kept EBX, ESI, EDI and EBP. The probe then puts the stack and those registers back as a correct
// callee leaves them, so a wrong callee is reported instead of crashing the client. One call at a time, on
// one thread.
#ifndef STACK_PROBE_H
#define STACK_PROBE_H

#include <cstdint>

namespace stack_probe {

void* Arm(void* target, uint32_t expectedBytes);

// Wraps a typed function pointer: the result has the same type and calls target through the probe.
template <typename Fn>
Fn Probe(Fn target, uint32_t expectedBytes) {
    return reinterpret_cast<Fn>(Arm(reinterpret_cast<void*>(target), expectedBytes));
}

struct Result {
    bool returned;       // the call came back through the probe
    uint32_t removed;    // bytes the callee removed besides the return address
    bool registersKept;  // EBX, ESI, EDI and EBP as at entry
};

// What the last probed call did.
Result Last();

}  // namespace stack_probe

#endif  // STACK_PROBE_H
