/*
 * Checks CKsList as a first-in, first-out list of pointers: walking it by position leaves the
 * elements in place, while RemoveHead takes them off. The elements are ints on the test's stack,
 * so their lifetime stays with the caller.
 */
#include <gtest/gtest.h>

#include "ks/list.h"

namespace {

TEST(KsList, KeepsAppendOrderAndHandsOutEachObjectOnce) {
    int a = 1, b = 2, c = 3;
    CKsList<int> list;
    EXPECT_EQ(list.Initialize(1), S_OK);
    EXPECT_TRUE(list.IsEmpty());
    ASSERT_NE(list.AddTail(&a), nullptr);
    ASSERT_NE(list.AddTail(&b), nullptr);
    ASSERT_NE(list.AddTail(&c), nullptr);
    EXPECT_EQ(list.GetCount(), 3u);

    int* seen[3] = {};
    int n = 0;
    KSLISTPOSITION pos = list.GetHeadPosition();
    int* p = nullptr;
    while (CKsList<int>::GetNext(&pos, &p)) seen[n++] = p;
    EXPECT_EQ(n, 3);
    EXPECT_EQ(seen[0], &a);
    EXPECT_EQ(seen[2], &c);
    // Past the last element the position is NULL and nothing more is handed out.
    EXPECT_EQ(pos, nullptr);
    // Pointing p at b, which is not the last element, shows that GetNext at the end leaves the out
    // pointer alone.
    p = &b;
    EXPECT_FALSE(CKsList<int>::GetNext(&pos, &p));
    EXPECT_EQ(p, &b);

    int* pHead = nullptr;
    EXPECT_TRUE(list.GetHead(&pHead));
    EXPECT_EQ(pHead, &a);
    EXPECT_EQ(list.GetCount(), 3u);
}

TEST(KsList, RemovingTheLastElementEmptiesIt) {
    int a = 1, b = 2;
    CKsList<int> list;
    list.AddTail(&a);
    list.AddTail(&b);
    int* p = nullptr;
    // A null out pointer is refused before anything is unlinked, so the count stays 2.
    EXPECT_FALSE(list.RemoveHead(nullptr));
    EXPECT_EQ(list.GetCount(), 2u);
    EXPECT_TRUE(list.RemoveHead(&p));
    EXPECT_EQ(p, &a);
    EXPECT_TRUE(list.RemoveHead(&p));
    EXPECT_EQ(p, &b);
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.GetHeadPosition(), nullptr);
    EXPECT_FALSE(list.RemoveHead(&p));
    EXPECT_FALSE(list.GetHead(&p));
    // p still held &b, so a head call that fails on an empty list clears it, unlike GetNext.
    EXPECT_EQ(p, nullptr);
    // Usable again after it was emptied.
    list.AddTail(&b);
    EXPECT_TRUE(list.GetHead(&p));
    EXPECT_EQ(p, &b);
    EXPECT_TRUE(list.RemoveHead(&p));
}

}  // namespace
