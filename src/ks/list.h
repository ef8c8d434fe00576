// CKsList: the one container of the kernel-streaming classes, a doubly linked list of object
// pointers with a count. The list never owns what its elements point to: an owner takes every
// object off with RemoveHead and destroys it itself.
//
// Elements are allocated one by one (AddTail) and freed when unlinked (RemoveHead); an append
// that cannot allocate returns NULL and leaves the list as it was. No operation throws or traces.
// No lock: every list is filled and emptied on the host's thread.
#pragma once

#include <windows.h>

#include <new>

struct CKsListNode {
    CKsListNode* pNext;
    CKsListNode* pPrev;
    void* pData;
};

// A position is the address of an element; it stays valid while that element is in the list.
typedef CKsListNode* KSLISTPOSITION;

class CKsListBase {
public:
    CKsListBase() = default;
    ~CKsListBase();
    CKsListBase(const CKsListBase&) = delete;
    CKsListBase& operator=(const CKsListBase&) = delete;

    // Every list is initialised once before use; kept for the callers' sake, it has nothing to do.
    HRESULT Initialize(ULONG) { return S_OK; }
    BOOL IsEmpty() const { return m_ulCount == 0; }
    ULONG GetCount() const { return m_ulCount; }
    KSLISTPOSITION GetHeadPosition() const { return m_pHead; }

protected:
    CKsListNode* AddTailData(void* pData);
    BOOL RemoveHeadData(void** ppData);
    BOOL GetHeadData(void** ppData) const;
    static BOOL GetNextData(KSLISTPOSITION* pPos, void** ppData);

private:
    CKsListNode* m_pHead = nullptr;
    CKsListNode* m_pTail = nullptr;
    ULONG m_ulCount = 0;
};

// Typed view over the untyped list: the elements are T pointers.
template <class T>
class CKsList : public CKsListBase {
public:
    CKsListNode* AddTail(T* pData) { return AddTailData(pData); }

    // FALSE when ppData is NULL or the list is empty; otherwise hands out the first object and
    // frees its element.
    BOOL RemoveHead(T** ppData) {
        if (!ppData) return FALSE;
        void* p = nullptr;
        BOOL ok = RemoveHeadData(&p);
        if (ok) *ppData = static_cast<T*>(p);
        return ok;
    }

    // The first object without unlinking it; an empty list hands out NULL and returns FALSE.
    BOOL GetHead(T** ppData) const {
        if (!ppData) return FALSE;
        void* p = nullptr;
        BOOL ok = GetHeadData(&p);
        *ppData = static_cast<T*>(p);
        return ok;
    }

    // FALSE when *pPos is NULL; otherwise hands out that element's object and moves *pPos on
    // (to NULL after the last element).
    static BOOL GetNext(KSLISTPOSITION* pPos, T** ppData) {
        void* p = nullptr;
        BOOL ok = GetNextData(pPos, &p);
        if (ok && ppData) *ppData = static_cast<T*>(p);
        return ok;
    }
};
