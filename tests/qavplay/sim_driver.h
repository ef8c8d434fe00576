// The simulator-backed driver (build/<arch>/sim/qavasio.dll) registered in the test prefix as
// an installer would, for the tests that play through it with qavplay.exe: the host finds it in
// the registry and plays into the simulated DAC on its real-time clock.
#pragma once

#include "run_qavplay.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>

namespace qavplay_test {

inline const char kDriver[] = "ASIO QAV_DAC Driver";
inline const wchar_t kDriverKey[] = L"SOFTWARE\\ASIO\\ASIO QAV_DAC Driver";

class SimDriver : public testing::Test {
protected:
    using RegisterFn = HRESULT(STDAPICALLTYPE*)();
    static void SetUpTestSuite() {
        const char* dir = std::getenv("QAV_SIM_DLL_DIR");
        if (!dir) return;
        const std::wstring path = windowsPath((std::string(dir) + "/qavasio.dll").c_str());
        if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
        // The driver registers (and unregisters) itself in both registry views; one left by the
        // demo or an installer in either stays after the test.
        for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
            HKEY key;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDriverKey, 0, KEY_READ | view, &key) == ERROR_SUCCESS) {
                s_wasRegistered = true;
                RegCloseKey(key);
            }
        }
        s_dll = LoadLibraryW(path.c_str());
        if (!s_dll) return;
        auto reg = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(GetProcAddress(s_dll, "DllRegisterServer")));
        s_registered = reg && SUCCEEDED(reg());
    }
    static void TearDownTestSuite() {
        if (s_dll && s_registered && !s_wasRegistered) {
            auto unreg = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(GetProcAddress(s_dll, "DllUnregisterServer")));
            if (unreg) unreg();
        }
        if (s_dll) FreeLibrary(s_dll);
        s_dll = nullptr;
    }
    void SetUp() override {
        if (!s_dll) GTEST_SKIP() << "QAV_SIM_DLL_DIR does not name a folder with the simulator-backed qavasio.dll";
        ASSERT_TRUE(s_registered) << "DllRegisterServer of the simulator-backed driver failed";
    }

    static inline HMODULE s_dll = nullptr;
    static inline bool s_registered = false;
    static inline bool s_wasRegistered = false;
};

}  // namespace qavplay_test
