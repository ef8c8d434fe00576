// The device the simulated DAC presents unless told otherwise, the names of its request kinds,
// and the NTSTATUS values behind the errors it completes requests with.
#include "dac.h"
#include "device_state.h"
#include "hwid.h"

#include <cwctype>

namespace qavsim {

DeviceDesc Dac::defaultDevice() {
    // The audio function of a composite USB device, as Windows names it: the instance ID begins
    // with the driver's hardware-ID prefix, the path is derived from it in lower case.
    const std::wstring prefix = QAV_USB_HWID_PREFIX_W;
    std::wstring pathPrefix;
    for (wchar_t c : prefix) pathPrefix.push_back(c == L'\\' ? L'#' : static_cast<wchar_t>(std::towlower(c)));

    DeviceDesc dev;
    dev.interfaceClass = ks::kCategoryAudio;
    dev.instanceId = prefix + L"&MI_01\\7&1A2B3C4D&0&0001";
    dev.path =
        L"\\\\?\\" + pathPrefix + L"&mi_01#7&1a2b3c4d&0&0001#" + detail::guidText(ks::kCategoryAudio) + L"\\global";
    dev.aliases.push_back({ks::kCategoryRender, SPINT_ACTIVE});

    DataRangeDesc pcm;
    pcm.majorFormat = ks::kFormatTypeAudio;
    pcm.subFormat = ks::kSubtypePcm;
    pcm.specifier = ks::kSpecifierWaveFormatEx;

    PinDesc sink;
    sink.dataFlow = KSPIN_DATAFLOW_IN;
    sink.communication = KSPIN_COMMUNICATION_SINK;
    sink.interfaceSets = {ks::kInterfaceStandard};
    sink.mediumSets = {ks::kMediumStandard};
    sink.dataRanges = {pcm};
    sink.name = L"Speakers";
    sink.possibleInstances = 1;
    sink.category = ks::kCategoryAudio;

    // The bridge to the analogue output: it streams nothing and cannot be instantiated.
    DataRangeDesc analog;
    analog.majorFormat = ks::kFormatTypeAudio;
    analog.subFormat = ks::kSubtypeAnalog;
    analog.specifier = ks::kSpecifierNone;
    PinDesc bridge;
    bridge.dataFlow = KSPIN_DATAFLOW_OUT;
    bridge.communication = KSPIN_COMMUNICATION_BRIDGE;
    bridge.interfaceSets = {ks::kInterfaceStandard};
    bridge.mediumSets = {ks::kMediumStandard};
    bridge.dataRanges = {analog};
    bridge.name = L"Line Out";
    bridge.possibleInstances = 0;
    bridge.category = ks::kNodeSpeaker;

    dev.pins = {sink, bridge};
    dev.topologyNodes = 2;
    return dev;
}

const char* reqName(Req kind) {
    switch (kind) {
    case Req::GetClassDevs: return "GetClassDevs";
    case Req::EnumInterfaces: return "EnumInterfaces";
    case Req::InterfaceDetail: return "InterfaceDetail";
    case Req::InstanceId: return "InstanceId";
    case Req::InterfaceAlias: return "InterfaceAlias";
    case Req::DestroyList: return "DestroyList";
    case Req::OpenFilter: return "OpenFilter";
    case Req::CloseFilter: return "CloseFilter";
    case Req::PinProperty: return "PinProperty";
    case Req::TopologyProperty: return "TopologyProperty";
    case Req::CreatePin: return "CreatePin";
    case Req::ClosePin: return "ClosePin";
    case Req::SetState: return "SetState";
    case Req::GetPosition: return "GetPosition";
    case Req::WriteStream: return "WriteStream";
    case Req::DacControl: return "DacControl";
    case Req::Other: return "Other";
    case Req::LoadLibrary: return "LoadLibrary";
    case Req::GetProcAddress: return "GetProcAddress";
    }
    return "Other";
}

namespace ks {

LONG ntStatusFromError(DWORD error) {
    struct Pair {
        DWORD error;
        ULONG status;
    };
    static const Pair kTable[] = {
        {ERROR_SUCCESS, 0x00000000},
        {ERROR_MORE_DATA, 0x80000005},            // STATUS_BUFFER_OVERFLOW
        {ERROR_INSUFFICIENT_BUFFER, 0xC0000023},  // STATUS_BUFFER_TOO_SMALL
        {ERROR_INVALID_PARAMETER, 0xC000000D},
        {ERROR_NOT_FOUND, 0xC0000225},
        {ERROR_SET_NOT_FOUND, 0xC0000230},  // STATUS_PROPSET_NOT_FOUND
        {ERROR_NO_MATCH, 0xC0000272},
        {ERROR_OPERATION_ABORTED, 0xC0000120},  // STATUS_CANCELLED
        {ERROR_DEVICE_REMOVED, 0xC00002B6},
        {ERROR_INVALID_FUNCTION, 0xC0000010},     // STATUS_INVALID_DEVICE_REQUEST
        {ERROR_BAD_COMMAND, 0xC0000184},          // STATUS_INVALID_DEVICE_STATE
        {ERROR_INVALID_USER_BUFFER, 0xC0000206},  // STATUS_INVALID_BUFFER_SIZE
        {ERROR_NOACCESS, 0xC0000005},             // STATUS_ACCESS_VIOLATION
        {ERROR_ACCESS_DENIED, 0xC0000022},
        {ERROR_GEN_FAILURE, 0xC0000001},  // STATUS_UNSUCCESSFUL
        {ERROR_IO_DEVICE, 0xC0000185},
        // What opens and pin creation fail with.
        {ERROR_FILE_NOT_FOUND, 0xC0000034},       // STATUS_OBJECT_NAME_NOT_FOUND
        {ERROR_SHARING_VIOLATION, 0xC0000043},
        {ERROR_BUSY, 0x80000011},                 // STATUS_DEVICE_BUSY
        {ERROR_INVALID_HANDLE, 0xC0000008},
        {ERROR_NOT_ENOUGH_MEMORY, 0xC0000017},    // STATUS_NO_MEMORY
        {ERROR_NO_SYSTEM_RESOURCES, 0xC000009A},  // STATUS_INSUFFICIENT_RESOURCES
    };
    for (const Pair& p : kTable) {
        if (p.error == error) return static_cast<LONG>(p.status);
    }
    return static_cast<LONG>(0xC0070000u | (error & 0xFFFFu));
}

}  // namespace ks
}  // namespace qavsim
