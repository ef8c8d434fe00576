// Tests of the kernel-streaming classes against the simulated DAC: every case starts from the
// default device on a fresh simulator, and none may leave a handle open behind it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dac.h"
#include "ks/audio_pin.h"
#include "ks/enum_filters.h"
#include "ks/ks_guids.h"
#include "ks/render_filter.h"
#include "support/render_format.h"

namespace qavtest {

// The interface classes the driver object enumerates with: audio, with a render alias.
inline const GUID kDriverCategories[2] = {qav::ks::kCategoryAudio, qav::ks::kCategoryRender};

class SimDac : public testing::Test {
protected:
    void SetUp() override { dac().reset(); }
    void TearDown() override {
        m_enum.reset();
        EXPECT_EQ(dac().openHandleCount(), 0u) << "a filter or pin handle was left open";
        EXPECT_EQ(dac().openDeviceInfoSetCount(), 0u) << "a device information set was left open";
    }

    static qavsim::Dac& dac() { return qavsim::Dac::instance(); }

    // EnumFilters as the driver object calls it: render filters, pins enumerated, opened.
    HRESULT Enumerate() {
        HRESULT hr = E_FAIL;
        m_enum = std::make_unique<CKsEnumFilters>(&hr);
        EXPECT_EQ(hr, S_OK);
        return m_enum->EnumFilters(eKsFilterTypeAudioRender, kDriverCategories, 2, TRUE, FALSE, TRUE);
    }
    CKsAudRenFilter* FirstFilter() {
        CKsFilter* pFilter = nullptr;
        if (!m_enum || !m_enum->m_listFilters.GetHead(&pFilter)) return nullptr;
        return dynamic_cast<CKsAudRenFilter*>(pFilter);
    }
    // The default device's render pin, instantiated with the driver's 44.1 kHz render format.
    CKsAudPin* RenderPin() {
        if (FAILED(Enumerate()) || !FirstFilter()) return nullptr;
        const auto format = RenderFormat(44100);
        return FirstFilter()->CreateRenderPin(AsWfx(format), FALSE);
    }

    static std::vector<qavsim::LoggedRequest> Requests(qavsim::Req kind) {
        std::vector<qavsim::LoggedRequest> out;
        for (const auto& r : dac().requests()) {
            if (r.kind == kind) out.push_back(r);
        }
        return out;
    }

    std::unique_ptr<CKsEnumFilters> m_enum;
};

inline bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

inline std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

}  // namespace qavtest
