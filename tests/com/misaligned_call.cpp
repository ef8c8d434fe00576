/*
 * Builds a call frame by hand so that a function is entered with a chosen stack misalignment. The
 * C++ methods flatten their arguments into 32-bit words, and the assembly copies those below its
 * own frame, sets ECX and calls. It reserves the words plus 64 bytes, rounds down to 16, then adds
 * the offset: from ESP 0x1000, three words and offset 4 give 0xFB4. EAX is left alone after the
 * call, so the callee's result passes through.
 */
#include "com/misaligned_call.h"

#if defined(__i386__)

// cdecl: fn, thisArg, args, count, offset at 8(%ebp) to 24(%ebp).
asm(R"(
    .text
    .globl _qav_call_misaligned
    .def _qav_call_misaligned; .scl 2; .type 32; .endef
_qav_call_misaligned:
    pushl %ebp
    movl  %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl  16(%ebp), %esi
    movl  20(%ebp), %edx
    leal  0(,%edx,4), %eax
    movl  %esp, %ebx
    subl  %eax, %ebx
    subl  $64, %ebx
    andl  $-16, %ebx
    addl  24(%ebp), %ebx
    movl  %ebx, %esp
    xorl  %edi, %edi
1:  cmpl  %edx, %edi
    jae   2f
    movl  (%esi,%edi,4), %eax
    movl  %eax, (%esp,%edi,4)
    incl  %edi
    jmp   1b
2:  movl  12(%ebp), %ecx
    movl  8(%ebp), %eax
    call  *%eax
    leal  -12(%ebp), %esp
    popl  %edi
    popl  %esi
    popl  %ebx
    popl  %ebp
    ret

    .globl _qav_stack_at_call
    .def _qav_stack_at_call; .scl 2; .type 32; .endef
_qav_stack_at_call:
    leal  4(%esp), %eax
    ret
)");

namespace stacktest {

namespace {
// Words go in stack order, lowest address first; a double adds two. A null `first` adds nothing,
// so later arguments would move up one place.
std::vector<uint32_t> Words(std::initializer_list<Arg> args, void* first = nullptr) {
    std::vector<uint32_t> words;
    if (first) words.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(first)));
    for (const Arg& a : args) words.insert(words.end(), a.words.begin(), a.words.end());
    return words;
}

// The object's first pointer leads to its method table; slot 3 is 12 bytes into it.
const void* Slot(void* object, int slot) { return (*static_cast<void* const* const*>(object))[slot]; }
}  // namespace

uint32_t Misaligned::function(const void* fn, std::initializer_list<Arg> args) const {
    std::vector<uint32_t> w = Words(args);
    return qav_call_misaligned(fn, nullptr, w.data(), static_cast<uint32_t>(w.size()), m_offset);
}

uint32_t Misaligned::stdcallMethod(void* object, int slot, std::initializer_list<Arg> args) const {
    std::vector<uint32_t> w = Words(args, object);
    return qav_call_misaligned(Slot(object, slot), nullptr, w.data(), static_cast<uint32_t>(w.size()), m_offset);
}

// Here `object` travels only in ECX; among the words it would shift every argument.
uint32_t Misaligned::thiscallMethod(void* object, int slot, std::initializer_list<Arg> args) const {
    std::vector<uint32_t> w = Words(args);
    return qav_call_misaligned(Slot(object, slot), object, w.data(), static_cast<uint32_t>(w.size()), m_offset);
}

}  // namespace stacktest

#endif  // __i386__
