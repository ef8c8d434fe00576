// A buffer whose last byte sits right before a page that may not be touched, so that reading
// even one byte past it faults at once instead of going unnoticed.
#pragma once

#include <windows.h>

#include <cstring>
#include <vector>

namespace qavtest {

class GuardedBytes {
public:
    explicit GuardedBytes(const std::vector<BYTE>& bytes) {
        SYSTEM_INFO si;
        GetSystemInfo(&si);
        m_cbPage = si.dwPageSize;
        const size_t cbData = (bytes.size() + m_cbPage - 1) / m_cbPage * m_cbPage;
        m_pBase = static_cast<BYTE*>(VirtualAlloc(nullptr, cbData + m_cbPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        VirtualProtect(m_pBase + cbData, m_cbPage, PAGE_NOACCESS, &old);
        m_pData = m_pBase + cbData - bytes.size();
        if (!bytes.empty()) std::memcpy(m_pData, bytes.data(), bytes.size());
        m_cb = static_cast<ULONG>(bytes.size());
    }
    ~GuardedBytes() { VirtualFree(m_pBase, 0, MEM_RELEASE); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    BYTE* data() const { return m_pData; }
    ULONG size() const { return m_cb; }

private:
    size_t m_cbPage = 0;
    BYTE* m_pBase = nullptr;
    BYTE* m_pData = nullptr;
    ULONG m_cb = 0;
};

}  // namespace qavtest
