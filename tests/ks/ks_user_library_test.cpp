// KsCreatePin found in ksuser.dll on first use, against the simulated DAC: the library through
// LoadLibraryW, the function through GetProcAddress, both kept once found; a library or function
// that is missing is looked for again at the next call.
#include <gtest/gtest.h>

#include "ks/device_io.h"
#include "ks/ks_user_library.h"
#include "sim_fixture.h"

using namespace qavtest;
using qavsim::Req;

namespace {

class KsUser : public SimDac {
protected:
    // The default device's render pin with the driver's format in its creation record: what
    // CKsPin::Instantiate hands to KsCreatePin, and the filter it goes to.
    bool PrepareRecord() {
        if (FAILED(Enumerate()) || !FirstFilter()) return false;
        CKsPin* pFirst = nullptr;
        if (!FirstFilter()->m_listRenderSinkPins.GetHead(&pFirst)) return false;
        m_pPin = static_cast<CKsAudPin*>(pFirst);
        const auto format = RenderFormat(44100);
        return m_pPin->SetFormat(AsWfx(format)) == S_OK;
    }
    DWORD CreatePin(qav::ks::KsUserLibrary& library, HANDLE* phPin) {
        *phPin = INVALID_HANDLE_VALUE;
        return library.CreatePin(FirstFilter()->m_hKsObject.get(), m_pPin->m_pksPinCreate.get(),
                                 GENERIC_READ | GENERIC_WRITE, phPin);
    }
    static size_t Count(Req kind) { return Requests(kind).size(); }

    CKsAudPin* m_pPin = nullptr;
};

TEST_F(KsUser, FoundOnFirstUseAndKept) {
    ASSERT_TRUE(PrepareRecord());
    qav::ks::KsUserLibrary library;
    EXPECT_EQ(Count(Req::LoadLibrary), 0u) << "nothing is looked up before the first pin";
    HANDLE hPin;
    ASSERT_EQ(CreatePin(library, &hPin), 0u);
    EXPECT_TRUE(qav::ks::HandleIsValid(hPin));
    ASSERT_EQ(Count(Req::LoadLibrary), 1u);
    EXPECT_EQ(Requests(Req::LoadLibrary)[0].text, L"ksuser.dll");
    ASSERT_EQ(Count(Req::GetProcAddress), 1u);
    EXPECT_EQ(Requests(Req::GetProcAddress)[0].text, L"KsCreatePin");
    ASSERT_EQ(Count(Req::CreatePin), 1u);
    EXPECT_EQ(Requests(Req::CreatePin)[0].access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
    EXPECT_TRUE(qav::devio::CloseHandle(hPin));

    // The second pin goes straight to the function found the first time.
    ASSERT_EQ(CreatePin(library, &hPin), 0u);
    EXPECT_TRUE(qav::devio::CloseHandle(hPin));
    EXPECT_EQ(Count(Req::LoadLibrary), 1u);
    EXPECT_EQ(Count(Req::GetProcAddress), 1u);
    EXPECT_EQ(Count(Req::CreatePin), 2u);
}

struct MissingCase {
    const char* what;
    Req missing;
    size_t loadsAfterRetry;    // a module found is kept: only a failed load is tried again
    size_t lookupsAfterRetry;
};

TEST_F(KsUser, AMissingLibraryOrFunctionIsNotFoundAndLookedForAgain) {
    const MissingCase cases[] = {
        {"ksuser.dll missing", Req::LoadLibrary, 2, 1},
        {"KsCreatePin missing", Req::GetProcAddress, 1, 2},
    };
    for (const MissingCase& c : cases) {
        SCOPED_TRACE(c.what);
        m_enum.reset();
        dac().reset();
        ASSERT_TRUE(PrepareRecord());
        qav::ks::KsUserLibrary library;
        dac().setFault(c.missing, {ERROR_MOD_NOT_FOUND});
        HANDLE hPin;
        EXPECT_EQ(CreatePin(library, &hPin), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
        EXPECT_EQ(hPin, INVALID_HANDLE_VALUE);
        EXPECT_EQ(Count(Req::GetProcAddress), c.missing == Req::GetProcAddress ? 1u : 0u);
        EXPECT_EQ(Count(Req::CreatePin), 0u) << "no pin without the function";

        dac().clearFaults();
        ASSERT_EQ(CreatePin(library, &hPin), 0u);
        EXPECT_TRUE(qav::devio::CloseHandle(hPin));
        EXPECT_EQ(Count(Req::LoadLibrary), c.loadsAfterRetry);
        EXPECT_EQ(Count(Req::GetProcAddress), c.lookupsAfterRetry);
        EXPECT_EQ(Count(Req::CreatePin), 1u);
    }
}

}  // namespace
