// FoE helpers (a local file to or from a slave's file) and the emergency
// helpers.
#include <cstdio>

#include "ravn/master/qel.h"
#include "ravn/master/qel_samples.h"

namespace {

constexpr size_t kPiece = 512;
constexpr uint16_t kFoERead = 1;
constexpr uint16_t kFoEWrite = 2;
constexpr EcatResult kFileOpen = 0x8050;

// Offers the piece until the slave took all of it: a write takes what fits.
bool write_all(void* hMaster, uint16_t slave, const uint8_t* data, size_t n) {
  size_t done = 0;
  while (done < n) {
    // In: the bytes still to send; out: the bytes taken. If 200 of 512 are taken, the next call
    // offers 312 from offset 200.
    uint32_t length = static_cast<uint32_t>(n - done);
    if (ECAT_FAILED(QELFoEWrite(hMaster, slave, data + done, &length))) return false;
    done += length;
  }
  return true;
}

// The FoE file is closed on failure too: an open one would refuse the next.
EcatResult fail(void* hMaster, uint16_t slave, FILE* local) {
  QELFoEClose(hMaster, slave);
  std::fclose(local);
  return ECAT_E_FAIL;
}

}  // namespace

extern "C" {

RAVN_EXPORT EcatResult QELMbxFoE_Write(void* hMaster, uint16_t slave, const char* localPath, const char* slaveFile) {
  // The local file is opened first, so a missing one is reported as 0x8050 without opening
  // anything on the slave.
  FILE* local = localPath != nullptr ? std::fopen(localPath, "rb") : nullptr;
  if (local == nullptr) return kFileOpen;
  if (ECAT_FAILED(QELFoEOpen(hMaster, slave, slaveFile, 0, kFoEWrite))) {
    std::fclose(local);
    return ECAT_E_FAIL;
  }
  uint8_t piece[kPiece];
  for (;;) {
    // A local file of 1200 bytes goes out as pieces of 512, 512 and 176. An empty one sends no
    // piece, only the open and the close.
    const size_t n = std::fread(piece, 1, sizeof piece, local);
    if (n == 0) break;
    if (!write_all(hMaster, slave, piece, n)) return fail(hMaster, slave, local);
  }
  // fread gives 0 both at the end of the file and on a read error; only ferror tells them apart,
  // and without it a truncated transfer would count as complete.
  if (std::ferror(local) != 0) return fail(hMaster, slave, local);
  const EcatResult closed = QELFoEClose(hMaster, slave);
  std::fclose(local);
  return ECAT_FAILED(closed) ? ECAT_E_FAIL : ECAT_S_OK;
}

RAVN_EXPORT EcatResult QELMbxFoE_Read(void* hMaster, uint16_t slave, const char* localPath, const char* slaveFile) {
  // Mode "wb" creates or empties the local file before the slave is asked, so a read that fails
  // later leaves a local file that is empty or partly written.
  FILE* local = localPath != nullptr ? std::fopen(localPath, "wb") : nullptr;
  if (local == nullptr) return ECAT_E_FAIL;
  if (ECAT_FAILED(QELFoEOpen(hMaster, slave, slaveFile, 0, kFoERead))) {
    std::fclose(local);
    return ECAT_E_FAIL;
  }
  uint8_t piece[kPiece];
  for (;;) {
    // Reset on each round, because the call overwrites the room given with the number of bytes
    // received.
    uint32_t length = sizeof piece;
    const EcatResult r = QELFoERead(hMaster, slave, piece, &length);
    if (ECAT_FAILED(r)) return fail(hMaster, slave, local);
    // Checked before the write, so that fwrite does not read past the end of the piece.
    if (length > sizeof piece) return fail(hMaster, slave, local);
    if (length > 0 && std::fwrite(piece, 1, length, local) != length) return fail(hMaster, slave, local);
    // Only ECAT_S_OK with 0 bytes marks the end; another success code with no data just leads to
    // the next read.
    if (r == ECAT_S_OK && length == 0) break;
  }
  const EcatResult closed = QELFoEClose(hMaster, slave);
  // fclose writes out what stdio still buffers, so a full disk may show up only here. Both closes
  // run before either result is judged.
  const bool flushed = std::fclose(local) == 0;
  return ECAT_FAILED(closed) || !flushed ? ECAT_E_FAIL : ECAT_S_OK;
}

RAVN_EXPORT EcatResult QELMbxEmg_GetMessagesCount(void* hMaster, uint16_t slave, uint16_t* count) {
  return QELGetSlaveEmgMessagesCount(hMaster, slave, count);
}

RAVN_EXPORT EcatResult QELMbxEmg_PrintMessages(void* hMaster, uint16_t slave) {
  uint16_t count = 0;
  EcatResult r = QELGetSlaveEmgMessagesCount(hMaster, slave, &count);
  if (ECAT_FAILED(r)) return r;
  for (uint16_t i = 0; i < count; ++i) {
    uint16_t code = 0;
    uint8_t data[5] = {};
    uint64_t timeNs = 0;
    r = QELGetSlaveNextEmgMessage(hMaster, slave, 1, &code, data, &timeNs);
  }
  return r;
}

}  // extern "C"
