// What every data handler shares: the response limit and the buffers it
// hands to the back-end or keeps for itself.
#include "data_handlers.h"

namespace {

// Header bytes of a response beyond the request's own items (its return value).
constexpr uint64_t kResponseFrame = 64;

}  // namespace

bool CRPCDataHandlers::response_fits(uint64_t extra) const {
    const uint64_t request = command.RcvSet().GetBlob().size();
    return request + extra + kResponseFrame <= ex.GetResponseLimit();
}

bool CRPCDataHandlers::give_buffer(_ECAT_VALUE& value, uint64_t bytes) {
    value.type |= EVT_FLAG_OWNED;
    value.array = {0, 0, nullptr};
    if (bytes == 0) return true;
    if (bytes > INT32_MAX) return false;
    void* buffer = EcatRPCMalloc(static_cast<int>(bytes));
    if (buffer == nullptr) return false;
    std::memset(buffer, 0, bytes);
    value.array = {static_cast<uint32_t>(bytes), static_cast<uint32_t>(bytes), buffer};
    return true;
}

void CRPCDataHandlers::expect_buffer(_ECAT_VALUE& value) {
    value.type |= EVT_FLAG_OWNED;
    value.array = {0, 0, nullptr};
}

void CRPCDataHandlers::took_buffer(_ECAT_VALUE& value, void* buffer, uint64_t bytes) {
    value.array.data = buffer;
    if (buffer != nullptr) value.array.length = value.array.capacity = static_cast<uint32_t>(bytes);
}

bool CRPCDataHandlers::copy_list(unsigned i, uint16_t n, CRPCPrivateBuffer& copy) const {
    if (!copy.make(2ull * n)) return false;
    if (n != 0) std::memcpy(copy.bytes(), data(i), 2ull * n);
    return true;
}
