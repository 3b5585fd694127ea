// Copies of the process image for a remote client: each takes the image,
// copies it into a buffer that travels back and releases the image before
// it returns, so a client never holds the image across commands.
#include <cstring>

#include "backend.h"

namespace {

// The image's bytes in a buffer for the client; 0x8001 when none could be
// had. An empty image hands out nothing.
EcatResult copy_out(void* (*allocate)(int), const uint8_t* image, uint16_t size, uint8_t** data, uint16_t* out) {
    if (size == 0 || image == nullptr) return ECAT_S_OK;
    auto* copy = static_cast<uint8_t*>(allocate(size));
    if (copy == nullptr) {
        *data = nullptr;
        return ECAT_E_OUTOFMEMORY;
    }
    std::memcpy(copy, image, size);
    *data = copy;
    *out = size;
    return ECAT_S_OK;
}

}  // namespace

template <class TakeImage, class GiveImage>
EcatResult CRPCExecutorUserToUser::copy_image(void* m, uint8_t** data, uint16_t* size, TakeImage start, GiveImage done) {
    if (data == nullptr || size == nullptr) return ECAT_E_INVALIDPOINTER;
    uint8_t* image = nullptr;
    uint16_t length = 0;
    EcatResult r = start(m, &image, &length);
    if (ECAT_FAILED(r)) return r;
    if (const EcatResult copied = copy_out(RAVN_ENTRY(EcatRPCMalloc), image, length, data, size); copied != ECAT_S_OK)
        r = copied;
    done(m);
    return r;
}

EcatResult CRPCExecutorUserToUser::StartReadInputs(void* m, uint8_t** data, uint16_t* size) {
    // The hooks are virtual: a class that overrides them is honoured.
    return copy_image(
        m, data, size, [this](void* h, uint8_t** i, uint16_t* n) { return EcatStartReadInputs(h, i, n); },
        [this](void* h) { EcatDoneReadInputs(h); });
}

// The start above released the image already; releasing it again would
// lower another holder's count. The public done always answers 0.
EcatResult CRPCExecutorUserToUser::DoneReadInputs(void*) { return ECAT_S_OK; }

EcatResult CRPCExecutorUserToUser::StartWriteOutputs(void* m, uint8_t** data, uint16_t* size) {
    // The output image goes back without anything written.
    return copy_image(
        m, data, size, [this](void* h, uint8_t** i, uint16_t* n) { return EcatStartWriteOutputs(h, i, n); },
        [this](void* h) { EcatDoneWriteOutputs(h, nullptr, 0); });
}

// The client's bytes go in as one balanced take and give of the image.
EcatResult CRPCExecutorUserToUser::DoneWriteOutputs(void* m, uint8_t* data, uint16_t size) {
    uint8_t* image = nullptr;
    uint16_t length = 0;
    const EcatResult r = EcatStartWriteOutputs(m, &image, &length);
    if (ECAT_FAILED(r)) return r;
    return EcatDoneWriteOutputs(m, data, size);
}

EcatResult CRPCExecutorUserToUser::GetOutputsShadow(void* m, uint8_t** data, uint16_t* size) {
    if (data == nullptr || size == nullptr) return ECAT_E_INVALIDPOINTER;
    uint8_t* shadow = nullptr;
    uint16_t length = 0;
    const EcatResult r = RAVN_ENTRY(EcatGetOutputsShadow)(m, &shadow, &length);
    if (ECAT_FAILED(r) || length == 0 || shadow == nullptr) return r;
    auto* copy = static_cast<uint8_t*>(RAVN_ENTRY(EcatRPCMalloc)(length));
    *data = copy;
    if (copy == nullptr) return ECAT_E_OUTOFMEMORY;
    std::memcpy(copy, shadow, length);
    *size = length;
    return r;
}
