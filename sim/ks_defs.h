// What the simulated DAC knows of Kernel Streaming: the published GUIDs, request codes and
// status values a KS audio driver deals in, taken from the platform headers' own initialisers
// (so that nothing here needs ksguid or INITGUID), and the device's vendor request.
#pragma once

#include <windows.h>
#include <setupapi.h>
#include <winioctl.h>
#include <mmsystem.h>
#include <mmreg.h>
#include <ks.h>
#include <ksmedia.h>

namespace qavsim::ks {

inline constexpr GUID kPropsetPin = {STATICGUIDOF(KSPROPSETID_Pin)};
inline constexpr GUID kPropsetTopology = {STATICGUIDOF(KSPROPSETID_Topology)};
inline constexpr GUID kPropsetConnection = {STATICGUIDOF(KSPROPSETID_Connection)};
inline constexpr GUID kPropsetAudio = {STATICGUIDOF(KSPROPSETID_Audio)};

inline constexpr GUID kCategoryAudio = {STATICGUIDOF(KSCATEGORY_AUDIO)};
inline constexpr GUID kCategoryRender = {STATICGUIDOF(KSCATEGORY_RENDER)};
inline constexpr GUID kCategoryTopology = {STATICGUIDOF(KSCATEGORY_TOPOLOGY)};

inline constexpr GUID kInterfaceStandard = {STATICGUIDOF(KSINTERFACESETID_Standard)};
inline constexpr GUID kMediumStandard = {STATICGUIDOF(KSMEDIUMSETID_Standard)};

inline constexpr GUID kFormatTypeAudio = {STATICGUIDOF(KSDATAFORMAT_TYPE_AUDIO)};
inline constexpr GUID kSubtypePcm = {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_PCM)};
inline constexpr GUID kSubtypeAnalog = {STATICGUIDOF(KSDATAFORMAT_SUBTYPE_ANALOG)};
inline constexpr GUID kSpecifierWaveFormatEx = {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)};
inline constexpr GUID kSpecifierNone = {STATICGUIDOF(KSDATAFORMAT_SPECIFIER_NONE)};

inline constexpr GUID kNodeDac = {STATICGUIDOF(KSNODETYPE_DAC)};
inline constexpr GUID kNodeVolume = {STATICGUIDOF(KSNODETYPE_VOLUME)};
inline constexpr GUID kNodeSpeaker = {STATICGUIDOF(KSNODETYPE_SPEAKER)};

// Setup class of sound, video and game controllers: what SP_DEVINFO_DATA.ClassGuid holds.
inline constexpr GUID kDevClassMedia = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// The device's vendor request: FILE_DEVICE_KS, function 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS.
inline constexpr DWORD kIoctlDacControl = 0x002F200C;
inline constexpr DWORD kDacControlSize = 264;
inline constexpr DWORD kDacControlPcm = 0x10000;
inline constexpr DWORD kDacControlDsd = 0x8000;
inline constexpr DWORD kDacControlEnd = 0x8002;
// A DSD frame of two 32-bit words carries 32 samples of each channel, and the DSD rate is 64
// times the format's rate: frames go by at twice the format's rate.
inline constexpr ULONG kDsdFrameRateFactor = 2;

// NTSTATUS values the device completes requests with (they go into OVERLAPPED.Internal, from
// which GetOverlappedResult derives the Windows error).
inline constexpr LONG kStatusSuccess = 0;
inline constexpr LONG kStatusPending = 0x00000103;
inline constexpr LONG kStatusBufferOverflow = static_cast<LONG>(0x80000005);

// The NTSTATUS a Windows error came from, for the errors a KS driver completes with; any other
// error is carried as FACILITY_NTWIN32 (0xC007xxxx), which converts back to itself.
LONG ntStatusFromError(DWORD error);

}  // namespace qavsim::ks
