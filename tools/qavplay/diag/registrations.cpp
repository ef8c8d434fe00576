/*
 * Lists the ASIO drivers of each registry view, judges the entry that carries this driver's own
 * name, then tells the trace threshold each view holds. One list of views drives both passes, so
 * drivers and thresholds come out in the same order. The DLL path of an entry goes through
 * peMachine, and the machine word found there is both printed and compared with the one the view's
 * hosts can load. Findings go into the Report as plain lines or counted failures.
 */
#include "diag/registrations.h"

#include <cstdio>
#include <vector>

#include "com/clsid.h"
#include "com/registry_names.h"
#include "com/trace.h"
#include "driver_list.h"

namespace qavplay::diag {
namespace {

// flag picks the view for listDrivers and ThresholdFromRegistry; title heads the driver list, the
// shorter name labels the threshold line.
struct View {
    REGSAM flag;
    const char* name;
    const char* title;
    WORD machine;  // the DLLs its hosts can load
};

// On 32-bit Windows there is one view; a 64-bit process, or a 32-bit one under WOW64, sees two.
std::vector<View> registryViews() {
    BOOL wow64 = FALSE;
    // A 64-bit build needs no call. In a 32-bit one a failed IsWow64Process counts as a single
    // view.
    const bool twoViews = sizeof(void*) == 8 || (IsWow64Process(GetCurrentProcess(), &wow64) && wow64);
    if (!twoViews) return {{0, "the one view", "32-bit Windows, its one view", IMAGE_FILE_MACHINE_I386}};
    // Explicit flags reach both views whatever the bitness of this process; with 0 it would get
    // just its own.
    return {{KEY_WOW64_64KEY, "64-bit view", "64-bit view, what 64-bit hosts list", IMAGE_FILE_MACHINE_AMD64},
            {KEY_WOW64_32KEY, "32-bit view", "32-bit view, what 32-bit hosts list", IMAGE_FILE_MACHINE_I386}};
}

// The machine a PE file is built for, from its file header; 0 when it is no PE file.
WORD peMachine(const std::wstring& path) {
    FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) return 0;
    IMAGE_DOS_HEADER dos{};
    DWORD signature = 0;
    IMAGE_FILE_HEADER file{};
    // Each step runs only if the one before succeeded, so a short or foreign file ends the chain.
    // The file header directly follows the four signature bytes: with e_lfanew 248 the signature
    // is read at 248 and the header at 252, without a second seek.
    const bool ok = std::fread(&dos, sizeof dos, 1, f) == 1 && dos.e_magic == IMAGE_DOS_SIGNATURE &&
                    dos.e_lfanew > 0 && std::fseek(f, dos.e_lfanew, SEEK_SET) == 0 &&
                    std::fread(&signature, sizeof signature, 1, f) == 1 && signature == IMAGE_NT_SIGNATURE &&
                    std::fread(&file, sizeof file, 1, f) == 1;
    std::fclose(f);
    return ok ? file.Machine : 0;
}

const char* machineName(WORD machine) {
    switch (machine) {
        case IMAGE_FILE_MACHINE_I386: return "32-bit";
        case IMAGE_FILE_MACHINE_AMD64: return "64-bit";
        case 0: return "not a Windows DLL";
        default: return "for another processor";
    }
}

// The levels are cumulative: from 3 on, each text adds to the one before, and 6 or more lands in
// the default.
const char* thresholdMeaning(LONG level) {
    switch (level) {
        case 0: return "nothing traced";
        case 1: case 2: return "failures";
        case 3: return "failures and unreadable pin properties";
        case 4: return "failures, unreadable pin properties and empty searches";
        case 5: return "everything but method entry and exit";
        default: return "everything, method entry and exit included";
    }
}

void reportView(Report& report, const View& view) {
    report.line(0, format("ASIO drivers (%s):", view.title));
    const std::vector<DriverEntry> drivers = listDrivers(view.flag);
    bool ours = false;
    for (const DriverEntry& d : drivers) {
        const bool isOurs = d.keyName == qav::kDriverKeyName;
        ours = ours || isOurs;
        // The 0 given to an absent DLL is not printed: the text says "(missing)" instead.
        const WORD machine = d.dllExists ? peMachine(d.dllPath) : 0;
        std::string text = "\"" + utf8(d.keyName) + "\": \"" + utf8(d.description) + "\", " +
                           (d.clsidValid ? utf8(d.clsidText) : std::string("no valid CLSID")) + ", ";
        if (d.dllPath.empty()) {
            text += "no InprocServer32";
        } else {
            text += utf8(d.dllPath) + (d.dllExists ? format(" (%s)", machineName(machine)) : " (missing)");
        }
        report.line(1, text);
        if (!isOurs) continue;  // another maker's driver: listed, not judged
        // The order matters: each test relies on the earlier ones, and only the first fault is
        // told. The machine is compared last, when a file is known to exist: an AMD64 DLL in the
        // 32-bit view gives "a 64-bit DLL is registered where hosts load only 32-bit ones".
        if (!d.clsidValid || !IsEqualCLSID(d.clsid, CLSID_QavAsio)) {
            report.failure(2, "the driver's entry names another class than the driver's: register the driver again");
        } else if (d.dllPath.empty()) {
            report.failure(2, "the driver's class has no DLL registered: register the driver again");
        } else if (!d.dllExists) {
            report.failure(2, "the driver's DLL is missing: install the driver again");
        } else if (machine != view.machine) {
            report.failure(2, format("a %s DLL is registered where hosts load only %s ones: register the right one",
                                     machineName(machine), machineName(view.machine)));
        }
    }
    if (drivers.empty()) report.line(1, "none");
    // Separate from the "none" line: an empty view gets both.
    if (!ours) report.failure(1, "\"" + utf8(qav::kDriverKeyName) + "\" is not registered here: these hosts do not list it");
}

}  // namespace

void reportRegistrations(Report& report) {
    const std::vector<View> views = registryViews();
    for (const View& v : views) reportView(report, v);
    report.line(0, "trace threshold (REG_DWORD TraceThreshold under HKLM\\SOFTWARE\\ASIO\\" + utf8(qav::kDriverKeyName) + "):");
    for (const View& v : views) {
        const LONG level = ThresholdFromRegistry(v.flag);
        report.line(1, format("%s: %ld (%s)", v.name, static_cast<long>(level), thresholdMeaning(level)));
    }
}

}  // namespace qavplay::diag
