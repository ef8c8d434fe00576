/*
 * Forwards each audio position query to the pin's property request, lending it the same event and
 * OVERLAPPED.
 */
#include "ks/position_request.h"

#include "ks/irp_target.h"
#include "ks/ks_guids.h"

namespace qav::ks {

HRESULT AudioPositionRequest::Read(CKsIrpTarget& pin, PKSAUDIO_POSITION pPosition) {
    return pin.GetPropertySimple(m_request, kPropSetAudio, KSPROPERTY_AUDIO_POSITION, pPosition,
                                 sizeof(*pPosition));
}

}  // namespace qav::ks
