/*
 * Lists the present audio interfaces through SetupAPI and reports for each whether the driver
 * would take it. The loop gathers facts into an AudioInterface, and skipReason alone judges them,
 * both for the printed line and for driverTakes, so the two agree. The calls depend on each other:
 * the enumerated interface yields the path and the device record, and the instance ID is read from
 * that record. The returned list holds the refused interfaces too, so a caller has to ask
 * driverTakes.
 */
#include "diag/device_search.h"

#include <cstddef>
#include <cwchar>

#include "hwid.h"
#include "com/owned_handle.h"
#include "ks/device_io.h"
#include "ks/heap_block.h"
#include "ks/ks_guids.h"
#include "ks/pin.h"

namespace qavplay::diag {
namespace {

constexpr wchar_t kPrefix[] = QAV_USB_HWID_PREFIX_W;
// The record sizes of the driver's search: a device path of at most kKsNameChars characters
// with its zero (one character more, so that a longer path shows as one), an instance ID of at
// most 100 characters. A path or ID the driver cannot hold is reported as the driver sees it.
constexpr DWORD kDetailBytes = static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) +
                                                  (kKsNameChars + 1) * sizeof(WCHAR));
constexpr DWORD kInstanceIdChars = 100;

using DeviceInfoSet = qav::OwnedHandle<HDEVINFO, qav::kInvalidHandleValue, qav::devio::SetupDiDestroyDeviceInfoList>;

// "disabled" stands for no bits at all: 0 gives "flags 0x0 (disabled)", while 3 gives "flags 0x3
// (active, default)".
std::string aliasFlagsText(DWORD flags) {
    std::string text = format("flags 0x%lX", static_cast<unsigned long>(flags));
    std::string names;
    auto add = [&](const char* name) { names += names.empty() ? name : std::string(", ") + name; };
    if (flags & SPINT_ACTIVE) add("active");
    if (flags & SPINT_DEFAULT) add("default");
    if (flags & SPINT_REMOVED) add("removed");
    if (flags == 0) add("disabled");
    return text + " (" + names + ")";
}

// Why the driver passes an interface by, or nothing when it takes it.
std::string skipReason(const AudioInterface& i) {
    // The first failed test gives the reason, so the order decides what is shown. The prefix comes
    // before path and alias, so a device that is not the DAC is not blamed for those.
    if (!i.instanceIdRead) return "its device instance ID cannot be read";
    if (!i.prefixMatches) return "not the DAC: its instance ID does not begin with " + utf8(kPrefix);
    if (!i.detailRead) return "its device path cannot be read (or is longer than 259 characters)";
    if (!i.aliasFound) return "it has no KSCATEGORY_RENDER alias: " + win32ErrorText(i.aliasError);
    if (i.aliasFlags == 0 || (i.aliasFlags & SPINT_REMOVED)) return "its KSCATEGORY_RENDER alias is disabled or removed";
    return {};
}

}  // namespace

bool AudioInterface::driverTakes() const { return skipReason(*this).empty(); }

std::vector<AudioInterface> reportAudioInterfaces(Report& report) {
    std::vector<AudioInterface> found;
    report.line(0, "device search (present KSCATEGORY_AUDIO interfaces with a KSCATEGORY_RENDER alias,");
    report.line(0, "  instance ID beginning with " + utf8(kPrefix) + "):");

    DeviceInfoSet set(qav::devio::SetupDiGetClassDevsW(&qav::ks::kCategoryAudio, nullptr, nullptr,
                                                       DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    if (!set.IsValid()) {
        report.failure(1, "SetupAPI cannot list the KSCATEGORY_AUDIO interfaces: " + win32ErrorText(GetLastError()));
        return found;
    }
    const size_t cchPrefix = wcslen(kPrefix);
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA iface{};
        // SetupAPI recognises the structure by cbSize and refuses a record in which it is not set.
        iface.cbSize = sizeof(iface);
        if (!qav::devio::SetupDiEnumDeviceInterfaces(set.get(), nullptr, &qav::ks::kCategoryAudio, index, &iface))
            break;

        AudioInterface item;
        SP_DEVINFO_DATA devInfo{};
        devInfo.cbSize = sizeof(devInfo);
        qav::ks::HeapBlock<SP_DEVICE_INTERFACE_DETAIL_DATA_W> detail =
            qav::ks::AllocBlock<SP_DEVICE_INTERFACE_DETAIL_DATA_W>(kDetailBytes);
        if (detail) {
            // The size of the fixed structure, not of the block; the block's real size goes to
            // SetupAPI as a separate argument.
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            // Also fills devInfo, which the instance ID call below needs, so this call has to come
            // first. A path too long for the block makes it fail.
            item.detailRead = qav::devio::SetupDiGetDeviceInterfaceDetailW(set.get(), &iface, detail.get(),
                                                                           kDetailBytes, nullptr, &devInfo) != FALSE;
            WCHAR* path = detail->DevicePath;
            // This is the last character of the block, so the text ends inside it whatever was
            // written.
            path[kKsNameChars] = L'\0';
            if (item.detailRead) item.path = path;
            // A path of kKsNameChars characters fits the block here, but would leave no room for
            // its zero in the driver's record.
            if (item.path.size() >= kKsNameChars) item.detailRead = false;  // the driver refuses such a path
        }
        WCHAR id[kInstanceIdChars] = {};
        item.instanceIdRead =
            qav::devio::SetupDiGetDeviceInstanceIdW(set.get(), &devInfo, id, kInstanceIdChars, nullptr) != FALSE;
        id[kInstanceIdChars - 1] = L'\0';
        if (item.instanceIdRead) {
            item.instanceId = id;
            // Compares only as many characters as the prefix has and ignores case; what follows in
            // the ID may be anything.
            item.prefixMatches = _wcsnicmp(id, kPrefix, cchPrefix) == 0;
        }
        SP_DEVICE_INTERFACE_DATA alias{};
        alias.cbSize = sizeof(alias);
        item.aliasFound = qav::devio::SetupDiGetDeviceInterfaceAlias(set.get(), &iface, &qav::ks::kCategoryRender,
                                                                     &alias) != FALSE;
        if (item.aliasFound) {
            item.aliasFlags = alias.Flags;
        } else {
            // Read at once, before a later call can replace the thread's last error.
            item.aliasError = GetLastError();
        }

        report.line(1, format("interface %lu: %s", static_cast<unsigned long>(index),
                              item.detailRead ? utf8(item.path).c_str() : "(device path not readable)"));
        report.line(2, "instance ID: " + (item.instanceIdRead ? utf8(item.instanceId) : std::string("(not readable)")));
        report.line(2, "render alias: " + (item.aliasFound ? aliasFlagsText(item.aliasFlags)
                                                          : "none (" + win32ErrorText(item.aliasError) + ")"));
        const std::string reason = skipReason(item);
        if (reason.empty()) {
            report.line(2, "the driver takes it");
        } else if (!item.prefixMatches) {
            report.line(2, "the driver passes it by: " + reason);  // another device: nothing wrong with it
        } else {
            // Reached only for an interface with the DAC's prefix. It raises the failure count,
            // from which runDiag takes its result.
            report.failure(2, "the driver passes the DAC's interface by: " + reason);
        }
        found.push_back(std::move(item));
    }
    if (found.empty()) report.line(1, "no KSCATEGORY_AUDIO interface is present");
    return found;
}

}  // namespace qavplay::diag
