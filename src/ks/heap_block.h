// Owning pointer to a block from malloc/calloc, freed with free: property replies, creation
// records and saved formats are such blocks (a caller of GetPropertyMulti frees the reply with
// the ordinary deallocator). Allocation failures are reported by the caller as E_OUTOFMEMORY,
// never thrown.
#pragma once

#include <cstdlib>
#include <memory>

namespace qav::ks {

struct FreeBlock {
    void operator()(void* p) const noexcept { std::free(p); }
};

template <class T>
using HeapBlock = std::unique_ptr<T, FreeBlock>;

// Zero-filled block of cb bytes (at least one, so that an empty reply still has an address).
template <class T>
HeapBlock<T> AllocBlock(size_t cb) {
    return HeapBlock<T>(static_cast<T*>(std::calloc(1, cb ? cb : 1)));
}

}  // namespace qav::ks
