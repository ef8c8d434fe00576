// What the driver's search meets: every present KSCATEGORY_AUDIO device interface, read through
// the driver's own device seam (ks/device_io.h) with the records set up as the driver sets them.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "diag/report.h"

namespace qavplay::diag {

struct AudioInterface {
    std::wstring path;        // empty when the detail could not be read
    bool detailRead = false;
    std::wstring instanceId;  // empty when it could not be read
    bool instanceIdRead = false;
    bool prefixMatches = false;   // the instance ID begins with the DAC's hardware-ID prefix
    bool aliasFound = false;      // an alias under KSCATEGORY_RENDER
    DWORD aliasFlags = 0;
    DWORD aliasError = 0;         // why there is none
    // Every test of the driver's search passed: the driver builds a filter for this interface.
    bool driverTakes() const;
};

// Lists the interfaces with what the driver makes of each: a failure line for the DAC's own
// interface when the driver passes it by, and when SetupAPI cannot list the interfaces at all.
std::vector<AudioInterface> reportAudioInterfaces(Report& report);

}  // namespace qavplay::diag
