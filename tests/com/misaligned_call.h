// Calls into the driver as hosts built by other compilers do on 32-bit Windows: with the stack
// pointer 4, 8 or 12 bytes past a 16-byte boundary at the call instruction (GCC's own code
// calls with 0). Only 4-byte alignment is promised there.
#pragma once

#if defined(__i386__)

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "abi/asio_abi.h"

namespace stacktest {

// The call itself, in assembly: ECX is set to thisArg (for thiscall), the `count` words at
// `args` are the stack arguments, and ESP at the call is 16k + offset. Callee-popped and
// caller-popped conventions alike: the stack pointer is restored from the frame afterwards.
extern "C" uint32_t qav_call_misaligned(const void* fn, void* thisArg, const uint32_t* args, uint32_t count,
                                        uint32_t offset);
// Returns ESP as it was at the instruction that called it, to check the thunk.
extern "C" uint32_t qav_stack_at_call();

// One argument as the words it takes on the stack.
struct Arg {
    Arg(const void* p) : words{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p))} {}
    Arg(long v) : words{static_cast<uint32_t>(v)} {}
    Arg(int v) : words{static_cast<uint32_t>(v)} {}
    Arg(unsigned long v) : words{static_cast<uint32_t>(v)} {}
    Arg(double v) : words(2) { std::memcpy(words.data(), &v, sizeof v); }
    std::vector<uint32_t> words;
};

// Which offset calls from this thread use; the host's callbacks read it on the driver's thread.
class Misaligned {
public:
    explicit Misaligned(uint32_t offset) : m_offset(offset) {}
    uint32_t offset() const { return m_offset; }

    // A __stdcall export or function pointer.
    uint32_t function(const void* fn, std::initializer_list<Arg> args) const;
    // Slot `slot` of the object's first table: IUnknown slots are __stdcall with `this` as the
    // first argument, IASIO operations __thiscall with `this` in ECX.
    uint32_t stdcallMethod(void* object, int slot, std::initializer_list<Arg> args) const;
    uint32_t thiscallMethod(void* object, int slot, std::initializer_list<Arg> args) const;

private:
    uint32_t m_offset;
};

// Slots of IASIO (after the three of IUnknown), in the published order.
enum IasioSlot {
    kQueryInterface, kAddRef, kRelease, kInit, kGetDriverName, kGetDriverVersion, kGetErrorMessage, kStart,
    kStop, kGetChannels, kGetLatencies, kGetBufferSize, kCanSampleRate, kGetSampleRate, kSetSampleRate,
    kGetClockSources, kSetClockSource, kGetSamplePosition, kGetChannelInfo, kCreateBuffers, kDisposeBuffers,
    kControlPanel, kFuture, kOutputReady,
};
// IClassFactory's CreateInstance.
constexpr int kCreateInstance = 3;

}  // namespace stacktest

#endif  // __i386__
