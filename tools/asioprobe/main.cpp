// asioprobe [DRIVER NAME]: lists the ASIO drivers of HKLM\SOFTWARE\ASIO (in this program's own
// registry view, as a host of its bitness sees them), then creates each one, or only the one
// named, as hosts do (CoCreateInstance with the CLSID as interface id) and prints its answers.
//
// Exit code: 0 when every probed driver was created and initialised, 1 when none was found or
// one could not be created, 2 when one was created but refused init.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <string>
#include <vector>

#include "abi/asio_abi.h"
#include "sample_encode.h"

namespace {

// The CLSID is kept in both forms: the text builds the registry path in ServerPath, the parsed one
// goes to CoCreateInstance.
struct DriverEntry {
    std::wstring keyName;
    std::wstring clsidText;
    std::wstring description;
    CLSID clsid{};
};

// Empty stands for every failure: a missing value, a type other than REG_SZ, or text that does not
// fit the buffer.
std::wstring ReadText(HKEY key, const wchar_t* value) {
    wchar_t text[512] = {};
    // One character is held back: at most 1022 of the 1024 bytes are filled, so the zeroed last
    // element ends a string that was stored without its terminator.
    DWORD type = 0, size = sizeof(text) - sizeof(wchar_t);
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS ||
        type != REG_SZ) {
        return L"";
    }
    return text;
}

std::vector<DriverEntry> ListDrivers() {
    std::vector<DriverEntry> drivers;
    HKEY asio = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO", 0, KEY_READ, &asio) != ERROR_SUCCESS) return drivers;
    wchar_t name[256];
    // The index runs until the first error, which is how the registry reports the end of the
    // subkeys. A subkey that cannot be opened is passed over without a message.
    for (DWORD i = 0; RegEnumKeyW(asio, i, name, 256) == ERROR_SUCCESS; ++i) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(asio, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        DriverEntry entry;
        entry.keyName = name;
        entry.clsidText = ReadText(key, L"CLSID");
        entry.description = ReadText(key, L"Description");
        RegCloseKey(key);
        // Only entries with a parsed CLSID join the list, so Probe can use it without checking
        // again.
        if (!entry.clsidText.empty() && SUCCEEDED(CLSIDFromString(entry.clsidText.c_str(), &entry.clsid))) {
            drivers.push_back(entry);
        } else {
            std::printf("%ls: no usable CLSID, skipped\n", name);
        }
    }
    RegCloseKey(asio);
    return drivers;
}

// The file COM would load, as hosts check it before creating a driver.
std::wstring ServerPath(const std::wstring& clsidText) {
    std::wstring path = L"CLSID\\" + clsidText + L"\\InprocServer32";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return L"";
    // A null value name reads the key's default value, where InprocServer32 holds the path of the
    // DLL.
    std::wstring file = ReadText(key, nullptr);
    RegCloseKey(key);
    return file;
}

// Prints one direction's channels. A channel that answers with an error gets a line of its own and
// the rest are still asked.
void PrintChannels(IASIO* asio, long count, ASIOBool isInput) {
    for (long i = 0; i < count; ++i) {
        ASIOChannelInfo info{};
        // Channel and direction are the question; the driver fills in the other fields.
        info.channel = i;
        info.isInput = isInput;
        ASIOError err = asio->getChannelInfo(&info);
        if (err != ASE_OK) {
            std::printf("  %s %2ld: error %ld\n", isInput ? "in " : "out", i, err);
            continue;
        }
        info.name[sizeof(info.name) - 1] = '\0';
        std::printf("  %s %2ld: \"%s\" group %ld, %s%s\n", isInput ? "in " : "out", i, info.name, info.channelGroup,
                    qavplay::sampleTypeName(info.type), info.isActive ? ", active" : "");
    }
}

// Returns 0 when init succeeded, 1 when no object could be made and 2 when init refused. After a
// refusal the remaining questions are still put to the driver, so the report shows whatever it
// answers and the object is released at the end.
int Probe(const DriverEntry& entry) {
    std::printf("driver \"%ls\" %ls\n", entry.keyName.c_str(), entry.clsidText.c_str());
    std::printf("  description: %ls\n", entry.description.c_str());
    std::wstring file = ServerPath(entry.clsidText);
    // False both for an unregistered CLSID and for a path with no file behind it; the line below
    // tells the two apart.
    bool present = !file.empty() && GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES;
    std::printf("  file: %ls%s\n", file.empty() ? L"(not registered)" : file.c_str(), present ? "" : " (missing)");
    if (!present) return 1;

    IASIO* asio = nullptr;
    // Only an in-process server is accepted, so the DLL must match this program's bitness.
    HRESULT hr = CoCreateInstance(entry.clsid, nullptr, CLSCTX_INPROC_SERVER, entry.clsid,
                                  reinterpret_cast<void**>(&asio));
    if (FAILED(hr) || !asio) {
        std::printf("  CoCreateInstance failed: 0x%08lx\n", static_cast<unsigned long>(hr));
        return 1;
    }

    char name[32] = {};
    asio->getDriverName(name);
    // The last byte is overwritten after the call, so that printing stops within the buffer even
    // when the driver left the name unterminated.
    name[sizeof(name) - 1] = '\0';
    std::printf("  name: %s\n  version: %ld\n", name, asio->getDriverVersion());

    int result = 0;
    // No window handle is passed, as this console program has none to offer.
    if (asio->init(nullptr) == ASIOTrue) {
        std::printf("  init: ok\n");
    } else {
        char message[124] = {};
        asio->getErrorMessage(message);
        message[sizeof(message) - 1] = '\0';
        std::printf("  init: failed: %s\n", message);
        result = 2;
    }

    // The counts start at zero so that, if getChannels fails and leaves them alone, both
    // PrintChannels calls below print nothing.
    long inputs = 0, outputs = 0;
    if (asio->getChannels(&inputs, &outputs) == ASE_OK) {
        std::printf("  channels: %ld in, %ld out\n", inputs, outputs);
    }
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    if (asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity) == ASE_OK) {
        std::printf("  buffer sizes: min %ld, max %ld, preferred %ld, granularity %ld\n", minSize, maxSize, preferred,
                    granularity);
    }
    ASIOSampleRate rate = 0;
    if (asio->getSampleRate(&rate) == ASE_OK) std::printf("  sample rate: %.0f Hz\n", rate);
    std::printf("  can do:");
    for (double probe : {44100.0, 48000.0, 96000.0, 192000.0, 384000.0}) {
        std::printf(" %.0f %s", probe, asio->canSampleRate(probe) == ASE_OK ? "yes" : "no");
    }
    std::printf("\n");

    ASIOClockSource clocks[8] = {};
    // Goes in as the room in the array and comes back as the number of sources. The loop tests
    // against 8 as well, so a driver that reports 12 does not lead it past the array.
    long numClocks = 8;
    if (asio->getClockSources(clocks, &numClocks) == ASE_OK) {
        for (long i = 0; i < numClocks && i < 8; ++i) {
            clocks[i].name[sizeof(clocks[i].name) - 1] = '\0';
            std::printf("  clock source %ld: \"%s\"%s\n", clocks[i].index, clocks[i].name,
                        clocks[i].isCurrentSource ? " (current)" : "");
        }
    }
    PrintChannels(asio, inputs, ASIOTrue);
    PrintChannels(asio, outputs, ASIOFalse);

    // Must come before the CoUninitialize in wmain, which may unload the driver's DLL.
    asio->Release();
    return result;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Compared with the registry key name, exactly and with case, not with the description or the
    // name the driver gives itself.
    const wchar_t* only = argc > 1 ? argv[1] : nullptr;
    std::vector<DriverEntry> drivers = ListDrivers();
    std::printf("ASIO drivers in HKLM\\SOFTWARE\\ASIO (%d-bit view): %zu\n", static_cast<int>(sizeof(void*) * 8),
                drivers.size());
    // Every usable entry is listed, even when only one will be probed.
    for (const DriverEntry& d : drivers) std::printf("  %ls\n", d.keyName.c_str());

    if (FAILED(CoInitialize(nullptr))) {
        std::printf("CoInitialize failed\n");
        return 1;
    }
    int result = 0;
    int probed = 0;
    for (const DriverEntry& d : drivers) {
        if (only && d.keyName != only) continue;
        ++probed;
        int r = Probe(d);
        // The highest code wins: results of 0, 2 and 1 end as 2, so a refused init outranks a
        // driver that could not be created.
        if (r > result) result = r;
    }
    CoUninitialize();
    if (probed == 0) {
        // Without a name the chosen format has no placeholder, and printf ignores the surplus
        // argument.
        std::printf(only ? "no driver named \"%ls\"\n" : "no driver to probe\n", only);
        return 1;
    }
    return result == 2 ? 2 : result;
}
