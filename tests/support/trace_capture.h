// Collects what TraceMessage sends to the debugger while an object of this type lives, by
// catching the debug-print exception that OutputDebugString raises when no debugger listens.
// It also sets TraceThreshold and puts the old value back.
#pragma once

#include <string>
#include <vector>

namespace qavtest {

class TraceCapture {
public:
    explicit TraceCapture(long threshold = 6);
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    // The lines seen so far, in order, as narrow text (every trace text is ASCII).
    std::vector<std::string> lines() const;
    // How many lines equal `line` exactly.
    size_t count(const std::string& line) const;
    bool contains(const std::string& line) const { return count(line) != 0; }
    void clear();

private:
    long m_oldThreshold;
};

}  // namespace qavtest
