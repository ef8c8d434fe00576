// The ASIO host interface as hosts compiled with Microsoft's compiler see it: 4-byte packed
// records, `long` of 32 bits, IUnknown slots __stdcall and the IASIO operations __thiscall on
// x86 (GCC's default for member functions on i686 MinGW, so nothing needs a thunk).
//
// This header is the only code that the driver and the host tools share.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <cstddef>

// Four bytes wide, unlike C++ bool; a one-byte flag would change the layout of the records below.
typedef long ASIOBool;
enum : long { ASIOFalse = 0, ASIOTrue = 1 };

typedef long ASIOError;
enum : long {
    ASE_OK = 0,
    // Success is not always zero: future() answers with this value, so a test against ASE_OK alone
    // would take it for a failure. The errors are all negative.
    ASE_SUCCESS = 0x3F4847A0,
    ASE_NotPresent = -1000,
    ASE_HWMalfunction = -999,
    ASE_InvalidParameter = -998,
    ASE_InvalidMode = -997,
    ASE_SPNotAdvancing = -996,
    ASE_NoClock = -995,
    ASE_NoMemory = -994,
};

typedef double ASIOSampleRate;

typedef long ASIOSampleType;
enum : long {
    ASIOSTInt16LSB = 16,
    ASIOSTInt24LSB = 17,
    ASIOSTInt32LSB = 18,
    ASIOSTFloat32LSB = 19,
    ASIOSTFloat64LSB = 20,
    // The first two pack eight one-bit samples into a byte and differ in which bit comes first;
    // NER8 spends a whole byte on each sample.
    ASIOSTDSDInt8LSB1 = 32,
    ASIOSTDSDInt8MSB1 = 33,
    ASIOSTDSDInt8NER8 = 40,
};

typedef long ASIOIoFormatType;
enum : long { kASIOFormatInvalid = -1, kASIOPCMFormat = 0, kASIODSDFormat = 1 };

#pragma pack(push, 4)

// A 64-bit count in two halves, the high one first, so it cannot be copied as a little-endian
// 64-bit integer. 0x100000002 is stored as hi = 1, lo = 2; widen hi before shifting it by 32.
struct ASIOSamples {
    unsigned long hi;
    unsigned long lo;
};

// Nanoseconds, split in the same way as ASIOSamples.
struct ASIOTimeStamp {
    unsigned long hi;
    unsigned long lo;
};

struct ASIOClockSource {
    long index;
    long associatedChannel;
    long associatedGroup;
    ASIOBool isCurrentSource;
    char name[32];
};

struct ASIOChannelInfo {
    long channel;       // in
    ASIOBool isInput;   // in
    ASIOBool isActive;  // out
    long channelGroup;  // out
    ASIOSampleType type;
    // Room for 31 characters and the terminator.
    char name[32];
};

// One entry per channel. It takes 16 bytes on x86 and 24 on x64, so an array's stride depends on
// the host's bitness. The index given to bufferSwitch selects one of the two buffers.
struct ASIOBufferInfo {
    ASIOBool isInput;
    long channelNum;
    void* buffers[2];
};

// Bits for AsioTimeInfo::flags, where a field counts only if its bit is set: 7 vouches for system
// time, sample position and sample rate, but not for speed.
enum : unsigned long {
    kSystemTimeValid = 1,
    kSamplePositionValid = 2,
    kSampleRateValid = 4,
    kSpeedValid = 8,
    kSampleRateChanged = 0x10,
    kClockSourceChanged = 0x20,
};

struct AsioTimeInfo {
    double speed;
    ASIOTimeStamp systemTime;
    ASIOSamples samplePosition;
    ASIOSampleRate sampleRate;
    unsigned long flags;
    char reserved[12];
};

enum : unsigned long {
    kTcValid = 1,
    kTcRunning = 2,
    kTcReverse = 4,
    kTcOnspeed = 8,
    kTcStill = 0x10,
    kTcSpeedValid = 0x100,
};

// The members add up to 8 + 8 + 4 + 64 = 84 bytes. Without the 4-byte packing the double would
// round that up to 88.
struct ASIOTimeCode {
    double speed;
    ASIOSamples timeCodeSamples;
    unsigned long flags;
    char future[64];
};

// 16 + 48 + 84 = 148 bytes, with timeCode at offset 64.
struct ASIOTime {
    long reserved[4];
    AsioTimeInfo timeInfo;
    ASIOTimeCode timeCode;
};

struct ASIOIoFormat {
    ASIOIoFormatType FormatType;
    // Pads the record to 512 bytes whatever the format: 508 here behind the 4-byte type.
    char future[512 - sizeof(ASIOIoFormatType)];
};

// Plain C function pointers (__cdecl on x86), in this order.
struct ASIOCallbacks {
    void (*bufferSwitch)(long doubleBufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate sRate);
    long (*asioMessage)(long selector, long value, void* message, double* opt);
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, long doubleBufferIndex, ASIOBool directProcess);
};

// Host side only (the host tools fill it from the driver's answers).
struct ASIODriverInfo {
    long asioVersion;
    long driverVersion;
    char name[32];
    char errorMessage[124];
    // Lands at 8 + 32 + 124 = 164, which is not a multiple of 8; natural alignment on x64 would
    // move it to 168.
    void* sysRef;
};

#pragma pack(pop)

// Stops a build by a compiler with a 64-bit long, which would widen almost every record here.
static_assert(sizeof(long) == 4, "ASIO's long is 32 bits on Windows");
static_assert(sizeof(ASIOSamples) == 8 && sizeof(ASIOTimeStamp) == 8, "ASIOSamples");
static_assert(sizeof(ASIOClockSource) == 48, "ASIOClockSource");
// Offsets are checked besides sizes because two swapped members can leave the total unchanged.
static_assert(offsetof(ASIOClockSource, name) == 16, "ASIOClockSource.name");
static_assert(sizeof(ASIOChannelInfo) == 52, "ASIOChannelInfo");
static_assert(offsetof(ASIOChannelInfo, type) == 16 && offsetof(ASIOChannelInfo, name) == 20,
              "ASIOChannelInfo members");
static_assert(sizeof(ASIOBufferInfo) == 8 + 2 * sizeof(void*), "ASIOBufferInfo");
static_assert(offsetof(ASIOBufferInfo, buffers) == 8, "ASIOBufferInfo.buffers");
static_assert(sizeof(ASIOCallbacks) == 4 * sizeof(void*), "ASIOCallbacks");
static_assert(sizeof(AsioTimeInfo) == 48, "AsioTimeInfo");
static_assert(offsetof(AsioTimeInfo, systemTime) == 8 && offsetof(AsioTimeInfo, samplePosition) == 16 &&
                  offsetof(AsioTimeInfo, sampleRate) == 24 && offsetof(AsioTimeInfo, flags) == 32 &&
                  offsetof(AsioTimeInfo, reserved) == 36,
              "AsioTimeInfo members");
static_assert(sizeof(ASIOTimeCode) == 84, "ASIOTimeCode");
static_assert(offsetof(ASIOTimeCode, timeCodeSamples) == 8 && offsetof(ASIOTimeCode, flags) == 16 &&
                  offsetof(ASIOTimeCode, future) == 20,
              "ASIOTimeCode members");
static_assert(sizeof(ASIOTime) == 148, "ASIOTime");
static_assert(offsetof(ASIOTime, timeInfo) == 16 && offsetof(ASIOTime, timeCode) == 64, "ASIOTime members");
static_assert(sizeof(ASIOIoFormat) == 512, "ASIOIoFormat");
static_assert(offsetof(ASIODriverInfo, name) == 8 && offsetof(ASIODriverInfo, errorMessage) == 40 &&
                  offsetof(ASIODriverInfo, sysRef) == 164,
              "ASIODriverInfo members");

// asioMessage selectors (host callback).
enum : long {
    // The rest count up from here to kAsioOverload = 15, so an entry inserted in the middle would
    // renumber those after it and break the agreement with hosts.
    kAsioSelectorSupported = 1,
    kAsioEngineVersion,
    kAsioResetRequest,
    kAsioBufferSizeChange,
    kAsioResyncRequest,
    kAsioLatenciesChanged,
    kAsioSupportsTimeInfo,
    kAsioSupportsTimeCode,
    kAsioMMCCommand,
    kAsioSupportsInputMonitor,
    kAsioSupportsInputGain,
    kAsioSupportsInputMeter,
    kAsioSupportsOutputGain,
    kAsioSupportsOutputMeter,
    kAsioOverload,
};

// future() selectors (driver operation).
enum : long {
    // A numbering separate from asioMessage's: 3 is kAsioSetInputMonitor here but
    // kAsioResetRequest there.
    kAsioEnableTimeCodeRead = 1,
    kAsioDisableTimeCodeRead,
    kAsioSetInputMonitor,
    kAsioTransport,
    kAsioSetInputGain,
    kAsioGetInputMeter,
    kAsioSetOutputGain,
    kAsioGetOutputMeter,
    kAsioCanInputMonitor,
    kAsioCanTimeInfo,
    kAsioCanTimeCode,
    kAsioCanTransport,
    kAsioCanInputGain,
    kAsioCanInputMeter,
    kAsioCanOutputGain,
    kAsioCanOutputMeter,
    kAsioOptionalOne,
    // The counting ends at 17 with kAsioOptionalOne; from here each selector needs its own
    // explicit value. For the three IoFormat selectors, opt points to an ASIOIoFormat.
    kAsioSetIoFormat = 0x23111961,
    kAsioGetIoFormat = 0x23111983,
    kAsioCanDoIoFormat = 0x23112004,
    kAsioCanReportOverload = 0x24042012,
    kAsioGetInternalBufferSamples = 0x25042012,
};

// The driver interface. Its id is the driver's class id. The 21 operations carry no calling
// convention on purpose: on x86 that makes them __thiscall, which is what hosts call.
struct IASIO : public IUnknown {
    // Hosts call by vtable position, so the order is part of the interface. IUnknown takes slots 0
    // to 2, init is slot 3 and outputReady slot 23; a virtual function added in between, even a
    // destructor, would shift the later ones.
    virtual ASIOBool init(void* sysHandle) = 0;
    // No length comes with the pointer, so the text must fit what the caller set aside;
    // ASIODriverInfo has 32 bytes for a name and 124 for an error message.
    virtual void getDriverName(char* name) = 0;
    virtual long getDriverVersion() = 0;
    virtual void getErrorMessage(char* string) = 0;
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError getChannels(long* numInputChannels, long* numOutputChannels) = 0;
    virtual ASIOError getLatencies(long* inputLatency, long* outputLatency) = 0;
    virtual ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) = 0;
    virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;
    virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
    // numSources works both ways: the array's capacity going in, the number of entries filled
    // coming out.
    virtual ASIOError getClockSources(ASIOClockSource* clocks, long* numSources) = 0;
    virtual ASIOError setClockSource(long reference) = 0;
    virtual ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) = 0;
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
    // bufferInfos holds numChannels entries; the caller names the channels and the driver fills in
    // each pair of buffer pointers.
    virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                    ASIOCallbacks* callbacks) = 0;
    virtual ASIOError disposeBuffers() = 0;
    virtual ASIOError controlPanel() = 0;
    // The selector alone decides what opt points to, so the compiler cannot catch a mismatch.
    virtual ASIOError future(long selector, void* opt) = 0;
    virtual ASIOError outputReady() = 0;
};
