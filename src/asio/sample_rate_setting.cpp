/*
 * Converts the sample rate between the driver's double and a DWORD user setting, with the default
 * standing in for an unusable stored value.
 */
#include "asio/sample_rate_setting.h"

#include "asio/driver.h"
#include "asio/user_settings.h"
#include "com/registry_names.h"
#include "com/trace.h"

namespace qav {

double ReadStoredSampleRate() {
    DWORD value = 0, type = REG_NONE;
    LSTATUS status = ERROR_SUCCESS;
    switch (ReadUserDword(kSampleRateValue, &value, &status, &type)) {
    case StoredValue::Missing:
        return kDefaultSampleRate;
    case StoredValue::Damaged:
        TraceMessage(1, L"SampleRate: the stored value is not a REG_DWORD (status %ld, type %lu); using %.0f Hz",
                     static_cast<long>(status), type, kDefaultSampleRate);
        return kDefaultSampleRate;
    case StoredValue::Present:
        break;
    }
    if (value == 0) {
        TraceMessage(1, L"SampleRate: 0 is no rate; using %.0f Hz", kDefaultSampleRate);
        return kDefaultSampleRate;
    }
    // No upper check is needed: the largest DWORD, 4294967295, equals kMaxSampleRate.
    return static_cast<double>(value);
}

// Refuses a rate such as 0.5, which would truncate to the 0 that reading rejects, and NaN, which
// fails both comparisons.
bool StoreSampleRate(double rate) {
    // The driver takes rates from above 0 to kMaxSampleRate, which a DWORD holds.
    if (!(rate >= 1.0 && rate <= kMaxSampleRate)) return false;
    return WriteUserDword(kSampleRateValue, static_cast<DWORD>(rate));
}

}  // namespace qav
