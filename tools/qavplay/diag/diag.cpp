/*
 * Runs the diagnosis in a fixed order: system, registrations, interface search, a closer look at
 * each filter the driver takes, then the driver's own init search and the formats. Results go into
 * the Report, whose failure count decides the return value and also links the steps: a count taken
 * before the search tells reportInit whether the trouble has been explained already. The formats
 * are asked of the filter that init kept, so they are skipped when init finds none.
 */
#include "diag/diag.h"

#include <memory>
#include <new>
#include <vector>

#include "asio/driver.h"
#include "diag/device_search.h"
#include "diag/filter_report.h"
#include "diag/format_report.h"
#include "diag/registrations.h"
#include "ks/enum_filters.h"
#include "ks/render_filter.h"
#include "version.h"

namespace qavplay::diag {
namespace {

void reportSystem(Report& report) {
    // The pointer size tells how qavplay itself was built: 8 bytes give 64, 4 give 32.
    report.line(0, format("qavplay diag %s, %d-bit", QAV_VERSION_TEXT, int(sizeof(void*) * 8)));
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    using WineGetVersionFn = const char*(CDECL*)();
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    OSVERSIONINFOW os{};
    os.dwOSVersionInfoSize = sizeof os;
    // Looked up at run time in ntdll, which is loaded in each Windows process. Unlike
    // GetVersionEx, its answer does not depend on the program's manifest.
    auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (rtlGetVersion && rtlGetVersion(&os) == 0)
        report.line(0, format("Windows %lu.%lu build %lu", static_cast<unsigned long>(os.dwMajorVersion),
                              static_cast<unsigned long>(os.dwMinorVersion), static_cast<unsigned long>(os.dwBuildNumber)));
    // Under Wine, which one: its device support differs from Windows'.
    auto wineVersion =
        reinterpret_cast<WineGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
    if (wineVersion) report.line(0, format("running under Wine %s", wineVersion()));
}

// init's own enumeration: the filter it keeps, as init keeps it (the enumerator owns it).
void reportInit(Report& report, bool alreadyExplained, std::unique_ptr<CKsEnumFilters>& enumerator,
                CKsAudRenFilter*& kept) {
    report.line(0, "init (the driver's own search, as a host's init runs it):");
    HRESULT hr = S_OK;
    // nothrow gives null when memory runs out, which the next statement turns into E_OUTOFMEMORY.
    enumerator.reset(new (std::nothrow) CKsEnumFilters(&hr));
    hr = enumerator ? enumerator->EnumFilters(eKsFilterTypeAudioRender, qav::kDeviceCategories, 2, TRUE, FALSE, TRUE)
                    : E_OUTOFMEMORY;
    CKsFilter* first = nullptr;
    if (SUCCEEDED(hr)) enumerator->m_listFilters.GetHead(&first);
    // Covers a failed enumeration as well as one that succeeded with an empty list; the error text
    // tells the two apart.
    if (!first) {
        const std::string text = format("init fails: \"%s\"", SUCCEEDED(hr) ? qav::kErrOpenFilterFailure : qav::kErrEnumFailure);
        if (alreadyExplained) {
            // A plain line, so that one cause is not counted twice.
            report.line(1, text + " (see above)");
        } else {
            report.failure(1, text + ": the DAC seems unplugged, switched off or without its USB driver");
        }
        return;
    }
    kept = static_cast<CKsAudRenFilter*>(first);  // the enumeration was asked for render filters
    report.line(1, "init succeeds and keeps " + utf8(kept->m_wszFilterName));
    if (enumerator->m_listFilters.GetCount() > 1)
        report.line(1, format("%lu further filters of the same kind stay unused",
                              static_cast<unsigned long>(enumerator->m_listFilters.GetCount() - 1)));
}

}  // namespace

int runDiag(Report& report) {
    reportSystem(report);
    reportRegistrations(report);

    // Taken after the registrations, so their failures do not pass for an explanation of what the
    // search finds.
    const int beforeSearch = report.failures();
    const std::vector<AudioInterface> interfaces = reportAudioInterfaces(report);
    bool anyTaken = false;
    for (const AudioInterface& i : interfaces) {
        if (!i.driverTakes()) continue;
        anyTaken = true;
        reportFilter(report, i.path);
    }
    // Left out when the search already wrote a failure, such as the DAC's own interface being
    // passed by.
    if (!anyTaken && report.failures() == beforeSearch)
        report.failure(0, "the search finds no DAC: is it connected and switched on, and is its USB driver installed "
                          "(Device Manager, \"Sound, video and game controllers\")?");

    std::unique_ptr<CKsEnumFilters> enumerator;
    // Belongs to the enumerator, so it may be used only until the reset below.
    CKsAudRenFilter* kept = nullptr;
    reportInit(report, report.failures() > beforeSearch, enumerator, kept);
    if (kept) {
        reportFormats(report, *kept);
    } else {
        report.line(0, "formats: not asked for (no device open)");
    }
    enumerator.reset();  // closes the filter

    report.line(0, report.failures() == 0 ? "no failures found"
                                           : format("%d failure(s) found: the lines marked FAIL", report.failures()));
    return report.failures() == 0 ? 0 : 1;
}

}  // namespace qavplay::diag
