/*
 * Fills in one node record by plain copying, with no step that can fail.
 */
#include "ks/node.h"

#include "ks/ks_trace.h"

namespace {
constexpr DWORD kNodeTagNone = 0x454E4F4E;  // "NONE" in memory order
}

CKsNode::CKsNode(ULONG ulNodeId, REFGUID guidNodeType, HRESULT* phr)
    : m_ulNodeId(ulNodeId), m_dwNodeTag(kNodeTagNone), m_guidNodeType(guidNodeType) {
    // Declared before the trace scope, which reads it by reference on leaving.
    HRESULT hr = S_OK;
    KS_TRACE_RESULT(L"CKsNode::CKsNode", hr);
    if (phr) *phr = hr;
}
