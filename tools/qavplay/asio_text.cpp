/*
 * Turns ASIO result codes and driver-written buffers into text that can be printed.
 */
#include "asio_text.h"

namespace qavplay {

// Returns string literals, so the caller frees nothing and may keep the pointer.
const char* asioErrorName(ASIOError e) {
    switch (e) {
    case ASE_OK: return "ASE_OK";
    case ASE_SUCCESS: return "ASE_SUCCESS";
    case ASE_NotPresent: return "ASE_NotPresent";
    case ASE_HWMalfunction: return "ASE_HWMalfunction";
    case ASE_InvalidParameter: return "ASE_InvalidParameter";
    case ASE_InvalidMode: return "ASE_InvalidMode";
    case ASE_SPNotAdvancing: return "ASE_SPNotAdvancing";
    case ASE_NoClock: return "ASE_NoClock";
    case ASE_NoMemory: return "ASE_NoMemory";
    default: return "an unknown ASIO error";
    }
}

// Stops at the first zero or at `size`, whichever comes first, so an unterminated buffer is never
// read past its end.
std::string boundedText(const char* text, size_t size) {
    size_t n = 0;
    while (n < size && text[n]) ++n;
    return std::string(text, n);
}

std::string driverMessage(IASIO* asio) {
    char message[256] = {};
    asio->getErrorMessage(message);
    return boundedText(message, sizeof message);
}

}  // namespace qavplay
