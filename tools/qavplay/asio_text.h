// Texts of ASIO results and of what drivers write into host buffers.
#pragma once

#include "abi/asio_abi.h"

#include <string>

namespace qavplay {

// "ASE_NotPresent" and kin.
const char* asioErrorName(ASIOError e);

// A driver's text of at most `size` bytes, terminated whatever the driver wrote.
std::string boundedText(const char* text, size_t size);

// getErrorMessage into a buffer larger than the 124 bytes drivers may use.
std::string driverMessage(IASIO* asio);

}  // namespace qavplay
