// DeviceIoControl on the simulated DAC's filter and pin handles: the KS property sets a USB
// audio filter and its render pin answer, stream writes and the vendor control request, with the
// checks a KS driver makes and the OVERLAPPED protocol of the I/O manager.
#include "device_state.h"

#include <algorithm>

namespace qavsim::detail {

namespace {

bool sameGuid(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof(GUID)) == 0; }

// hEvent without the low tag bit that only keeps the completion off a completion port.
HANDLE untagged(HANDLE event) {
    return reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(event) & ~static_cast<ULONG_PTR>(1));
}

template <typename T>
void append(std::vector<BYTE>& v, const T& value) {
    const auto* p = reinterpret_cast<const BYTE*>(&value);
    v.insert(v.end(), p, p + sizeof(T));
}

template <typename T>
std::vector<BYTE> bytesOf(const T& value) {
    std::vector<BYTE> v;
    append(v, value);
    return v;
}

// A KSMULTIPLE_ITEM reply: header, then the items back to back.
std::vector<BYTE> multipleItem(ULONG count, const std::vector<BYTE>& items) {
    KSMULTIPLE_ITEM header;
    header.Size = static_cast<ULONG>(sizeof(header) + items.size());
    header.Count = count;
    std::vector<BYTE> v = bytesOf(header);
    v.insert(v.end(), items.begin(), items.end());
    return v;
}

std::vector<BYTE> identifiers(const std::vector<GUID>& sets) {
    std::vector<BYTE> items;
    for (const GUID& set : sets) {
        KSIDENTIFIER id{};
        id.Set = set;
        append(items, id);
    }
    return multipleItem(static_cast<ULONG>(sets.size()), items);
}

std::vector<BYTE> guids(const std::vector<GUID>& list) {
    std::vector<BYTE> items;
    for (const GUID& g : list) append(items, g);
    return multipleItem(static_cast<ULONG>(list.size()), items);
}

Req kindOf(DWORD code, const KSPROPERTY* prop) {
    if (code == IOCTL_KS_WRITE_STREAM) return Req::WriteStream;
    if (code == ks::kIoctlDacControl) return Req::DacControl;
    if (code != IOCTL_KS_PROPERTY || !prop) return Req::Other;
    if (sameGuid(prop->Set, ks::kPropsetPin)) return Req::PinProperty;
    if (sameGuid(prop->Set, ks::kPropsetTopology)) return Req::TopologyProperty;
    if (sameGuid(prop->Set, ks::kPropsetConnection) && prop->Id == KSPROPERTY_CONNECTION_STATE &&
        (prop->Flags & KSPROPERTY_TYPE_SET)) {
        return Req::SetState;
    }
    if (sameGuid(prop->Set, ks::kPropsetAudio) && prop->Id == KSPROPERTY_AUDIO_POSITION &&
        (prop->Flags & KSPROPERTY_TYPE_GET)) {
        return Req::GetPosition;
    }
    return Req::Other;
}

}  // namespace

// The answer to a get: the value, or for an empty output buffer the size it needs, told as this
// device tells it. Replies only ever go into the caller's buffer up to its size.
DWORD State::answerValue(const std::vector<BYTE>& value, DWORD outSize, DWORD* bytes, std::vector<BYTE>* reply) const {
    *bytes = static_cast<DWORD>(value.size());
    if (outSize == 0 && !value.empty()) {
        switch (m_sizeAnswer) {
        case SizeQueryAnswer::Success: return ERROR_SUCCESS;
        case SizeQueryAnswer::MoreData: return ERROR_MORE_DATA;
        case SizeQueryAnswer::InsufficientBuffer: return ERROR_INSUFFICIENT_BUFFER;
        }
    }
    if (outSize < value.size()) return ERROR_INSUFFICIENT_BUFFER;
    *reply = value;
    return ERROR_SUCCESS;
}

std::vector<BYTE> State::pinReply(size_t device, ULONG pinId, ULONG propertyId, bool* known) const {
    const PinDesc& pin = m_devices[device].pins[pinId];
    *known = true;
    switch (propertyId) {
    case KSPROPERTY_PIN_CINSTANCES:
    case KSPROPERTY_PIN_GLOBALCINSTANCES: {
        KSPIN_CINSTANCES inst;
        inst.PossibleCount = pin.possibleInstances;
        inst.CurrentCount = 0;
        for (auto& [value, sh] : m_handles) {
            if (sh->pin && onDevice(*sh, device) && sh->pin->pinId == pinId) ++inst.CurrentCount;
        }
        return bytesOf(inst);
    }
    case KSPROPERTY_PIN_DATAFLOW: return bytesOf(pin.dataFlow);
    case KSPROPERTY_PIN_COMMUNICATION: return bytesOf(pin.communication);
    case KSPROPERTY_PIN_INTERFACES: return identifiers(pin.interfaceSets);
    case KSPROPERTY_PIN_MEDIUMS: return identifiers(pin.mediumSets);
    case KSPROPERTY_PIN_NECESSARYINSTANCES: return bytesOf(ULONG{0});
    case KSPROPERTY_PIN_CATEGORY: return bytesOf(pin.category);
    case KSPROPERTY_PIN_NAME: {
        std::vector<BYTE> v;
        for (wchar_t c : pin.name) append(v, c);
        append(v, L'\0');
        return v;
    }
    case KSPROPERTY_PIN_DATARANGES: {
        if (!pin.rawDataRanges.empty()) return pin.rawDataRanges;
        std::vector<BYTE> items;
        for (const DataRangeDesc& r : pin.dataRanges) {
            KSDATARANGE_AUDIO range{};
            range.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
            range.DataRange.MajorFormat = r.majorFormat;
            range.DataRange.SubFormat = r.subFormat;
            range.DataRange.Specifier = r.specifier;
            range.MaximumChannels = r.maximumChannels;
            range.MinimumBitsPerSample = r.minimumBitsPerSample;
            range.MaximumBitsPerSample = r.maximumBitsPerSample;
            range.MinimumSampleFrequency = r.minimumSampleFrequency;
            range.MaximumSampleFrequency = r.maximumSampleFrequency;
            append(items, range);
        }
        return multipleItem(static_cast<ULONG>(pin.dataRanges.size()), items);
    }
    default: *known = false; return {};
    }
}

DWORD State::pinProperty(const SimHandle& sh, const KSPROPERTY& prop, const void* in, DWORD inSize, DWORD outSize,
                         const FaultSlot* fault, DWORD* bytes, std::vector<BYTE>* reply) {
    if (!(prop.Flags & KSPROPERTY_TYPE_GET) || (prop.Flags & KSPROPERTY_TYPE_SET)) return ERROR_INVALID_FUNCTION;
    const DeviceDesc& dev = m_devices[sh.device];
    std::vector<BYTE> value;
    if (prop.Id == KSPROPERTY_PIN_CTYPES) {
        value = bytesOf(static_cast<ULONG>(dev.pins.size()));
    } else {
        // Every other pin property names its pin in a KSP_PIN.
        if (inSize < sizeof(KSP_PIN)) return ERROR_INVALID_PARAMETER;
        if (!readable(in, sizeof(KSP_PIN))) return ERROR_NOACCESS;
        const ULONG pinId = static_cast<const KSP_PIN*>(in)->PinId;
        if (pinId >= dev.pins.size()) return ERROR_NOT_FOUND;
        bool known = false;
        value = pinReply(sh.device, pinId, prop.Id, &known);
        if (!known) return ERROR_NOT_FOUND;
    }
    if (fault && !fault->reply.empty()) value = fault->reply;
    return answerValue(value, outSize, bytes, reply);
}

DWORD State::topologyProperty(const SimHandle& sh, const KSPROPERTY& prop, DWORD outSize, DWORD* bytes,
                              std::vector<BYTE>* reply) {
    if (!(prop.Flags & KSPROPERTY_TYPE_GET) || (prop.Flags & KSPROPERTY_TYPE_SET)) return ERROR_INVALID_FUNCTION;
    const DeviceDesc& dev = m_devices[sh.device];
    std::vector<BYTE> value;
    switch (prop.Id) {
    case KSPROPERTY_TOPOLOGY_CATEGORIES: value = guids({ks::kCategoryAudio, ks::kCategoryRender}); break;
    case KSPROPERTY_TOPOLOGY_NODES: {
        // A DAC node, then volume controls, as a USB audio render function has.
        std::vector<GUID> types;
        for (ULONG i = 0; i < dev.topologyNodes; ++i) types.push_back(i == 0 ? ks::kNodeDac : ks::kNodeVolume);
        value = guids(types);
        break;
    }
    case KSPROPERTY_TOPOLOGY_CONNECTIONS: {
        // The sink pin through every node in a chain to the bridge pin.
        std::vector<BYTE> items;
        ULONG from = KSFILTER_NODE, fromPin = 0;
        for (ULONG i = 0; i < dev.topologyNodes; ++i) {
            append(items, KSTOPOLOGY_CONNECTION{from, fromPin, i, KSNODEPIN_STANDARD_IN});
            from = i;
            fromPin = KSNODEPIN_STANDARD_OUT;
        }
        append(items, KSTOPOLOGY_CONNECTION{from, fromPin, KSFILTER_NODE, 1});
        value = multipleItem(dev.topologyNodes + 1, items);
        break;
    }
    default: return ERROR_NOT_FOUND;
    }
    return answerValue(value, outSize, bytes, reply);
}

DWORD State::setPinState(SimHandle& sh, KSSTATE state) {
    PinState& p = *sh.pin;
    if (static_cast<ULONG>(state) > KSSTATE_RUN) return ERROR_INVALID_PARAMETER;
    const KSSTATE old = p.state;
    p.state = state;
    if (state == KSSTATE_STOP) {
        // Stopping flushes the pin's queue and resets its position, as a KS audio pin does.
        cancelAll(sh, ERROR_OPERATION_ABORTED);
        p.framesAccepted = p.framesCompleted = 0;
        restartClock(p);
        p.primed = false;
    } else if (state == KSSTATE_RUN && old != KSSTATE_RUN) {
        // The clock starts now if data is waiting, else with the first packet.
        restartClock(p);
        p.primed = !p.writes.empty();
    }
    SetEvent(m_wake);
    return ERROR_SUCCESS;
}

DWORD State::pinRequest(SimHandle& sh, DWORD code, const KSPROPERTY* prop, LPVOID in, DWORD inSize, LPVOID out,
                        DWORD outSize, LoggedRequest& e, DWORD* bytes, std::vector<BYTE>* reply,
                        std::unique_ptr<PendingIo>* write) {
    PinState& p = *sh.pin;
    e.pinId = p.pinId;
    if (code == IOCTL_KS_PROPERTY) {
        const bool set = prop->Flags & KSPROPERTY_TYPE_SET;
        if (sameGuid(prop->Set, ks::kPropsetConnection)) {
            if (prop->Id != KSPROPERTY_CONNECTION_STATE) return ERROR_NOT_FOUND;
            if (set) {
                if (outSize < sizeof(KSSTATE)) return ERROR_INSUFFICIENT_BUFFER;
                if (!readable(out, sizeof(KSSTATE))) return ERROR_NOACCESS;
                KSSTATE state;
                memcpy(&state, out, sizeof(state));
                e.value = static_cast<DWORD>(state);
                return setPinState(sh, state);
            }
            if (!(prop->Flags & KSPROPERTY_TYPE_GET)) return ERROR_INVALID_FUNCTION;
            return answerValue(bytesOf(p.state), outSize, bytes, reply);
        }
        if (sameGuid(prop->Set, ks::kPropsetAudio)) {
            if (prop->Id != KSPROPERTY_AUDIO_POSITION) return ERROR_NOT_FOUND;
            if (set || !(prop->Flags & KSPROPERTY_TYPE_GET)) return ERROR_INVALID_FUNCTION;
            // Defined in frames of the pin: WriteOffset those accepted, PlayOffset those played.
            KSAUDIO_POSITION pos;
            pos.WriteOffset = p.framesAccepted;
            pos.PlayOffset = playedFrames(p, qpcNow());
            return answerValue(bytesOf(pos), outSize, bytes, reply);
        }
        return ERROR_SET_NOT_FOUND;
    }
    if (code == ks::kIoctlDacControl) {
        if (inSize != ks::kDacControlSize) return ERROR_INVALID_PARAMETER;
        if (!readable(in, ks::kDacControlSize)) return ERROR_NOACCESS;
        const auto* record = static_cast<const BYTE*>(in);
        DWORD word;
        memcpy(&word, record, sizeof(word));
        e.value = word;
        m_dacRecords.emplace_back(record, record + ks::kDacControlSize);
        switch (word) {
        case ks::kDacControlPcm:
        case ks::kDacControlDsd:
            if (p.dsd != (word == ks::kDacControlDsd)) {
                p.dsd = word == ks::kDacControlDsd;
                restartClock(p);
            }
            return ERROR_SUCCESS;
        case ks::kDacControlEnd: return ERROR_SUCCESS;
        default: return ERROR_INVALID_PARAMETER;
        }
    }
    if (code == IOCTL_KS_WRITE_STREAM) {
        // FILE_WRITE_ACCESS is part of the control code: the I/O manager checks it.
        if (!(p.access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA))) return ERROR_ACCESS_DENIED;
        // This device takes exactly one header per write.
        if (outSize != sizeof(KSSTREAM_HEADER)) return ERROR_INVALID_USER_BUFFER;
        if (!readable(out, sizeof(KSSTREAM_HEADER))) return ERROR_NOACCESS;
        KSSTREAM_HEADER h;
        memcpy(&h, out, sizeof(h));
        e.value = h.DataUsed;
        if (h.Size != sizeof(KSSTREAM_HEADER)) return ERROR_INVALID_USER_BUFFER;
        if (h.DataUsed > h.FrameExtent) return ERROR_INVALID_PARAMETER;
        if (p.frameBytes == 0 || h.DataUsed % p.frameBytes != 0) return ERROR_INVALID_PARAMETER;
        if (h.FrameExtent != 0 && !readable(h.Data, h.FrameExtent)) return ERROR_NOACCESS;
        if (p.state == KSSTATE_STOP) return ERROR_BAD_COMMAND;  // STATUS_INVALID_DEVICE_STATE
        auto io = std::make_unique<PendingIo>();
        io->kind = Req::WriteStream;
        io->pinId = p.pinId;
        io->startFrame = p.framesAccepted;
        io->endFrame = p.framesAccepted + h.DataUsed / p.frameBytes;
        p.framesAccepted = io->endFrame;
        io->data = static_cast<const BYTE*>(h.Data);
        io->dataUsed = h.DataUsed;
        if (m_keep) {
            CapturedWrite cap;
            cap.submitQpc = e.qpc;
            cap.completeQpc = 0;
            cap.data.assign(io->data, io->data + h.DataUsed);
            io->capture = m_writes.size();
            m_writes.push_back(std::move(cap));
        } else if (m_writeSink) {
            io->submitted.assign(io->data, io->data + h.DataUsed);
        }
        *write = std::move(io);
        return ERROR_SUCCESS;
    }
    return ERROR_INVALID_FUNCTION;
}

BOOL State::deviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                            LPOVERLAPPED ov, const Notify* notify) {
    Lock lock(m_mutex);
    LoggedRequest e = entry(Req::Other);
    e.handle = h;
    e.code = code;
    e.inSize = inSize;
    e.outSize = outSize;
    e.overlapped = ov != nullptr;
    KSPROPERTY prop{};
    const bool haveProp = code == IOCTL_KS_PROPERTY && inSize >= sizeof(KSPROPERTY) && readable(in, sizeof(KSPROPERTY));
    if (haveProp) {
        memcpy(&prop, in, sizeof(prop));
        e.propertySet = prop.Set;
        e.propertyId = prop.Id;
        e.propertyFlags = prop.Flags;
    }
    e.kind = kindOf(code, haveProp ? &prop : nullptr);
    // Stopping flushes the pin: it returns with every write completed, signalled ones included.
    if (e.kind == Req::SetState) waitForSignalling(lock);
    if (e.kind == Req::PinProperty && inSize >= sizeof(KSP_PIN) && readable(in, sizeof(KSP_PIN))) {
        e.pinId = static_cast<const KSP_PIN*>(in)->PinId;
    }

    if (ov) e.overlappedInFlight = inFlight(ov);
    SimHandle* sh = findHandle(h);
    DWORD error = ERROR_SUCCESS;
    DWORD bytes = 0;
    // Windows' DeviceIoControl writes the count of a synchronous call unconditionally.
    const bool noCount = !ov && !returned;
    std::vector<BYTE> reply;
    std::unique_ptr<PendingIo> write;
    const FaultSlot* fault = nullptr;
    HANDLE signal = nullptr;
    if (!sh || sh->forgotten) {
        // A forgotten handle is the test's doing (reset while open); any other is the caller's.
        if (!sh) ++m_strayRequests;
        error = ERROR_INVALID_HANDLE;
    } else if (noCount) {
        error = ERROR_NOACCESS;
    } else if (gone(*sh)) {
        error = ERROR_DEVICE_REMOVED;
    } else {
        // The I/O manager resets the request's event (or the handle's own) before the driver
        // sees the request.
        if (ov && !notify) {
            signal = ov->hEvent ? untagged(ov->hEvent) : sh->value;
            ResetEvent(signal);
        }
        fault = takeFault(e.kind);
        if (e.kind == Req::PinProperty) {
            if (const FaultSlot* pf = takePropertyFault(e.pinId, prop.Id)) fault = pf;
        }
        if (fault && fault->fault.removeDevice) {
            removeDeviceLocked(sh->device);
            error = ERROR_DEVICE_REMOVED;
            fault = nullptr;
        } else if (fault && fault->fault.error) {
            error = fault->fault.error;
            fault = nullptr;
        } else if (code == IOCTL_KS_PROPERTY && !haveProp) {
            error = inSize < sizeof(KSPROPERTY) ? ERROR_INVALID_PARAMETER : ERROR_NOACCESS;
        } else if (code == IOCTL_KS_PROPERTY && (prop.Flags & KSPROPERTY_TYPE_GET) && outSize != 0 &&
                   !writable(out, outSize)) {
            error = ERROR_NOACCESS;
        } else if (sh->type == SimHandle::Type::Pin) {
            error =
                pinRequest(*sh, code, haveProp ? &prop : nullptr, in, inSize, out, outSize, e, &bytes, &reply, &write);
        } else if (code != IOCTL_KS_PROPERTY) {
            error = ERROR_INVALID_FUNCTION;
        } else if (e.kind == Req::PinProperty) {
            error = pinProperty(*sh, prop, in, inSize, outSize, fault, &bytes, &reply);
        } else if (e.kind == Req::TopologyProperty) {
            error = topologyProperty(*sh, prop, outSize, &bytes, &reply);
        } else {
            error = ERROR_SET_NOT_FOUND;
        }
        // A malformed answer in place of the device's own, to what it would have answered.
        const bool replaced = e.kind == Req::TopologyProperty || e.kind == Req::GetPosition;
        if (replaced && fault && !fault->reply.empty() && (error == ERROR_SUCCESS || error == ERROR_MORE_DATA)) {
            reply.clear();
            error = answerValue(fault->reply, outSize, &bytes, &reply);
        }
    }

    // A request the device refuses is refused at once; only one it accepts can be held back.
    const bool accepted = error == ERROR_SUCCESS || error == ERROR_MORE_DATA;
    const bool pend = write || (accepted && fault && (fault->fault.pendForever || fault->fault.completeLateMs != 0));
    if (pend) {
        std::unique_ptr<PendingIo> io = write ? std::move(write) : std::make_unique<PendingIo>();
        io->kind = e.kind;
        io->handle = h;
        io->ov = ov;
        io->signal = signal;
        if (notify) io->notify = *notify;
        io->submitQpc = e.qpc;
        if (e.kind != Req::WriteStream) {
            io->out = out;
            io->reply = std::move(reply);
            io->error = error;
            io->bytes = bytes;
        }
        if (fault) {
            io->stuck = fault->fault.pendForever || fault->fault.keepsCancelledWrite;
            io->lateTicks = static_cast<LONGLONG>(fault->fault.completeLateMs) * m_qpcFrequency / 1000;
            // An IRP's completion is the I/O manager's: through the IRP binding the write only
            // pends, as with pendForever.
            io->kept = fault->fault.keepsCancelledWrite && e.kind == Req::WriteStream && !notify;
            HANDLE held = nullptr;
            if (io->kept && signal &&
                DuplicateHandle(GetCurrentProcess(), signal, GetCurrentProcess(), &held, 0, FALSE,
                                DUPLICATE_SAME_ACCESS)) {
                io->heldSignal.reset(held);
                io->signal = held;
            }
        }
        // A synchronous caller, or one whose handle was not opened for overlapped I/O, waits
        // inside the call.
        const bool waitHere = !ov || !sh->overlapped;
        HANDLE done = nullptr;
        DWORD syncError = ERROR_SUCCESS, syncBytes = 0;
        if (waitHere) {
            done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            io->syncDone = done;
            io->syncError = &syncError;
            io->syncBytes = &syncBytes;
        }
        if (ov) {
            ov->InternalHigh = 0;
            ov->Internal = static_cast<ULONG_PTR>(ks::kStatusPending);
        }
        if (e.kind == Req::WriteStream) {
            e.underrun = queueWrite(*sh, std::move(io));
        } else {
            m_otherIos.push_back(std::move(io));
            ensureThread();
        }
        e.result = ERROR_IO_PENDING;
        record(e);
        lock.unlock();
        // Woken only now: woken under the lock, the completion thread would at once block on
        // it, and the caller's unlock would then cost a second wake-up (a round trip to
        // wineserver each under Wine), on every write.
        SetEvent(m_wake);
        if (!waitHere) {
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
        WaitForSingleObject(done, INFINITE);
        ::CloseHandle(done);
        if (returned) *returned = syncBytes;
        if (syncError == ERROR_SUCCESS) return TRUE;
        SetLastError(syncError);
        return FALSE;
    }

    const bool completes = error == ERROR_SUCCESS || error == ERROR_MORE_DATA;
    if (completes) {
        if (!reply.empty() && out) memcpy(out, reply.data(), std::min<size_t>(bytes, reply.size()));
        if (ov) {
            // Completed at once; the I/O manager still fills the OVERLAPPED and signals.
            ov->InternalHigh = bytes;
            ov->Internal = static_cast<ULONG_PTR>(static_cast<ULONG>(ks::ntStatusFromError(error)));
            if (signal) SetEvent(signal);
        }
    } else if (error != ERROR_INSUFFICIENT_BUFFER) {
        bytes = 0;
    }
    e.result = error;
    e.bytes = bytes;
    record(e);
    lock.unlock();
    // A size query answered with an error still reports the size needed, as drivers that
    // answer this way do.
    if (returned) *returned = bytes;
    if (error == ERROR_SUCCESS) return TRUE;
    SetLastError(error);
    return FALSE;
}

}  // namespace qavsim::detail
