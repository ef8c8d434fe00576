// A host that records what the driver calls back. ASIO callbacks are plain C functions with no
// context argument, so the host being recorded is the one most recently constructed.
#pragma once

#include <vector>

#include "asio/asio_abi.h"

namespace qavtest {

struct HostMessage {
    long selector;
    long value;
    void* message;
    double* opt;
    bool operator==(const HostMessage& o) const {
        return selector == o.selector && value == o.value && message == o.message && opt == o.opt;
    }
};

class FakeHost {
public:
    // timeInfoAnswer: what the host answers to kAsioSupportsTimeInfo.
    explicit FakeHost(long timeInfoAnswer = 1);
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    ASIOCallbacks callbacks{};
    std::vector<HostMessage> messages;
    std::vector<double> rateChanges;
    long timeInfoAnswer;

private:
    static void BufferSwitch(long, ASIOBool);
    static void SampleRateDidChange(ASIOSampleRate rate);
    static long AsioMessage(long selector, long value, void* message, double* opt);
    static ASIOTime* BufferSwitchTimeInfo(ASIOTime* params, long, ASIOBool);
    static FakeHost* s_current;
    FakeHost* m_previous;
};

}  // namespace qavtest
