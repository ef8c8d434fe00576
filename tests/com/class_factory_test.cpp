// The shipped DLL's class factory and exports, called as COM calls them.
#include <gtest/gtest.h>

#include <memory>

#include "abi/asio_abi.h"
#include "com/clsid.h"
#include "com/driver_dll.h"

using comtest::LoadedDll;

namespace {

// {0D7F3A52-6C1E-4B8A-9E2F-51C0A4D3B7E9}: an id nobody answers.
constexpr GUID kUnknownId = {0x0d7f3a52, 0x6c1e, 0x4b8a, {0x9e, 0x2f, 0x51, 0xc0, 0xa4, 0xd3, 0xb7, 0xe9}};
// A non-null pattern that is never a real object here, so a test can tell an out pointer the call
// left alone from one it set to null or to an interface.
void* const kSentinel = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5a5a5a5a));

// One load of the DLL serves the whole suite, so the module's object and lock counts carry over
// from test to test. SetUp and TearDown both ask DllCanUnloadNow for S_OK, which pins a leaked
// reference on the test that made it.
class ClassFactory : public testing::Test {
protected:
    static void SetUpTestSuite() { s_dll = new LoadedDll(comtest::ShipDll()); }
    static void TearDownTestSuite() {
        delete s_dll;
        s_dll = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on without a
        // loaded module.
        ASSERT_NE(s_dll->module(), nullptr);
        ASSERT_EQ(s_dll->canUnloadNow(), S_OK) << "a previous test left an object or a lock";
    }
    void TearDown() override { EXPECT_EQ(s_dll->canUnloadNow(), S_OK) << "the test left an object or a lock"; }

    // The caller owns the returned reference and must release it. On failure the result is null,
    // which is why the tests assert on it before use.
    IClassFactory* factory() {
        void* pv = nullptr;
        EXPECT_EQ(s_dll->getClassObject(CLSID_QavAsio, IID_IClassFactory, &pv), S_OK);
        return static_cast<IClassFactory*>(pv);
    }

    static LoadedDll* s_dll;
};
LoadedDll* ClassFactory::s_dll = nullptr;

// An outer object that counts the references its inner object forwards to it.
struct CountingOuter : IUnknown {
    // The one reference stands for the test itself, so refs - 1 is what the inner object has
    // forwarded. The object lives on the stack and Release never deletes it.
    LONG refs = 1;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
};

}  // namespace

// The last row has both ids wrong and expects E_NOINTERFACE, so a bad interface id takes
// precedence over a bad class id.
TEST_F(ClassFactory, GetClassObjectAnswersOnlyTheDriverClassAndTheFactoryIds) {
    struct Case {
        const CLSID* clsid;
        const IID* iid;
        HRESULT expected;
    } cases[] = {
        {&CLSID_QavAsio, &IID_IClassFactory, S_OK},
        {&CLSID_QavAsio, &IID_IUnknown, S_OK},
        {&CLSID_QavAsio, &CLSID_QavAsio, E_NOINTERFACE},  // IASIO is the object's, not the factory's
        {&CLSID_QavAsio, &kUnknownId, E_NOINTERFACE},
        {&kUnknownId, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {&kUnknownId, &kUnknownId, E_NOINTERFACE},
    };
    for (const Case& c : cases) {
        // Set afresh for each row, since a row that succeeds overwrites it.
        void* pv = kSentinel;
        EXPECT_EQ(s_dll->getClassObject(*c.clsid, *c.iid, &pv), c.expected);
        if (c.expected == S_OK) {
            ASSERT_NE(pv, kSentinel);
            auto* unk = static_cast<IUnknown*>(pv);
            EXPECT_EQ(unk->AddRef(), 2u) << "a new factory starts with one reference";
            EXPECT_EQ(unk->Release(), 1u);
            EXPECT_EQ(unk->Release(), 0u);
        } else {
            EXPECT_EQ(pv, kSentinel) << "a refused request leaves the out pointer alone";
        }
    }
    EXPECT_EQ(s_dll->getClassObject(CLSID_QavAsio, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(ClassFactory, EveryCallMakesANewFactoryThatHoldsNothing) {
    IClassFactory* a = factory();
    IClassFactory* b = factory();
    ASSERT_TRUE(a && b);
    // Both factories are still alive here, so different addresses prove separate objects rather
    // than reused memory.
    EXPECT_NE(a, b);
    EXPECT_EQ(s_dll->canUnloadNow(), S_OK) << "a factory alone does not keep the module";

    void* pv = kSentinel;
    EXPECT_EQ(a->QueryInterface(kUnknownId, &pv), E_NOINTERFACE);
    // Unlike DllGetClassObject, the factory's own QueryInterface does null the out pointer when it
    // refuses an id.
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(a->QueryInterface(IID_IUnknown, &pv), S_OK);
    EXPECT_EQ(pv, static_cast<void*>(a));
    // The successful query above added a second reference, so this release leaves one and the
    // later one destroys the factory.
    EXPECT_EQ(a->Release(), 1u);
    EXPECT_EQ(a->QueryInterface(IID_IClassFactory, nullptr), E_POINTER);
    EXPECT_EQ(a->Release(), 0u);
    EXPECT_EQ(b->Release(), 0u);
}

TEST_F(ClassFactory, CreateInstanceGivesIasioAndTheLastReleaseDestroysTheObject) {
    IClassFactory* f = factory();
    ASSERT_NE(f, nullptr);
    void* pv = nullptr;
    // The class id doubles as the interface id of IASIO, as is the custom for ASIO drivers, so it
    // is passed where an IID is expected.
    ASSERT_EQ(f->CreateInstance(nullptr, CLSID_QavAsio, &pv), S_OK);
    auto* asio = static_cast<IASIO*>(pv);
    EXPECT_EQ(s_dll->canUnloadNow(), S_FALSE) << "a live object keeps the module";
    char name[32] = {};
    asio->getDriverName(name);
    EXPECT_STREQ(name, "QAV_DAC ASIO 1.03");
    EXPECT_EQ(asio->AddRef(), 2u);
    EXPECT_EQ(asio->Release(), 1u);
    EXPECT_EQ(asio->Release(), 0u);
    EXPECT_EQ(s_dll->canUnloadNow(), S_OK);
    f->Release();
}

TEST_F(ClassFactory, CreateInstanceForIUnknownGivesTheInnerUnknown) {
    IClassFactory* f = factory();
    ASSERT_NE(f, nullptr);
    void* pv = nullptr;
    ASSERT_EQ(f->CreateInstance(nullptr, IID_IUnknown, &pv), S_OK);
    auto* unk = static_cast<IUnknown*>(pv);
    void* asio = nullptr;
    ASSERT_EQ(unk->QueryInterface(CLSID_QavAsio, &asio), S_OK);
    // The two releases that follow, one of them through the IASIO pointer, bring the count from 3
    // to 1, and the last gives 0. Without an outer object both interfaces therefore share a single
    // count.
    EXPECT_EQ(unk->AddRef(), 3u) << "one reference from CreateInstance, one from the query";
    unk->Release();
    static_cast<IASIO*>(asio)->Release();
    EXPECT_EQ(unk->Release(), 0u);
    f->Release();
}

// Two refusals differ in the out pointer: a failed query on a created object nulls it, while a
// refused aggregation leaves it untouched. In both cases the module must be free to unload
// afterwards.
TEST_F(ClassFactory, CreateInstanceFailuresLeaveNoObject) {
    IClassFactory* f = factory();
    ASSERT_NE(f, nullptr);
    CountingOuter outer;

    void* pv = kSentinel;
    EXPECT_EQ(f->CreateInstance(nullptr, kUnknownId, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(s_dll->canUnloadNow(), S_OK) << "the object of a failed query is destroyed";

    pv = kSentinel;
    EXPECT_EQ(f->CreateInstance(&outer, CLSID_QavAsio, &pv), E_NOINTERFACE)
        << "aggregation is refused unless IUnknown is asked for";
    EXPECT_EQ(pv, kSentinel);
    // Still the test's own reference: a refused aggregation must not keep one on the outer object.
    EXPECT_EQ(outer.refs, 1);
    EXPECT_EQ(s_dll->canUnloadNow(), S_OK);

    EXPECT_EQ(f->CreateInstance(nullptr, CLSID_QavAsio, nullptr), E_POINTER);
    f->Release();
}

TEST_F(ClassFactory, AnAggregatedObjectForwardsItsInterfaceToTheOuter) {
    IClassFactory* f = factory();
    ASSERT_NE(f, nullptr);
    CountingOuter outer;
    void* pv = nullptr;
    // With an outer object only IUnknown may be asked for. The pointer that comes back is the
    // inner object's own unknown, which keeps its own count and does not forward to the outer.
    ASSERT_EQ(f->CreateInstance(&outer, IID_IUnknown, &pv), S_OK);
    auto* inner = static_cast<IUnknown*>(pv);
    void* asio = nullptr;
    // The query goes to the inner unknown, because CountingOuter refuses every interface.
    ASSERT_EQ(inner->QueryInterface(CLSID_QavAsio, &asio), S_OK);
    // IASIO is a delegating interface: the reference the query hands out, and every AddRef and
    // Release on it, belong to the outer object.
    EXPECT_EQ(outer.refs, 2);
    static_cast<IASIO*>(asio)->AddRef();
    EXPECT_EQ(outer.refs, 3);
    static_cast<IASIO*>(asio)->Release();
    static_cast<IASIO*>(asio)->Release();
    EXPECT_EQ(outer.refs, 1);
    EXPECT_EQ(s_dll->canUnloadNow(), S_FALSE) << "the inner unknown still holds the object";
    EXPECT_EQ(inner->Release(), 0u);
    f->Release();
}

// The lock count runs 1, 2, 1, 0, then -1 and back to 0; only a count above zero makes
// DllCanUnloadNow answer S_FALSE.
TEST_F(ClassFactory, LockServerHoldsTheModuleUntilBalanced) {
    IClassFactory* f = factory();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    EXPECT_EQ(s_dll->canUnloadNow(), S_FALSE);
    EXPECT_EQ(f->LockServer(TRUE), S_OK);
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    EXPECT_EQ(s_dll->canUnloadNow(), S_FALSE);
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    EXPECT_EQ(s_dll->canUnloadNow(), S_OK);
    // An unbalanced unlock takes the count below zero, which holds nothing.
    EXPECT_EQ(f->LockServer(FALSE), S_OK);
    EXPECT_EQ(s_dll->canUnloadNow(), S_OK);
    // The DLL outlives this test, so a count left at -1 would swallow the next lock. SetUp would
    // not notice, since a negative count also answers S_OK.
    EXPECT_EQ(f->LockServer(TRUE), S_OK);  // back to zero
    EXPECT_EQ(f->Release(), 0u);
}
