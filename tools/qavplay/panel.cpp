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
    std::string error, initError;
    if (!driver.loadForSettings(entry, error, initError)) {
        std::fprintf(stderr, "qavplay: %s\n", error.c_str());
        return 1;
    }
    // An owner chooses the buffer size before the DAC is plugged in, too: a driver that
    // found no device still shows its panel (ours says the DAC was not found).
    if (!initError.empty())
        std::printf("the driver did not find its device (driver says: %s); its settings panel opens all the same\n",
                    initError.c_str());
    std::fflush(stdout);
    const ASIOError result = driver->controlPanel();
    if (result != ASE_OK) {
        std::fprintf(stderr, "qavplay: the driver '%s' shows no settings panel (controlPanel returned %s)\n",
                     toUtf8(entry.description).c_str(), asioErrorName(result));
        return 1;
    }
    return 0;
}

}  // namespace qavplay
