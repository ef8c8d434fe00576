// What the device's kernel driver is asked besides the published Kernel Streaming requests:
// a vendor control request on the pin handle, and the words it carries.
//
// IOCTL_DAC_CONTROL is synchronous, 264 input bytes, no output; its result is not looked at.
//
//   offset  size  field
//   0       4     control word
//   4       4     0
//   8       256   reserved: never written by the driver object (left zero), ignored by the device
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// FILE_DEVICE_KS (0x2F), function 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS.
constexpr DWORD IOCTL_DAC_CONTROL = 0x002F200C;

// Sent after the pin is created and before it runs: PCM or DSD follows.
constexpr uint32_t DAC_CONTROL_PCM = 0x10000;
constexpr uint32_t DAC_CONTROL_DSD = 0x8000;
// Sent when streaming stops, before the silence drain and the stop state.
constexpr uint32_t DAC_CONTROL_END = 0x8002;

struct DAC_CONTROL_RECORD {
    uint32_t ControlWord;
    uint32_t Zero;
    BYTE Reserved[256];
};
static_assert(sizeof(DAC_CONTROL_RECORD) == 264, "the device reads exactly 264 bytes");
static_assert(offsetof(DAC_CONTROL_RECORD, Reserved) == 8, "the control record is packed");
