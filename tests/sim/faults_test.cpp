// Faults on demand, surprise removal, and the handles the device gives out.
#include "sim_fixture.h"

#include <thread>

namespace simtest {
namespace {

using qavsim::Clock;
using qavsim::Fault;
using qavsim::Req;

class Faults : public SimTest {
protected:
    // A pin that runs on `clock`, with `f` set for its writes.
    void openRunningPin(OpenPin& p, Clock clock, const Fault& f) {
        openPin(p);
        dac().setClock(clock);
        ASSERT_EQ(setState(p.pin, KSSTATE_RUN), 0u);
        dac().setFault(Req::WriteStream, f);
    }
};

TEST_F(Faults, NthRequestOfAKindFailsWithTheChosenError) {
    HANDLE filter = openFilter();
    Fault f;
    f.error = ERROR_GEN_FAILURE;
    f.nth = 2;
    dac().setFault(Req::PinProperty, f);
    ULONG v;
    EXPECT_EQ(pinProperty(filter, 0, KSPROPERTY_PIN_DATAFLOW, &v, 4), 0u);
    EXPECT_EQ(pinProperty(filter, 0, KSPROPERTY_PIN_DATAFLOW, &v, 4), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_EQ(pinProperty(filter, 0, KSPROPERTY_PIN_DATAFLOW, &v, 4), 0u);
    f.nth = 0;
    dac().setFault(Req::OpenFilter, f);
    EXPECT_EQ(openFilter(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    dac().clearFaults();
    devio::CloseHandle(filter);
}

TEST_F(Faults, ReplacedReplyBytesAnswerBothTheSizeQueryAndTheRead) {
    HANDLE filter = openFilter();
    // A size query answered with fewer than the 8 bytes of a KSMULTIPLE_ITEM header, for pin 0 only.
    dac().setPinPropertyFault(0, KSPROPERTY_PIN_DATARANGES, {}, {0x04, 0x00, 0x00, 0x00});
    DWORD size = 0;
    EXPECT_EQ(pinProperty(filter, 0, KSPROPERTY_PIN_DATARANGES, nullptr, 0, &size), 0u);
    EXPECT_EQ(size, 4u);
    BYTE reply[4] = {};
    EXPECT_EQ(pinProperty(filter, 0, KSPROPERTY_PIN_DATARANGES, reply, 4, &size), 0u);
    EXPECT_EQ(reply[0], 4);
    EXPECT_EQ(pinProperty(filter, 1, KSPROPERTY_PIN_DATARANGES, nullptr, 0, &size), 0u);
    EXPECT_EQ(size, sizeof(KSMULTIPLE_ITEM) + sizeof(KSDATARANGE_AUDIO));
    devio::CloseHandle(filter);
}

TEST_F(Faults, LatePropertyIsDeliveredIntoTheBufferWhenItCompletes) {
    HANDLE filter = openFilter();
    Fault f;
    f.completeLateMs = 40;
    dac().setPropertyFault(KSPROPERTY_PIN_CTYPES, f);
    KSP_PIN req{};
    req.Property.Set = ks::kPropsetPin;
    req.Property.Id = KSPROPERTY_PIN_CTYPES;
    req.Property.Flags = KSPROPERTY_TYPE_GET;
    ULONG count = 77;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD bytes = 0;
    EXPECT_FALSE(devio::DeviceIoControl(filter, IOCTL_KS_PROPERTY, &req, sizeof(req), &count, 4, &bytes, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(count, 77u);
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(ov.InternalHigh, 4u);
    CloseHandle(ov.hEvent);
    devio::CloseHandle(filter);
}

TEST_F(Faults, RequestsThatPendForeverEndOnlyByCancelOrClose) {
    OpenPin p;
    openPin(p);
    Fault f;
    f.pendForever = true;
    dac().setFault(Req::GetPosition, f);
    dac().setFault(Req::DacControl, f);
    KSPROPERTY req{ks::kPropsetAudio, KSPROPERTY_AUDIO_POSITION, KSPROPERTY_TYPE_GET};
    KSAUDIO_POSITION pos{};
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_FALSE(devio::DeviceIoControl(p.pin, IOCTL_KS_PROPERTY, &req, sizeof(req), &pos, sizeof(pos), nullptr, &ov));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(dac().cancel(p.pin, &ov));
    DWORD bytes;
    EXPECT_FALSE(GetOverlappedResult(p.pin, &ov, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    CloseHandle(ov.hEvent);

    // A synchronous request blocks its caller until the handle goes away.
    DWORD result = 0;
    std::thread caller([&] { result = dacControl(p.pin, ks::kDacControlPcm); });
    // Until the device has the request: a sleep of a fixed length can be too short on a loaded
    // machine, and the close would then come before the request.
    for (int i = 0; i < 5000 && dac().requests().back().kind != Req::DacControl; ++i) Sleep(1);
    EXPECT_EQ(dac().requests().back().kind, Req::DacControl);
    EXPECT_FALSE(dac().cancel(p.pin, nullptr));  // CancelIoEx does not reach synchronous requests
    devio::CloseHandle(p.pin);
    p.pin = INVALID_HANDLE_VALUE;
    caller.join();
    EXPECT_EQ(result, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

// A device that holds on to a cancelled write: neither the cancel nor the stop, the close or a
// removal gives it back; it completes, into the caller's OVERLAPPED and event, only when the test
// lets it. The request holds its event as an IRP holds the event object: the caller may close
// the handle it gave meanwhile, and the completion still sets that event, never whatever took
// the handle's value since. Writes beside it cancel as ever.
TEST_F(Faults, KeptWriteOutlivesCancelStopAndCloseUntilLetGo) {
    Packet kept(8, 0x11), other(8, 0x22);
    OpenPin p;
    Fault f;
    f.nth = 1;
    f.keepsCancelledWrite = true;
    openRunningPin(p, Clock::Manual, f);
    ASSERT_EQ(submit(p.pin, kept), static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_EQ(submit(p.pin, other), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(dac().completeNextWrite()) << "it never completes on its own";
    EXPECT_TRUE(dac().cancel(p.pin, &kept.ov)) << "CancelIoEx finds it";
    EXPECT_TRUE(dac().cancel(p.pin, nullptr));
    DWORD bytes;
    EXPECT_FALSE(GetOverlappedResult(p.pin, &other.ov, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(setState(p.pin, KSSTATE_STOP), 0u);
    p.close();
    dac().removeDevice();
    EXPECT_EQ(kept.ov.Internal, static_cast<ULONG_PTR>(ks::kStatusPending));
    EXPECT_EQ(WaitForSingleObject(kept.event, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    HANDLE watch = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), kept.event, GetCurrentProcess(), &watch, 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    CloseHandle(kept.event);
    kept.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    kept.ov.InternalHigh = 77;
    EXPECT_EQ(dac().completeKeptWrites(), 1u);
    EXPECT_EQ(kept.ov.Internal, static_cast<ULONG_PTR>(static_cast<ULONG>(ks::ntStatusFromError(ERROR_OPERATION_ABORTED))));
    EXPECT_EQ(kept.ov.InternalHigh, 0u);
    EXPECT_EQ(WaitForSingleObject(watch, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(kept.event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    CloseHandle(watch);
    EXPECT_EQ(dac().completeKeptWrites(), 0u);
    std::vector<qavsim::CapturedWrite> w = dac().writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].result, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_NE(w[0].completeQpc, 0);
}

TEST_F(Faults, SurpriseRemovalFailsEveryLaterRequest) {
    OpenPin p;
    openPin(p);
    dac().setClock(Clock::Manual);
    ASSERT_EQ(setState(p.pin, KSSTATE_RUN), 0u);
    Packet a(8), b(8);
    ASSERT_EQ(submit(p.pin, a), static_cast<DWORD>(ERROR_IO_PENDING));
    dac().removeDevice();
    DWORD bytes;
    EXPECT_FALSE(GetOverlappedResult(p.pin, &a.ov, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(submit(p.pin, b), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
    EXPECT_EQ(setState(p.pin, KSSTATE_STOP), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
    ULONG v;
    EXPECT_EQ(pinProperty(p.filter, 0, KSPROPERTY_PIN_CTYPES, &v, 4), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
    // Closing still works, and nothing stays open.
    EXPECT_TRUE(devio::CloseHandle(p.pin));
    EXPECT_TRUE(devio::CloseHandle(p.filter));
    p.pin = p.filter = INVALID_HANDLE_VALUE;
}

TEST_F(Faults, ReplacingTheDeviceListRemovesTheOldDevices) {
    HANDLE filter = openFilter();
    HDEVINFO set =
        devio::SetupDiGetClassDevsW(&ks::kCategoryAudio, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA iface{sizeof(iface)};
    ASSERT_TRUE(devio::SetupDiEnumDeviceInterfaces(set, nullptr, &ks::kCategoryAudio, 0, &iface));
    dac().setDevices({});
    ULONG v;
    EXPECT_EQ(pinProperty(filter, 0, KSPROPERTY_PIN_CTYPES, &v, 4), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
    EXPECT_FALSE(devio::SetupDiEnumDeviceInterfaces(set, nullptr, &ks::kCategoryAudio, 0, &iface));
    SP_DEVICE_INTERFACE_DATA alias{sizeof(alias)};
    EXPECT_FALSE(devio::SetupDiGetDeviceInterfaceAlias(set, &iface, &ks::kCategoryRender, &alias));
    EXPECT_TRUE(devio::SetupDiDestroyDeviceInfoList(set));
    EXPECT_TRUE(devio::CloseHandle(filter));
}

TEST_F(Faults, DeviceCanDisappearAtTheNthWrite) {
    OpenPin p;
    Fault f;
    f.nth = 3;
    f.removeDevice = true;
    openRunningPin(p, Clock::Immediate, f);
    Packet a(8), b(8), c(8);
    EXPECT_EQ(submit(p.pin, a), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(submit(p.pin, b), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(submit(p.pin, c), static_cast<DWORD>(ERROR_DEVICE_REMOVED));
    DWORD bytes;
    GetOverlappedResult(p.pin, &b.ov, &bytes, TRUE);
    EXPECT_EQ(openFilter(), INVALID_HANDLE_VALUE);
}

TEST_F(Faults, HandlesAreRealEventsOfTheDeviceAndCloseRoutesByOwner) {
    HANDLE filter = openFilter();
    // A request without hEvent signals the handle itself, as a file object is signalled.
    ULONG v = 0;
    KSP_PIN req{};
    req.Property = {ks::kPropsetPin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
    OVERLAPPED ov{};
    EXPECT_TRUE(devio::DeviceIoControl(filter, IOCTL_KS_PROPERTY, &req, sizeof(req), &v, 4, nullptr, &ov));
    EXPECT_EQ(WaitForSingleObject(filter, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    // Anything else goes to the platform.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_TRUE(devio::CloseHandle(event));
    EXPECT_EQ(dac().openHandleCount(), 1u);

    // After a reset the handle is forgotten but still ours: requests fail, CloseHandle closes
    // only our own event.
    dac().reset();
    EXPECT_EQ(pinProperty(filter, 0, KSPROPERTY_PIN_CTYPES, &v, 4), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(devio::CloseHandle(filter));
    EXPECT_EQ(dac().openHandleCount(), 0u);
}

// A request on a handle after its close reaches no newer handle that took its value, and is
// counted; so is one on a value the device never gave out, a cancel on a closed handle, and a
// second close. A reset clears the count.
TEST_F(Faults, RequestsOnClosedOrUnknownHandlesAreCounted) {
    dac().setRetireClosedHandles(true);
    OpenPin p;
    openPin(p);
    HANDLE stale = p.pin;
    EXPECT_EQ(setState(stale, KSSTATE_RUN), 0u);
    EXPECT_EQ(dac().strayRequests(), 0u) << "a request on an open pin";
    p.close();
    // Handles made after the close, by the device and by the system, never take its value.
    OpenPin q;
    openPin(q);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(q.pin, stale);
    EXPECT_NE(event, stale);
    CloseHandle(event);

    KSPROPERTY state{ks::kPropsetConnection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_GET};
    KSSTATE value{};
    DWORD bytes = 0;
    EXPECT_FALSE(devio::DeviceIoControl(stale, IOCTL_KS_PROPERTY, &state, sizeof state, &value, sizeof value, &bytes,
                                        nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(dac().strayRequests(), 1u);
    OVERLAPPED ov{};
    EXPECT_FALSE(devio::CancelIoEx(stale, &ov));
    EXPECT_FALSE(devio::CloseHandle(stale));
    EXPECT_EQ(dac().strayRequests(), 3u);
    EXPECT_FALSE(devio::DeviceIoControl(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7ff0)), IOCTL_KS_PROPERTY,
                                        &state, sizeof state, &value, sizeof value, &bytes, nullptr));
    EXPECT_EQ(dac().strayRequests(), 4u) << "a value the device never gave out";
    EXPECT_EQ(setState(q.pin, KSSTATE_RUN), 0u);
    EXPECT_EQ(dac().strayRequests(), 4u) << "a request on the newer pin";
    q.close();
    dac().reset();
    EXPECT_EQ(dac().strayRequests(), 0u);
}

}  // namespace
}  // namespace simtest
