// The table of creatable classes: exactly one, the driver object.
#include "asio/driver.h"
#include "com/clsid.h"
#include "com/unknown.h"

const FactoryEntry FactoryTable[] = {
    {L"ASIOQAV_DAC", &CLSID_QavAsio, &ASIOQAV_DAC::CreateInstance},
};
const int FactoryTableCount = sizeof(FactoryTable) / sizeof(FactoryTable[0]);
