// Reading a KSMULTIPLE_ITEM reply without trusting it: the device reports a total size and an
// item count in an 8-byte header, and either may disagree with the bytes it actually returned.
// Only the byte size of the reply buffer bounds what is read.
#pragma once

#include <cstring>

#include "ks/ks_types.h"

namespace qav::ks {

// A reply shorter than its header has no count to read.
inline bool ReplyHasHeader(ULONG cbReply) { return cbReply >= sizeof(KSMULTIPLE_ITEM); }

// The reply's item count, used only as far as the cbReply bytes hold items of cbItem bytes.
// The header is copied out, so the reply need not be aligned.
inline ULONG ItemsInReply(const KSMULTIPLE_ITEM* pItem, ULONG cbReply, ULONG cbItem) {
    if (!pItem || !ReplyHasHeader(cbReply) || cbItem == 0) return 0;
    KSMULTIPLE_ITEM header;
    std::memcpy(&header, pItem, sizeof(header));
    const ULONG ulFits = (cbReply - static_cast<ULONG>(sizeof(KSMULTIPLE_ITEM))) / cbItem;
    return header.Count < ulFits ? header.Count : ulFits;
}

}  // namespace qav::ks
