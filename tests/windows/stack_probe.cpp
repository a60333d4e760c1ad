#include "stack_probe.h"

extern "C" {
volatile uint32_t probe_target = 0;
volatile uint32_t probe_return = 0;
volatile uint32_t probe_expected = 0;
volatile uint32_t probe_entry_esp = 0;
volatile uint32_t probe_exit_esp = 0;
volatile uint32_t probe_entry_registers[4] = {0, 0, 0, 0};
volatile uint32_t probe_exit_registers[4] = {0, 0, 0, 0};
void stack_probe_entry();
}

// Entry: note the stack pointer (it points at the return address) and the callee-saved registers, send the
// return through the exit label, go on to the target. ECX and the stack arguments stay untouched.
// Exit: note the stack pointer and the registers, restore what a correct callee leaves, return to the caller.
asm(R"(
    .text
    .globl _stack_probe_entry
_stack_probe_entry:
    movl %esp, _probe_entry_esp
    movl %ebx, _probe_entry_registers
    movl %esi, _probe_entry_registers+4
    movl %edi, _probe_entry_registers+8
    movl %ebp, _probe_entry_registers+12
    pushl %eax
    movl 4(%esp), %eax
    movl %eax, _probe_return
    popl %eax
    movl $stack_probe_exit, (%esp)
    jmp *_probe_target
stack_probe_exit:
    movl %esp, _probe_exit_esp
    movl %ebx, _probe_exit_registers
    movl %esi, _probe_exit_registers+4
    movl %edi, _probe_exit_registers+8
    movl %ebp, _probe_exit_registers+12
    movl _probe_entry_esp, %esp
    addl $4, %esp
    addl _probe_expected, %esp
    movl _probe_entry_registers, %ebx
    movl _probe_entry_registers+4, %esi
    movl _probe_entry_registers+8, %edi
    movl _probe_entry_registers+12, %ebp
    jmp *_probe_return
)");

namespace stack_probe {

void* Arm(void* target, uint32_t expectedBytes) {
    probe_target = reinterpret_cast<uint32_t>(target);
    probe_expected = expectedBytes;
    probe_entry_esp = 0;
    probe_exit_esp = 0;
    return reinterpret_cast<void*>(&stack_probe_entry);
}

Result Last() {
    Result result{};
    result.returned = probe_entry_esp != 0 && probe_exit_esp != 0;
    result.removed = probe_exit_esp - probe_entry_esp - 4;
    result.registersKept = true;
    for (int i = 0; i < 4; ++i) {
        if (probe_entry_registers[i] != probe_exit_registers[i]) result.registersKept = false;
    }
    return result;
}

}  // namespace stack_probe
