// The audio position request (KSPROPERTY_AUDIO_POSITION) made again and again on one pin: its
// event and OVERLAPPED are created once and reused, and its request block lives on the stack,
// so that a request costs no kernel object and no allocation. Each request waits at most
// kDeviceRequestTimeoutMs; one the device has not answered by then is cancelled and waited
// for, and fails (the caller's record is the device's no longer when GetPosition returns).
//
// How to use it: keep one instance per thread that asks, for as long as it asks, and pass it
// to CKsAudPin::GetPosition:
//
//   qav::ks::AudioPositionRequest m_positionRequest;    // a member of what the thread owns
//   ...
//   KSAUDIO_POSITION position{};
//   HRESULT hr = pin->GetPosition(&position, m_positionRequest);
//
// Threads: an instance is used by one thread at a time, one request after the other (each is
// complete when GetPosition returns). The streaming thread has its own; a host thread that
// asks outside the buffer switch uses another instance, never the streaming thread's. The
// pin's handle must stay open while a request runs. Destroying an instance closes its event.
#pragma once

#include "ks/overlapped_request.h"

class CKsIrpTarget;

namespace qav::ks {

class AudioPositionRequest {
public:
    AudioPositionRequest() = default;
    AudioPositionRequest(const AudioPositionRequest&) = delete;
    AudioPositionRequest& operator=(const AudioPositionRequest&) = delete;

    // False when its event could not be created: every request then fails with E_OUTOFMEMORY.
    bool IsReady() const { return m_request.HasEvent(); }

    // The position of `pin` into *pPosition, through the pin's GetPropertySimple as every
    // property request. CKsAudPin::GetPosition is the way in.
    HRESULT Read(CKsIrpTarget& pin, PKSAUDIO_POSITION pPosition);

private:
    OverlappedRequest m_request;
};

}  // namespace qav::ks
