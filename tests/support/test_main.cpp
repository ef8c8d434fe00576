// Common main of every test program: after each test, every heap of the process is validated,
// so that an overrun or a write after free (made visible by WINEDEBUG=warn+heap) fails the
// test that caused it rather than a later one.
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

namespace {

class HeapCheck : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override {
        DWORD count = GetProcessHeaps(0, nullptr);
        std::vector<HANDLE> heaps(count + 16);
        count = GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
        for (DWORD i = 0; i < count && i < heaps.size(); ++i) {
            EXPECT_TRUE(HeapValidate(heaps[i], 0, nullptr)) << "heap " << heaps[i] << " is corrupt";
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new HeapCheck);
    return RUN_ALL_TESTS();
}
