// The registry names this driver writes for hosts and COM, in one place.
#pragma once

#include "version.h"

namespace qav {
// The file name registration looks for among the loaded modules: a renamed copy registers nothing.
inline constexpr wchar_t kModuleFileName[] = L"qavasio.dll";
// The driver's own key under HKLM\SOFTWARE\ASIO, the entry of the hosts' driver list.
inline constexpr wchar_t kDriverKeyName[] = L"ASIO QAV_DAC Driver";
inline constexpr wchar_t kAsioKeyName[] = L"ASIO";
// Default value of the class key and "Description" of the driver key.
inline constexpr wchar_t kDriverDescription[] = L"" QAV_DRIVER_DESCRIPTION;
inline constexpr wchar_t kThreadingModel[] = L"Apartment";
// The owner's own choices, per user: HKCU, outside the ASIO list that hosts read. HKCU\Software
// is one view for 32- and 64-bit processes, so both drivers share the choice.
inline constexpr wchar_t kUserSettingsKey[] = L"Software\\ASIO QAV_DAC Driver";
// REG_DWORD: frames per buffer half, one of the sizes the settings panel offers.
inline constexpr wchar_t kBufferSizeValue[] = L"BufferSize";
// REG_DWORD: the sample rate a host last set, in whole Hz (the DSD bit rate in DSD mode).
inline constexpr wchar_t kSampleRateValue[] = L"SampleRate";
}  // namespace qav
