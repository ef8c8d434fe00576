// Loading an ASIO driver as hosts do: CoCreateInstance with the class id as the interface id,
// then init with a window handle. The object is released when the AsioDriver goes.
#pragma once

#include "abi/asio_abi.h"
#include "driver_list.h"

#include <string>

namespace qavplay {

// COM for the thread that creates the driver (a single-threaded apartment, as hosts use).
class ComApartment {
public:
    ComApartment() : m_ok(SUCCEEDED(CoInitialize(nullptr))) {}
    ~ComApartment() {
        if (m_ok) CoUninitialize();
    }
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;

private:
    bool m_ok;
};

class AsioDriver {
public:
    AsioDriver() = default;
    ~AsioDriver() { release(); }
    AsioDriver(const AsioDriver&) = delete;
    AsioDriver& operator=(const AsioDriver&) = delete;

    // Creates and initialises the driver; on failure one line in `error`, or, when init
    // refused, the driver's own getErrorMessage text and a second line with a hint.
    bool load(const DriverEntry& entry, std::string& error);
    // The same, but a driver whose init failed (no device) is kept, for what works without a
    // device: its settings panel. False only when the driver could not be created; `initError`
    // is the driver's own text when init failed, else empty.
    bool loadForSettings(const DriverEntry& entry, std::string& error, std::string& initError);
    void release();

    IASIO* operator->() const { return m_asio; }
    IASIO* get() const { return m_asio; }

private:
    IASIO* m_asio = nullptr;
};

}  // namespace qavplay
