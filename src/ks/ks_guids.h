// The GUIDs the kernel-streaming classes send or compare, built from the published values of
// the Kernel Streaming headers. (The headers' own GUID objects need a definition that MinGW's
// headers cannot give in one translation unit, so the values are taken as constants here.)
#pragma once

#include "ks/ks_types.h"

namespace qav::ks {

constexpr GUID kPropSetPin = {STATIC_KSPROPSETID_Pin};
constexpr GUID kPropSetConnection = {STATIC_KSPROPSETID_Connection};
constexpr GUID kPropSetTopology = {STATIC_KSPROPSETID_Topology};
constexpr GUID kPropSetAudio = {STATIC_KSPROPSETID_Audio};

constexpr GUID kInterfaceSetStandard = {STATIC_KSINTERFACESETID_Standard};
constexpr GUID kMediumSetStandard = {STATIC_KSMEDIUMSETID_Standard};

constexpr GUID kFormatTypeAudio = {STATIC_KSDATAFORMAT_TYPE_AUDIO};
constexpr GUID kSubtypePcm = {STATIC_KSDATAFORMAT_SUBTYPE_PCM};
// Bytes 2 to 15 of every subtype made from a 16-bit wave format tag.
constexpr GUID kSubtypeWaveFormatEx = {STATIC_KSDATAFORMAT_SUBTYPE_WAVEFORMATEX};
constexpr GUID kSpecifierWaveFormatEx = {STATIC_KSDATAFORMAT_SPECIFIER_WAVEFORMATEX};
// Stands for any value in a data range's MajorFormat, SubFormat and Specifier.
constexpr GUID kWildcard = {};

constexpr GUID kCategoryAudio = {STATIC_KSCATEGORY_AUDIO};
constexpr GUID kCategoryRender = {STATIC_KSCATEGORY_RENDER};

inline bool SameGuid(const GUID& a, const GUID& b) { return IsEqualGUID(a, b) != 0; }

}  // namespace qav::ks
