/*
 * Fills the callbacks record with static functions that log rate changes and messages to the host
 * s_current points at; buffer switches leave no trace. Each constructor saves the previous
 * s_current and its destructor puts it back.
 */
#include "fake_host.h"

namespace qavtest {

FakeHost* FakeHost::s_current = nullptr;

FakeHost::FakeHost(long answer) : timeInfoAnswer(answer), m_previous(s_current) {
    callbacks.bufferSwitch = &BufferSwitch;
    callbacks.sampleRateDidChange = &SampleRateDidChange;
    callbacks.asioMessage = &AsioMessage;
    callbacks.bufferSwitchTimeInfo = &BufferSwitchTimeInfo;
    s_current = this;
}

// Hosts must die in the reverse order of their construction, or s_current would point at the wrong
// host.
FakeHost::~FakeHost() { s_current = m_previous; }

void FakeHost::BufferSwitch(long, ASIOBool) {}

void FakeHost::SampleRateDidChange(ASIOSampleRate rate) {
    if (s_current) s_current->rateChanges.push_back(rate);
}

long FakeHost::AsioMessage(long selector, long value, void* message, double* opt) {
    if (!s_current) return 0;
    s_current->messages.push_back({selector, value, message, opt});
    return selector == kAsioSupportsTimeInfo ? s_current->timeInfoAnswer : 0;
}

ASIOTime* FakeHost::BufferSwitchTimeInfo(ASIOTime* params, long, ASIOBool) { return params; }

}  // namespace qavtest
