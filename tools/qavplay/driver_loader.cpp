#include "driver_loader.h"

#include "asio_text.h"
#include "console.h"
#include "hints.h"

#include <objbase.h>

#include <cstdio>

namespace qavplay {

bool AsioDriver::load(const DriverEntry& entry, std::string& error) {
    std::string initError;
    if (!loadForSettings(entry, error, initError)) return false;
    if (initError.empty()) return true;
    // The driver's own text first, then what an owner can check.
    error = "the driver '" + toUtf8(entry.description) + "' failed to initialise: " + initError + "\n" + noDeviceHint();
    release();
    return false;
}

bool AsioDriver::loadForSettings(const DriverEntry& entry, std::string& error, std::string& initError) {
    release();
    initError.clear();
    const std::string name = toUtf8(entry.description);
    void* p = nullptr;
    HRESULT hr = CoCreateInstance(entry.clsid, nullptr, CLSCTX_INPROC_SERVER, entry.clsid, &p);
    if (FAILED(hr) || !p) {
        char text[64];
        std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
        error = "cannot create the driver '" + name + "' (CoCreateInstance failed with " + text + ")";
        return false;
    }
    m_asio = static_cast<IASIO*>(p);
    // Drivers that open a window for their messages want a real one; a console program
    // offers its console window, or the desktop when it has none.
    HWND window = GetConsoleWindow();
    if (!window) window = GetDesktopWindow();
    if (m_asio->init(window) == ASIOFalse) {
        const std::string message = driverMessage(m_asio);
        initError = message.empty() ? "(no message)" : message;
    }
    return true;
}

void AsioDriver::release() {
    if (m_asio) {
        m_asio->Release();
        m_asio = nullptr;
    }
}

}  // namespace qavplay
