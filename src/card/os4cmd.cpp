// Temporary bodies of the CardOS command layer until the real ones land.
#include "card/os4.h"
#include "varnex/vxdefs.h"

uint16_t os4_getOsVersion(CardContext*) noexcept { return 0; }
bool os4_isNewer(CardContext*) noexcept { return false; }
unsigned long os4_apduSend(CardContext*, SmDef*, int, ApduBuffer*) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long sm_x4(ApduBuffer*, const uint8_t*) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_statusToError(uint16_t) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long parse_SELECT(CardContext*, const ApduBuffer*, Os4SelectInfo*) noexcept { return VX_E_NOT_SUPPORTED; }
const uint8_t* berTlv(const uint8_t*, uint32_t*) noexcept { return nullptr; }
const uint8_t* berTlvBounded(const uint8_t*, const uint8_t*, uint32_t*) noexcept { return nullptr; }
unsigned long os4_PUT_DATA_CD(CardContext*, const uint8_t*, uint32_t) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_MUTUAL_AUTHENTICATE(CardContext*, SmDef*, uint8_t, uint8_t, uint8_t, int, const uint8_t*, uint32_t, const uint8_t*, uint8_t*) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_INTERNAL_AUTHENTICATE(CardContext*, SmDef*, uint8_t, const uint8_t*, uint32_t, uint8_t*, uint32_t*) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_PUT_DATA_OCI(CardContext*, SmDef*, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint8_t, uint16_t, uint8_t, const uint8_t*, uint32_t, const uint8_t*, const uint8_t*) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_PSO_DECRYPT(CardContext*, SmDef*, const uint8_t*, uint32_t, uint8_t*, uint32_t*) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_PSO_ENCRYPT(CardContext*, SmDef*, const uint8_t*, uint32_t, uint8_t*, uint32_t*) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_MSE_SET(CardContext*, uint8_t, uint8_t) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_MSE_RESTORE(CardContext*, uint8_t) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_GENERATE_KEY_PAIR_OUTPUT(CardContext*, SmDef*, uint8_t, uint16_t, uint32_t, uint32_t, uint8_t*, uint32_t*) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_GENERATE_KEY_PAIR(CardContext*, SmDef*, uint8_t, uint16_t, uint32_t, uint32_t) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_EXTERNAL_AUTHENTICATE(CardContext*, SmDef*, uint8_t, const uint8_t*, uint32_t) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_CHANGE_KEY(CardContext*, SmDef*, uint8_t, uint8_t, uint8_t, const uint8_t*, uint32_t) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_PUT_DATA_SECI(CardContext*, SmDef*, uint8_t, uint8_t, const uint8_t*) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_PUT_DATA_FCI(CardContext*, SmDef*, const uint8_t*, uint32_t, const uint8_t*, const uint8_t*) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_PUT_DATA_ATR(CardContext*, SmDef*, const uint8_t*, uint32_t) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_DIRECTORY(CardContext*, uint8_t, uint16_t**, uint32_t*) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_CREATE_FILE(CardContext*, SmDef*, uint8_t, uint16_t, uint16_t, const uint8_t*, const uint8_t*) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_FORMAT(CardContext*, const uint8_t*, uint16_t, int, const uint8_t*, const uint8_t*) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_CHANGE_SYSTEM_KEY_Fabric(CardContext*, uint8_t, const uint8_t*, uint32_t) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_CHANGE_SYSTEM_KEY(CardContext*, uint8_t, const uint8_t*, const uint8_t*) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_ERASE_FILES(CardContext*, const uint8_t*) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_VERIFY(CardContext*, SmDef*, uint8_t, const uint8_t*, uint32_t) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_SELECT_BY_ID(CardContext*, uint16_t, Os4SelectInfo*) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_SELECT_BY_NAME(CardContext*, const uint8_t*, uint32_t, Os4SelectInfo*) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_SELECT_FILE_IN_CHANNEL(CardContext*, uint8_t, const uint16_t*, uint32_t, Os4SelectInfo*) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_SELECT_FILE(CardContext*, const uint16_t*, uint32_t, Os4SelectInfo*) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_CLOSE_CHANNEL(CardContext*, uint8_t) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_OPEN_CHANNEL(CardContext*, uint8_t) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_WRITE(CardContext*, SmDef*, uint16_t, const uint8_t*, uint32_t) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_UPDATE_BINARY_IN_CHANNEL(CardContext*, SmDef*, uint8_t, uint16_t, const uint8_t*, uint32_t) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_UPDATE_BINARY(CardContext*, SmDef*, uint16_t, const uint8_t*, uint32_t) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_READ(CardContext*, SmDef*, uint16_t, uint8_t*, uint32_t) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_READ_BINARY_IN_CHANNEL(CardContext*, SmDef*, uint8_t, uint16_t, uint8_t*, uint32_t) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_READ_BINARY(CardContext*, SmDef*, uint16_t, uint8_t*, uint32_t) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_DELETE_FILE(CardContext*, SmDef*, uint16_t) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_PHASE_CONTROL(CardContext*) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_RESET_SECURITY_STATUS(CardContext*, int) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_GIVE_RANDOM(CardContext*, const uint8_t*, uint32_t) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_GET_CHALLENGE(CardContext*, uint8_t*, uint32_t) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_GET_DATA(CardContext*, uint8_t, uint8_t*, uint32_t*) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_READ_TLV_RECORD(CardContext*, SmDef*, uint8_t, uint8_t*, uint32_t*) noexcept { return VX_E_NOT_SUPPORTED; }
unsigned long os4_APPEND_TLV_RECORD(CardContext*, uint8_t, const uint8_t*, uint32_t) noexcept { return VX_E_NOT_SUPPORTED; }
SmDef::~SmDef() {}
