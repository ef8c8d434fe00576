// The owning handle template: each handle closed exactly once, by its owner, and neither "no
// handle" value (NULL, INVALID_HANDLE_VALUE) ever handed to the closer.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "com/owned_handle.h"

namespace {

std::vector<HANDLE> g_closed;
BOOL WINAPI RecordClose(HANDLE h) {
    g_closed.push_back(h);
    return TRUE;
}

using Recorded = qav::OwnedHandle<HANDLE, qav::kInvalidHandleValue, RecordClose>;
HANDLE Fake(uintptr_t v) { return reinterpret_cast<HANDLE>(v); }

TEST(OwnedHandle, ClosesOnceWhateverPathTheHandleTakes) {
    g_closed.clear();
    {
        Recorded a(Fake(0x10));
        Recorded b(std::move(a));  // moved: only b closes it
        EXPECT_FALSE(a.IsValid());
        EXPECT_EQ(a.get(), INVALID_HANDLE_VALUE);
        Recorded c(Fake(0x20));
        c = std::move(b);  // 0x20 closed now, 0x10 handed on
        EXPECT_EQ(g_closed, std::vector<HANDLE>{Fake(0x20)});
        Recorded d(Fake(0x30));
        EXPECT_EQ(d.release(), Fake(0x30));  // given up: never closed
        *d.put() = Fake(0x40);                // filled through a pointer, as an API does
        d.reset(Fake(0x50));                  // 0x40 closed
    }
    EXPECT_EQ(g_closed, (std::vector<HANDLE>{Fake(0x20), Fake(0x40), Fake(0x50), Fake(0x10)}));
}

TEST(OwnedHandle, NeitherNoHandleValueReachesTheCloser) {
    g_closed.clear();
    {
        Recorded invalid(INVALID_HANDLE_VALUE);
        Recorded null(nullptr);
        Recorded empty;
        EXPECT_FALSE(invalid.IsValid());
        EXPECT_FALSE(null.IsValid());
        EXPECT_FALSE(empty);
        null.reset();
    }
    EXPECT_TRUE(g_closed.empty());
}

TEST(OwnedHandle, AnEventIsReallyClosed) {
    HANDLE raw = nullptr;
    {
        qav::EventHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        ASSERT_TRUE(event.IsValid());
        raw = event.get();
        EXPECT_EQ(WaitForSingleObject(raw, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
    EXPECT_EQ(WaitForSingleObject(raw, 0), WAIT_FAILED);
}

}  // namespace
