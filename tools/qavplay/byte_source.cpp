/*
 * Implements exact reads for both sources: a range that is not wholly inside the size is refused
 * before anything is copied. FileSource takes its size once, in open(), and remembers its position
 * so that sequential reads need no seek.
 */
#include "byte_source.h"

#include <windows.h>

#include <cstring>

namespace qavplay {

bool MemorySource::readAt(uint64_t offset, void* dst, size_t count) {
    // Subtracting avoids the overflow that offset + count could have. With 10 bytes, offset 8 and
    // count 3, 3 exceeds the 2 left and the read fails.
    if (offset > m_bytes.size() || count > m_bytes.size() - offset) return false;
    if (count) std::memcpy(dst, m_bytes.data() + offset, count);
    return true;
}

FileSource::~FileSource() {
    if (m_file) std::fclose(m_file);
}

bool FileSource::open(const std::string& path, std::string& error) {
    // Passing -1 makes the length include the terminator, so zero can only mean failure, even for
    // an empty path.
    int wideLength = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    std::wstring wide(wideLength > 0 ? size_t(wideLength) : 1, L'\0');
    if (wideLength <= 0 || !MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, &wide[0], wideLength)) {
        error = "the file name is not valid UTF-8";
        return false;
    }
    m_file = _wfopen(wide.c_str(), L"rb");
    if (!m_file) {
        error = "cannot open the file";
        return false;
    }
    if (_fseeki64(m_file, 0, SEEK_END) != 0) {
        error = "cannot read the file";
        return false;
    }
    long long end = _ftelli64(m_file);
    if (end < 0 || _fseeki64(m_file, 0, SEEK_SET) != 0) {
        error = "cannot read the file";
        return false;
    }
    m_size = uint64_t(end);
    m_position = 0;
    return true;
}

bool FileSource::readAt(uint64_t offset, void* dst, size_t count) {
    if (!m_file || offset > m_size || count > m_size - offset) return false;
    if (offset != m_position) {
        if (_fseeki64(m_file, (long long)offset, SEEK_SET) != 0) return false;
        m_position = offset;
    }
    size_t got = std::fread(dst, 1, count, m_file);
    // Advances by what was really read, so the position stays right after a short read.
    m_position += got;
    return got == count;
}

}  // namespace qavplay
