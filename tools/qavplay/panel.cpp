#include "panel.h"

#include "asio_text.h"
#include "console.h"
#include "driver_loader.h"

#include <cstdio>
#include <string>

namespace qavplay {

int showDriverPanel(const DriverEntry& entry) {
    ComApartment com;
    AsioDriver driver;
    std::string error;
    if (!driver.load(entry, error)) {
        std::fprintf(stderr, "qavplay: %s\n", error.c_str());
        return 1;
    }
    const ASIOError result = driver->controlPanel();
    if (result != ASE_OK) {
        std::fprintf(stderr, "qavplay: the driver '%s' shows no settings panel (controlPanel returned %s)\n",
                     toUtf8(entry.description).c_str(), asioErrorName(result));
        return 1;
    }
    return 0;
}

}  // namespace qavplay
