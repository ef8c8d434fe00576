/*
 * Appends at the tail and removes at the head, so objects leave in the order they were added.
 * Head, tail and count change together: both ends are null exactly when the count is 0.
 */
#include "ks/list.h"

CKsListBase::~CKsListBase() {
    // The owner has taken its objects off already; whatever elements remain are only freed here,
    // never what they point to.
    void* p = nullptr;
    while (RemoveHeadData(&p)) {
    }
}

CKsListNode* CKsListBase::AddTailData(void* pData) {
    CKsListNode* pNode = new (std::nothrow) CKsListNode{};
    if (!pNode) return nullptr;
    pNode->pData = pData;
    pNode->pPrev = m_pTail;
    if (m_pTail) {
        m_pTail->pNext = pNode;
    } else {
        m_pHead = pNode;
    }
    m_pTail = pNode;
    ++m_ulCount;
    return pNode;
}

BOOL CKsListBase::RemoveHeadData(void** ppData) {
    if (!ppData || !m_pHead) return FALSE;
    CKsListNode* pNode = m_pHead;
    m_pHead = pNode->pNext;
    if (m_pHead) {
        m_pHead->pPrev = nullptr;
    } else {
        // That was the last element; a stale tail would make the next append write into freed
        // memory.
        m_pTail = nullptr;
    }
    *ppData = pNode->pData;
    delete pNode;
    --m_ulCount;
    return TRUE;
}

BOOL CKsListBase::GetHeadData(void** ppData) const {
    if (!m_pHead) {
        *ppData = nullptr;
        return FALSE;
    }
    *ppData = m_pHead->pData;
    return TRUE;
}

// The position has moved on by the return, so the element just handed out may be unlinked without
// breaking the walk.
BOOL CKsListBase::GetNextData(KSLISTPOSITION* pPos, void** ppData) {
    if (!pPos || !*pPos) return FALSE;
    *ppData = (*pPos)->pData;
    *pPos = (*pPos)->pNext;
    return TRUE;
}
