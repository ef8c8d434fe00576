// CKsNode: one topology node of a filter, as the filter reports it.
#pragma once

#include <windows.h>

class CKsNode {
public:
    // Copies both and stores S_OK through phr.
    CKsNode(ULONG ulNodeId, REFGUID guidNodeType, HRESULT* phr);

    ULONG m_ulNodeId;       // position in the filter's node list, from 0
    DWORD m_dwNodeTag;      // the four bytes "NONE"
    GUID m_guidNodeType;
};
