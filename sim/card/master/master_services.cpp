// The master back-end's queries and services: each answers with card-API
// calls on the running master. Without a master, states and counts answer
// as a stopped bus does (INIT, 0) and per-slave queries 0x800A.
#include <algorithm>
#include <array>
#include <cstring>

#include <ravn/layout/mailbox.h>
#include <ravn/master/api.h>
#include <ravn/master/qel.h>
#include <ravn/master/qel_samples.h>

#include "master_backend_internal.h"

namespace ravnsim::card {

namespace {

// Registers in the slave's own memory, each read as a two-byte word through register_word.
constexpr uint16_t kAliasRegister = 0x0012;
constexpr uint16_t kAlStatusCodeRegister = 0x0134;
// Room for one SDO upload, 64 KiB. sdo_upload allocates it anew for each call and cuts a longer
// reported length to it.
constexpr uint32_t kSdoRoom = 0x10000;
constexpr uint32_t kErrorTextRoom = 1024;
constexpr size_t kNameRoom = 256;

// The texts only describe the calls; no method here dispatches on this table. A query that is
// added, or answered by other calls, needs its row changed by hand.
constexpr master_query kQueries[] = {
    {MAIL_CMD_BUS_IS_RUNNING, "EcatIsMasterStarted"},
    {MAIL_CMD_BUS_STATUS, "EcatGetBusStatus"},
    {MAIL_CMD_FIRST_LINK_DOWN_PORT, "EcatGetFirstLinkDownPortStatus"},
    {MAIL_CMD_MASTER_STATE, "EcatGetMasterState"},
    {MAIL_CMD_MASTER_REQ_STATE, "EcatGetMasterReqState"},
    {MAIL_CMD_REQUEST_MASTER_STATE, "EcatRequestMasterState"},
    {MAIL_CMD_SLAVE_COUNT, "EcatGetSlaveCount"},
    {MAIL_CMD_ACTIVE_SLAVE_COUNT, "EcatGetActiveSlaveCount"},
    {MAIL_CMD_SLAVE_STATE, "EcatGetSlaveState"},
    {MAIL_CMD_SLAVE_STATE_EX, "EcatGetSlaveState per slave"},
    {MAIL_CMD_SLAVE_REQ_STATE, "EcatGetSlaveReqState"},
    {MAIL_CMD_SLAVE_REQ_STATE_EX, "EcatGetSlaveReqState per slave"},
    {MAIL_CMD_SLAVE_PI_OUTPUTS_INFO, "EcatGetSlavePIOutputsInfo"},
    {MAIL_CMD_SLAVE_PI_INPUTS_INFO, "EcatGetSlavePIInputsInfo"},
    {MAIL_CMD_SLAVE_FIX_ADDR, "EcatGetSlaveFixAddress"},
    {MAIL_CMD_SLAVE_VENDOR_ID, "EcatMasterGetSlaveSIIContent"},
    {MAIL_CMD_SLAVE_PRODUCT_CODE, "EcatMasterGetSlaveSIIContent"},
    {MAIL_CMD_SLAVE_REVISION_NO, "EcatMasterGetSlaveSIIContent"},
    {MAIL_CMD_SLAVE_SERIAL_NO, "EcatMasterGetSlaveSIIContent"},
    {MAIL_CMD_SLAVE_ALIAS, "EcatGetSlaveActivePosIndex, EcatReadMemoryByPosIndex 0x0012"},
    {MAIL_CMD_SLAVE_AL_STATUS_CODE, "EcatGetSlaveActivePosIndex, EcatReadMemoryByPosIndex 0x0134"},
    {MAIL_CMD_SLAVE_DL_STATUS, "EcatGetSlaveActivePosIndex, EcatGetDLStatus"},
    {MAIL_CMD_SLAVE_INFO, "EcatMasterGetSlaveSIIContent, alias, EcatGetSlavePI*Info"},
    {MAIL_CMD_CLEAR_SLAVE_STATE_ERROR, "EcatClearSlaveStateError"},
    {MAIL_CMD_ENI_INFO, "the run's cycle times, EcatGetProcessImageSizeEx"},
    {MAIL_CMD_ENI_INFO_EX, "the run's cycle times, EcatGetProcessImageSizeEx, EcatMasterGetCRC"},
    {MAIL_CMD_SDO_UPLOAD, "EcatCoeSDOUpload"},
    {MAIL_CMD_SDO_DOWNLOAD, "EcatCoeSDODownload"},
    {MAIL_CMD_FOE_READ, "QELMbxFoE_Read"},
    {MAIL_CMD_FOE_WRITE, "QELMbxFoE_Write"},
    {MAIL_CMD_EEPROM_READ, "EcatReadEEPROMByFixAddress"},
    {MAIL_CMD_EEPROM_WRITE, "EcatWriteEEPROMByFixAddress"},
    {MAIL_CMD_SLAVE_MEMORY_READ, "EcatReadMemoryByPosIndex"},
    {MAIL_CMD_SLAVE_MEMORY_WRITE, "EcatWriteMemoryByPosIndex"},
    {MAIL_CMD_DIAGNOSTICS, "EcatGetDiagnostics"},
    {MAIL_CMD_SLAVE_DIAG_STATES, "EcatGetSlaveDiagnosticStates"},
    {MAIL_CMD_SLAVE_LINK_STATUS, "the configured line, EcatMasterGetSlaveName"},
    {MAIL_CMD_LAST_ERROR, "EcatGetLastError"},
    {MAIL_CMD_RUN_COMMAND, "the card console's bus and slave commands: the calls above, "
                           "EcatResetStatistics"},
};

// Appends the object's bytes as they lie in memory, padding and byte order included, so T has to
// be a plain record without pointers or owned memory. It adds to what `out` already holds.
template <typename T>
void put(std::vector<uint8_t> &out, const T &v) {
  const auto *b = reinterpret_cast<const uint8_t *>(&v);
  out.insert(out.end(), b, b + sizeof v);
}

// A result with bit 15 clear (5 from a stalled cycle, ...) comes with its
// data: the host is answered success.
uint32_t answered(uint32_t rc) { return api_failed(rc) ? rc : kApiOk; }

// The card API counts slaves in 16 bits: a wider index names none of them.
bool fits(uint32_t slave) { return slave <= 0xFFFF; }

}  // namespace

// The span views a constant array with static lifetime, so a caller may keep it.
std::span<const master_query> master_queries() { return kQueries; }

// ---- bus --------------------------------------------------------------------------------------

bool master_backend::running() const {
  // Stricter than the state queries below: a result other than kApiOk counts as not running, even
  // one with bit 15 clear.
  uint8_t started = 0;
  void *h = handle();
  return h != nullptr && EcatIsMasterStarted(h, &started) == kApiOk && started != 0;
}

// The handle is loaded once and the copy is both tested and used, because a stop on another thread
// may set master_ to null in between. The queries below follow the same pattern. A failed call
// answers INIT, whatever it left in `s`.
uint8_t master_backend::master_state() const {
  uint8_t s = kStateInit;
  void *h = handle();
  return h != nullptr && !api_failed(EcatGetMasterState(h, &s)) ? s : kStateInit;
}

uint8_t master_backend::master_requested_state() const {
  uint8_t s = kStateInit;
  void *h = handle();
  return h != nullptr && !api_failed(EcatGetMasterReqState(h, &s)) ? s : kStateInit;
}

// Neither the handle nor the state is checked here: both go to the card API as they are and its
// code decides.
uint32_t master_backend::request_master_state(uint8_t state) {
  return answered(EcatRequestMasterState(handle(), state));
}

// 0 stands alike for a stopped bus, a failed call and a status word that really is zero.
uint32_t master_backend::bus_status() const {
  uint32_t word = 0;
  void *h = handle();
  return h != nullptr && !api_failed(EcatGetBusStatus(h, &word)) ? word : 0;
}

uint32_t master_backend::first_link_down() const {
  uint32_t word = 0;
  void *h = handle();
  return h != nullptr && !api_failed(EcatGetFirstLinkDownPortStatus(h, &word)) ? word : 0;
}

eni_values master_backend::eni_info() const {
  eni_values v;
  void *h = handle();
  if (h == nullptr) return v;
  // These are the values run() worked out, not asked of the master. run() publishes the handle
  // early but stores the cycle times only after OP, so a query during start-up can find a handle
  // and cycle times of 0. After adopt() they are 0 too.
  v.main_cycle_us = cycle_us_.load();
  v.mailbox_cycle_us = mailbox_cycle_us_.load();
  // Both sizes are cleared together, so a failed call cannot leave one of them half answered.
  if (api_failed(EcatGetProcessImageSizeEx(h, &v.input_bytes, &v.output_bytes)))
    v.input_bytes = v.output_bytes = 0;
  // Only 128 of the 129 bytes are offered to the call, so the last one stays zero and a text that
  // fills the room still ends.
  char crc[129] = {};
  uint32_t length = sizeof crc - 1;
  if (EcatMasterGetCRC(h, crc, &length) == kApiOk) v.crc = crc;
  return v;
}

// ---- slaves ---------------------------------------------------------------------------------

uint32_t master_backend::slave_count() const {
  uint16_t n = 0;
  void *h = handle();
  return h != nullptr && !api_failed(EcatGetSlaveCount(h, &n)) ? n : 0;
}

// 5 with count 0 from a stalled cycle is an answer, not a failure.
uint32_t master_backend::active_slave_count() const {
  uint16_t n = 0;
  void *h = handle();
  return h != nullptr && !api_failed(EcatGetActiveSlaveCount(h, &n)) ? n : 0;
}

// Turns a slave index into the fixed address that the name, identity and EEPROM calls want. The
// result is 0 or a failure code, so callers need only test api_failed.
uint32_t master_backend::address_of(uint32_t slave, uint16_t &out) const {
  void *h = handle();
  // Without the range check the cast below would wrap: index 0x10000 would become 0 and the answer
  // would be about the first slave.
  if (h == nullptr || !fits(slave)) return kApiInvalidSlave;
  return answered(EcatGetSlaveFixAddress(h, static_cast<uint16_t>(slave), &out));
}

// The counterpart of address_of for the register, memory and DL status calls, which name a slave
// by its position on the bus.
uint32_t master_backend::position_of(uint32_t slave, uint16_t &out) const {
  void *h = handle();
  if (h == nullptr || !fits(slave)) return kApiInvalidSlave;
  const auto index = static_cast<uint16_t>(slave);
  // The card API takes a list of slaves; this passes a list of one, with `index` as its input and
  // `out` as its only result.
  return answered(EcatGetSlaveActivePosIndex(h, 1, &index, &out));
}

uint32_t master_backend::fixed_address(uint32_t slave, uint16_t &out) const {
  return address_of(slave, out);
}

uint32_t master_backend::name(uint32_t slave, std::string &out) const {
  uint16_t address = 0;
  // The lookup's failure code is returned as it is, and `out` keeps its old value. The other
  // two-step queries below do the same.
  if (const uint32_t rc = address_of(slave, address); api_failed(rc)) return rc;
  char text[kNameRoom] = {};
  // The call is offered 255 of the 256 zeroed bytes, which keeps a terminator behind the longest
  // name.
  uint32_t length = sizeof text - 1;
  const uint32_t rc = EcatMasterGetSlaveName(handle(), address, text, &length);
  // The text is measured by its terminator, not by the length the call reports, and never beyond
  // 255 bytes.
  if (!api_failed(rc)) out.assign(text, strnlen(text, sizeof text - 1));
  return answered(rc);
}

uint32_t master_backend::pi_range(uint32_t slave, bool outputs, slave_range &out) const {
  void *h = handle();
  if (h == nullptr || !fits(slave)) return kApiInvalidSlave;
  uint16_t bits = 0, start = 0;
  const auto index = static_cast<uint16_t>(slave);
  const uint32_t rc = outputs ? EcatGetSlavePIOutputsInfo(h, index, &bits, &start)
                              : EcatGetSlavePIInputsInfo(h, index, &bits, &start);
  // The host has its own code for a missing region; the handler answers it.
  if (rc == kApiRegionMissing) {
    // This has to come before the failure test: 0x8042 has bit 15 set and would otherwise go back
    // as an error. A slave without inputs thus answers 0 with an empty range.
    out = slave_range{};
    return kApiOk;
  }
  // The leading true marks the range as present, which tells a region of 0 bits at offset 0 from a
  // missing one.
  if (!api_failed(rc)) out = slave_range{true, bits, start};
  return answered(rc);
}

uint32_t master_backend::identity(uint32_t slave, slave_identity &out) const {
  uint16_t address = 0;
  if (const uint32_t rc = address_of(slave, address); api_failed(rc)) return rc;
  _ECAT_SII_CONST_CONTENT_SHORT c{};
  const uint32_t rc = EcatMasterGetSlaveSIIContent(handle(), address, &c);
  // The four values are placed by position, so a change in the member order of slave_identity has
  // to be matched here.
  if (!api_failed(rc)) out = slave_identity{c.vendorId, c.productCode, c.revisionNumber, c.serialNumber};
  return answered(rc);
}

uint32_t master_backend::register_word(uint32_t slave, uint16_t reg, uint16_t &out) const {
  uint16_t position = 0;
  if (const uint32_t rc = position_of(slave, position); api_failed(rc)) return rc;
  uint8_t bytes[2] = {};
  const uint32_t rc = EcatReadMemoryByPosIndex(handle(), 1, &position, reg, 2, bytes);
  // The low byte comes first: bytes 0x34, 0x12 give 0x1234. The operands are widened to int before
  // the shift, so the high byte is not lost.
  if (!api_failed(rc)) out = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
  return answered(rc);
}

uint32_t master_backend::alias(uint32_t slave, uint16_t &out) const {
  return register_word(slave, kAliasRegister, out);
}

uint32_t master_backend::al_status_code(uint32_t slave, uint16_t &out) const {
  return register_word(slave, kAlStatusCodeRegister, out);
}

uint32_t master_backend::dl_status(uint32_t slave, uint16_t &out) const {
  uint16_t position = 0;
  if (const uint32_t rc = position_of(slave, position); api_failed(rc)) return rc;
  _ECAT_REG_DL_STATUS status{};
  const uint32_t rc = EcatGetDLStatus(handle(), 1, &position, &status);
  // The whole register word is passed on through the record's `value`; picking out single bits is
  // left to the caller.
  if (!api_failed(rc)) out = status.value;
  return answered(rc);
}

uint32_t master_backend::state(uint32_t slave, uint8_t &out) const {
  void *h = handle();
  if (h == nullptr || !fits(slave)) return kApiInvalidSlave;
  // `out` goes straight to the card API, so after a failure it holds whatever the call left there.
  // Callers should look at the result first; requested_state works the same way.
  return answered(EcatGetSlaveState(h, static_cast<uint16_t>(slave), &out));
}

uint32_t master_backend::requested_state(uint32_t slave, uint8_t &out) const {
  void *h = handle();
  if (h == nullptr || !fits(slave)) return kApiInvalidSlave;
  return answered(EcatGetSlaveReqState(h, static_cast<uint16_t>(slave), &out));
}

uint32_t master_backend::clear_state_error(uint32_t slave) {
  void *h = handle();
  if (h == nullptr || !fits(slave)) return kApiInvalidSlave;
  return answered(EcatClearSlaveStateError(h, static_cast<uint16_t>(slave)));
}

// ---- services ----------------------------------------------------------------------------------

uint32_t master_backend::sdo_upload(const sdo_address &at, std::vector<uint8_t> &out) {
  void *h = handle();
  // at.slave is handed to the master as it came, without the lookup through address_of or
  // position_of that the memory and EEPROM services make.
  if (h == nullptr) return kApiInvalidSlave;
  std::vector<uint8_t> buffer(kSdoRoom);
  uint32_t length = 0;
  const uint32_t rc = EcatCoeSDOUpload(h, at.slave, at.index, at.subindex, at.complete ? 1 : 0, &length,
                                       buffer.data(), kSdoRoom, at.timeout_ms);
  // The reported length is capped at the buffer: 0x10001 would copy 0x10000 bytes, not run past
  // the end. On failure `out` is left alone.
  if (!api_failed(rc)) out.assign(buffer.begin(), buffer.begin() + std::min(length, kSdoRoom));
  return answered(rc);
}

uint32_t master_backend::sdo_download(const sdo_address &at, const uint8_t *data, uint32_t length) {
  void *h = handle();
  if (h == nullptr) return kApiInvalidSlave;
  // The card API takes a writable buffer; the request's bytes stay the handler's.
  std::vector<uint8_t> buffer(data, data + length);
  // A download of no bytes passes a null pointer with length 0.
  return answered(EcatCoeSDODownload(h, at.slave, at.index, at.subindex, at.complete ? 1 : 0, length,
                            buffer.empty() ? nullptr : buffer.data(), length, at.timeout_ms));
}

uint32_t master_backend::foe_read(uint16_t slave, const std::filesystem::path &staging,
                                  const std::string &name) {
  // The file's data does not pass through this method: the library gets the staging path and the
  // name, in that order for read and write alike. Removing the staging file is left to the caller.
  void *h = handle();
  return h == nullptr ? kApiInvalidSlave : answered(QELMbxFoE_Read(h, slave, staging.c_str(), name.c_str()));
}

uint32_t master_backend::foe_write(uint16_t slave, const std::filesystem::path &staging,
                                   const std::string &name) {
  void *h = handle();
  return h == nullptr ? kApiInvalidSlave : answered(QELMbxFoE_Write(h, slave, staging.c_str(), name.c_str()));
}

uint32_t master_backend::eeprom_read(uint16_t slave, uint16_t address, uint16_t length,
                                     std::vector<uint8_t> &out) {
  uint16_t fixed = 0;
  if (const uint32_t rc = address_of(slave, fixed); api_failed(rc)) return rc;
  // The read goes into a buffer of its own and is moved to `out` only on success, so a failed read
  // does not destroy what the caller had. On success `out` has exactly `length` bytes.
  std::vector<uint8_t> buffer(length);
  const uint32_t rc = EcatReadEEPROMByFixAddress(handle(), 1, &fixed, address, length, buffer.data());
  if (!api_failed(rc)) out = std::move(buffer);
  return answered(rc);
}

uint32_t master_backend::eeprom_write(uint16_t slave, uint16_t address, const uint8_t *data,
                                      uint16_t length) {
  uint16_t fixed = 0;
  if (const uint32_t rc = address_of(slave, fixed); api_failed(rc)) return rc;
  // No copy is needed as in sdo_download, since this call accepts constant data.
  return answered(EcatWriteEEPROMByFixAddress(handle(), 1, &fixed, address, length, data));
}

uint32_t master_backend::memory_read(uint16_t slave, uint16_t address, uint16_t length,
                                     std::vector<uint8_t> &out) {
  // Slave memory is reached by bus position, the EEPROM by fixed address; the two lookups are not
  // interchangeable.
  uint16_t position = 0;
  if (const uint32_t rc = position_of(slave, position); api_failed(rc)) return rc;
  std::vector<uint8_t> buffer(length);
  const uint32_t rc = EcatReadMemoryByPosIndex(handle(), 1, &position, address, length, buffer.data());
  if (!api_failed(rc)) out = std::move(buffer);
  return answered(rc);
}

uint32_t master_backend::memory_write(uint16_t slave, uint16_t address, const uint8_t *data,
                                      uint16_t length) {
  uint16_t position = 0;
  if (const uint32_t rc = position_of(slave, position); api_failed(rc)) return rc;
  return answered(EcatWriteMemoryByPosIndex(handle(), 1, &position, address, length, data));
}

// The master's records pass through as they are: they lie as the host's.
uint32_t master_backend::diagnostics(bool with_bus, const std::vector<uint16_t> &slaves,
                                     std::vector<uint8_t> &out) {
  void *h = handle();
  if (h == nullptr) return kApiInvalidSlave;
  _ECAT_MASTER_DIAGNOSTIC_INFO bus{};
  // One record per requested slave, in the order of `slaves`; the card API fills the array in
  // place, so it must have its full size before the call.
  std::vector<_ECAT_SLAVE_DIAGNOSTIC_INFO> records(slaves.size());
  const uint32_t rc = EcatGetDiagnostics(h, with_bus ? &bus : nullptr, static_cast<uint16_t>(slaves.size()),
                                         slaves.data(), records.data());
  // Returning before the first put keeps a failed query from adding a partial answer to `out`.
  if (api_failed(rc)) return rc;
  // The bus record, when asked for, comes first and the slave records follow. Nothing clears
  // `out`, so the caller passes it empty to get just this answer.
  if (with_bus) put(out, bus);
  for (const auto &r : records) put(out, r);
  return answered(rc);
}

uint32_t master_backend::diagnostic_states(bool with_word, const std::vector<uint16_t> &slaves,
                                           std::vector<uint8_t> &out) {
  void *h = handle();
  if (h == nullptr) return kApiInvalidSlave;
  uint32_t word = 0;
  std::vector<uint32_t> flags(slaves.size());
  std::vector<_ECAT_SII_CONST_CONTENT_SHORT> identities(slaves.size());
  const uint32_t rc = EcatGetSlaveDiagnosticStates(h, with_word ? &word : nullptr,
                                                   static_cast<uint16_t>(slaves.size()), slaves.data(),
                                                   flags.data(), identities.data());
  if (api_failed(rc)) return rc;
  // The parts lie one after another, not slave by slave: the optional word, all flags, then all
  // identities. With the word and 3 slaves, the flags start at byte 4 and the identities at byte
  // 16.
  if (with_word) put(out, word);
  for (const uint32_t f : flags) put(out, f);
  for (const auto &id : identities) put(out, id);
  return answered(rc);
}

// The card API has no neighbour query: the configured line, as the scripted
// back-end composes it.
uint32_t master_backend::link_status(size_t count, std::vector<uint8_t> &out) {
  // One slave more than asked is gathered, so that the last one's following neighbour is known.
  // With count 3, a bus of 10 slaves gives 4 entries and a bus of 3 gives 3.
  std::vector<line_slave> line(std::min<size_t>(count + 1, slave_count()));
  for (size_t i = 0; i < line.size(); ++i) {
    // The results of both lookups are ignored on purpose of the line: a slave that does not answer
    // keeps its place, so the entries after it do not shift.
    name(static_cast<uint32_t>(i), line[i].name);
    alias(static_cast<uint32_t>(i), line[i].alias);
  }
  // The count asked for is passed on, not the size of the line, which may be one larger or, on a
  // short bus, smaller.
  out = line_link_status(line, count);
  return kApiOk;
}

// run() makes the same reset itself after connecting, so each bus run starts with fresh
// statistics.
uint32_t master_backend::reset_statistics() {
  void *h = handle();
  return h == nullptr ? kApiInvalidSlave : answered(EcatResetStatistics(h));
}

std::optional<std::string> master_backend::next_error() {
  void *h = handle();
  if (h == nullptr) return std::nullopt;
  uint16_t severity = 0, location = 0;
  std::array<char, kErrorTextRoom> text{};
  uint32_t length = 0;
  const uint32_t rc = EcatGetLastError(h, &severity, &location, text.data(), text.size(), &length);
  // Compared with kApiOk and not tested with api_failed: kApiNoMoreItems is 0x0002, has bit 15
  // clear and would otherwise pass as an empty message.
  if (rc != kApiOk) return std::nullopt;
  // The reported length is capped at the 1024 bytes of the buffer. Severity and location are
  // fetched because the call returns them, but only the text is handed out.
  return std::string(text.data(), std::min<size_t>(length, text.size()));
}

}  // namespace ravnsim::card
