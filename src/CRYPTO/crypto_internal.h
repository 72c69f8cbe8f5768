// Shared helpers of the crypto unit's source files.
#pragma once

#include "varnex/vxcrypto.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace vxcrypto {

constexpr unsigned long kOk = VX_OK;
constexpr unsigned long kGeneric = VX_E_GENERIC;
constexpr unsigned long kBadArg = VX_E_BAD_ARGUMENT;
constexpr unsigned long kBadData = VX_E_BAD_DATA;
constexpr unsigned long kBadLength = VX_E_BAD_LENGTH;
constexpr unsigned long kNoMemory = VX_E_NO_MEMORY;

// Block size B of a hash context's hash (64 or 128 bytes).
int hashBlockSize(const CryptoContext* c) noexcept;

// The buffered CBC cores (out may be null; *written counts the bytes).
unsigned long cbcEncrypt(CryptoContext* c, const uint8_t* in, int len, uint8_t* out, int* written) noexcept;
unsigned long cbcDecrypt(CryptoContext* c, const uint8_t* in, int len, uint8_t* out, int* written) noexcept;

// Test seam: false makes new AES contexts use OpenSSL's AES instead of the
// processor's AES instructions.
void setAesHardware(bool on) noexcept;

// Test seam: the system call behind the system random source (getrandom by
// default), so tests can interrupt it and give short answers.
using GetRandomFn = ssize_t (*)(void* out, size_t len, unsigned int flags);
extern GetRandomFn g_getRandom;

}  // namespace vxcrypto
