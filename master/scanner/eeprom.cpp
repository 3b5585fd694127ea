// The SII EEPROM through the ESC's EEPROM interface (0x0500-0x050B): take the
// EEPROM from the slaves' application side, write a command, poll until the
// ESC is done, move the data, give the EEPROM back. Every step serves all
// slaves of the call in one frame and keeps a result per slave.
#include <cstring>

#include "master/master_internal.h"
#include "scanner/scanner_internal.h"
#include "ravn/master/command.h"
#include "ravn/master/error.h"
#include "ravn/master/osal.h"

namespace ravn::scanner {
namespace {

constexpr uint16_t kStatusBytes = 6; // 0x0502-0x0507: control/status and word address
constexpr uint16_t kControlBytes = 2; // 0x0500-0x0501
// Preset step result of a slave that sits out an exchange: the error bit alone, so it differs from
// ECAT_S_OK.
constexpr uint32_t kSkip = ECAT_ERROR_BIT;
// Tested in the high byte of the saved pair (0x0501), while kOfferedToPdi is bit 0 of the low byte
// (0x0500); the equal values belong to different registers.
constexpr uint8_t kPdiHolds = 0x01;
constexpr uint8_t kOfferedToPdi = 0x01;

// Built from single bytes, so neither host byte order nor alignment matters: 0x34, 0x12 gives
// 0x1234.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Fills the first six bytes of an exchange that starts at 0x0502: the control word, then the
// 32-bit word address, both low byte first. Word 0x0107 becomes 07 01 00 00 in bytes 2 to 5.
void put_command(uint8_t* exchange, uint16_t control, uint32_t word) {
  exchange[0] = static_cast<uint8_t>(control);
  exchange[1] = static_cast<uint8_t>(control >> 8);
  for (int b = 0; b < 4; ++b) exchange[2 + b] = static_cast<uint8_t>(word >> (8 * b));
}

// The requested cycle time wins over the mailbox cycle time, and 1 ms serves when both are zero.
// Widening before the multiplication matters: 5,000,000 us is 5,000,000,000 ns, which does not fit
// 32 bits.
uint64_t poll_period_ns(const tagEcatMaster* master) {
  if (master->requestedCycleTimeUs != 0) return uint64_t{master->requestedCycleTimeUs} * 1000u;
  if (master->mailboxCycleTimeUs != 0) return uint64_t{master->mailboxCycleTimeUs} * 1000u;
  return 1000000u;
}

// Grows an array of the master's saved EEPROM control to `count` entries.
bool grow(uint16_t*& array, uint16_t count) {
  auto* grown = static_cast<uint16_t*>(EcatRealloc(array, uint32_t{count} * sizeof(uint16_t)));
  // The caller's pointer is replaced on success alone, so a failed call leaves it as it was.
  if (grown == nullptr) return false;
  array = grown;
  return true;
}

}  // namespace

// CRC-8 with polynomial 0x07, start value 0xFF, high bit first and no final inversion. The single
// byte 0xFE leaves 0x01 after the XOR; seven shifts bring it to 0x80 and the eighth yields 0x07. A
// length of zero returns 0xFF.
uint8_t sii_crc8(const uint8_t* data, uint32_t length) {
  uint8_t crc = 0xFF;
  for (uint32_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = static_cast<uint8_t>((crc & 0x80) != 0 ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

// One EEPROM operation over a list of slaves. The results array is always
// there (the caller's, or one of our own): a slave is in play while its
// result has no error bit and its position is not an empty entry.
class EepromOp {
 public:
  // A caller's results array is input as well as output: it is not cleared here, so a slave that
  // arrives with an error bit stays out of the whole operation. The arrays made here are expected
  // to start zeroed, as "no error" in own_ and "not taken" in taken_.
  EepromOp(tagEcatMaster* master, uint16_t count, const uint16_t* list, bool fixed, uint32_t* results,
           uint32_t retries)
      : master_(master),
        count_(count),
        list_(list),
        fixed_(fixed),
        own_(results == nullptr ? count : 0),
        results_(results != nullptr ? results : own_.get()),
        callerResults_(results != nullptr),
        retries_(retries),
        periodNs_(poll_period_ns(master)),
        taken_(count),
        stepResults_(count),
        flags_(count) {}

  // The constructor cannot report a failed allocation, so callers must check this before the first
  // step.
  bool ready() const { return results_ != nullptr && taken_ && stepResults_ && flags_; }
  bool caller_results() const { return callerResults_; }
  uint16_t count() const { return count_; }
  uint32_t* results() const { return results_; }
  uint32_t retries() const { return retries_; }

  // Empty entries exist in position lists alone. With station addresses the same number counts as
  // an ordinary address, and without a list no entry is empty.
  bool empty(uint16_t i) const { return !fixed_ && list_ != nullptr && list_[i] == kEmptyPosition; }
  bool in_play(uint16_t i) const { return !empty(i) && !negative(results_[i]); }
  // Counts the slaves still in play; the steps use zero as the sign that going on is pointless.
  uint16_t good() const {
    uint16_t n = 0;
    for (uint16_t i = 0; i < count_; ++i) n += in_play(i) ? 1 : 0;
    return n;
  }
  // Empty entries are passed over, so a gap in the position list does not make the call fail.
  bool any_failed() const {
    for (uint16_t i = 0; i < count_; ++i)
      if (!empty(i) && negative(results_[i])) return true;
    return false;
  }
  // The code must carry the error bit, since that bit is what keeps the slave out of the later
  // steps.
  void fail(uint16_t i, EcatResult code) { results_[i] = code; }
  void wait_period() const { EcatTimerNsSleep(periodNs_); }

  // One register exchange of the slaves marked in `who`; afterwards `who`
  // keeps only the slaves that did not answer. Slave i's bytes at
  // exchange + i x length.
  EcatResult exchange(uint8_t* who, bool write, uint16_t offset, uint16_t length, uint8_t* exchange) {
    bool any = false;
    for (uint16_t i = 0; i < count_; ++i) {
      // Each slave keeps its slot in the frame data whether marked or not, so the index i stays
      // the same in all arrays.
      stepResults_[i] = who[i] != 0 ? ECAT_S_OK : kSkip;
      any = any || who[i] != 0;
    }
    // With nobody marked no frame is sent, and that counts as success.
    if (!any) return ECAT_S_OK;
    const EcatResult r = register_access(
        {master_, count_, list_, fixed_, write, offset, length, exchange, 1, stepResults_.get()});
    // Judged by each slave's own result and not by r, so a retry goes just to those that are still
    // missing.
    for (uint16_t i = 0; i < count_; ++i)
      if (who[i] != 0 && stepResults_[i] == ECAT_S_OK) who[i] = 0;
    return r;
  }

  // A lost frame of the take or the give-back is sent again, as in the
  // other steps; one is sent when no retries are configured.
  uint32_t control_attempts() const { return retries_ > 0 ? retries_ : 1u; }
  // Returns the result of the last attempt, so an earlier lost frame is forgotten once a repeat
  // succeeds. Success can still leave slaves marked in `who`, which is why callers look at both.
  EcatResult control_write(uint8_t* who, uint8_t* pairs) {
    EcatResult r = ECAT_S_OK;
    for (uint32_t attempt = 0; attempt < control_attempts() && any(who, count_); ++attempt)
      r = exchange(who, true, ECAT_REG_EEPROM_CONFIG, kControlBytes, pairs);
    return r;
  }

  // Marks every slave in play in `who`.
  void mark_in_play(uint8_t* who) const {
    for (uint16_t i = 0; i < count_; ++i) who[i] = in_play(i) ? 1 : 0;
  }
  // The slaves still marked fail with `code`.
  void fail_marked(const uint8_t* who, EcatResult code) {
    for (uint16_t i = 0; i < count_; ++i)
      if (who[i] != 0) fail(i, code);
  }
  static bool any(const uint8_t* who, uint16_t count) {
    for (uint16_t i = 0; i < count; ++i)
      if (who[i] != 0) return true;
    return false;
  }

  // Reads 0x0500-0x0501 into the master's saved array, refuses slaves whose
  // application holds the EEPROM, and writes the pairs back with bit 0 of
  // 0x0500 cleared. The slaves whose write went through are taken.
  EcatResult take() {
    // The saved arrays grow and do not shrink here. Entries go by index in the call's list, not by
    // slave, so a give-back must use the same order. The count is raised after both arrays have
    // grown, which keeps it within the size of each.
    if (count_ > master_->eepromControlCount) {
      if (!grow(master_->eepromControlSaved, count_) || !grow(master_->eepromValuesWritten, count_))
        return ECAT_E_OUTOFMEMORY;
      master_->eepromControlCount = count_;
    }
    Array<uint8_t> pairs(size_t{count_} * kControlBytes);
    if (!pairs) return ECAT_E_OUTOFMEMORY;
    // `who` keeps the slaves that did not answer, `asked` those that took part.
    uint8_t* who = flags_.get();
    Array<uint8_t> asked(count_);
    if (!asked) return ECAT_E_OUTOFMEMORY;
    mark_in_play(who);
    std::memcpy(asked.get(), who, count_);
    // Each read clears the whole buffer: a slave's pair is kept as it answers.
    Array<uint8_t> pending(count_);
    if (!pending) return ECAT_E_OUTOFMEMORY;
    EcatResult r = ECAT_S_OK;
    for (uint32_t attempt = 0; attempt < control_attempts() && any(who, count_); ++attempt) {
      // The snapshot shows who was asked in this attempt: marked here and unmarked in `who`
      // afterwards means the slave answered just now.
      std::memcpy(pending.get(), who, count_);
      r = exchange(who, false, ECAT_REG_EEPROM_CONFIG, kControlBytes, pairs.get());
      for (uint16_t i = 0; i < count_; ++i)
        if (pending[i] != 0 && who[i] == 0) master_->eepromControlSaved[i] = le16(&pairs[size_t{i} * kControlBytes]);
    }
    for (uint16_t i = 0; i < count_; ++i)
      if (asked[i] != 0 && who[i] != 0) fail(i, stepResults_[i]);
    // Nothing has been written yet and no slave is marked as taken, so a give_back() after this
    // return sends nothing.
    if (ECAT_FAILED(r)) return r;
    // The exchange itself may succeed while no slave answered; that is reported as a wrong working
    // counter.
    if (good() == 0) return r == ECAT_S_OK ? ECAT_E_INVALID_WKC : r;
    bool refused = false;
    for (uint16_t i = 0; i < count_; ++i) {
      if (!in_play(i)) continue;
      const uint16_t saved = master_->eepromControlSaved[i];
      const uint8_t config = static_cast<uint8_t>(saved);
      const uint8_t pdi = static_cast<uint8_t>(saved >> 8);
      // A saved 0x0100 has low byte 0x00 and bit 0 of the high byte set, so the slave is refused.
      // A low byte of 0xFF exempts it from this test: 0x01FF passes.
      if (config < 0xFF && (pdi & kPdiHolds) != 0) {
        // Without a caller's array there is nowhere to name the refused slave, so one refusal ends
        // the call, still before any write. Otherwise just this slave drops out.
        if (!callerResults_) return ECAT_E_EEPROM_DENIED;
        fail(i, ECAT_E_EEPROM_DENIED);
        refused = true;
      }
    }
    if (good() == 0 && refused) return ECAT_E_EEPROM_DENIED;
    // Marked afresh, because the read emptied `who` and the refusals have since thinned out the
    // slaves in play.
    mark_in_play(who);
    std::memcpy(asked.get(), who, count_);
    for (uint16_t i = 0; i < count_; ++i) {
      // A saved 0x0001 is written as 0x0000. The saved value itself stays unchanged, because
      // give_back() restores from it.
      const uint16_t value = static_cast<uint16_t>(master_->eepromControlSaved[i] & ~uint16_t{kOfferedToPdi});
      if (asked[i] != 0) master_->eepromValuesWritten[i] = value;
      pairs[size_t{i} * 2] = static_cast<uint8_t>(value);
      pairs[size_t{i} * 2 + 1] = static_cast<uint8_t>(value >> 8);
    }
    r = control_write(who, pairs.get());
    // Runs before r is looked at: even if the last attempt failed, slaves that answered earlier
    // are recorded as taken and will be given back.
    for (uint16_t i = 0; i < count_; ++i) {
      if (asked[i] == 0) continue;
      if (who[i] != 0) fail(i, stepResults_[i]);
      else taken_[i] = 1;
    }
    if (!ECAT_FAILED(r) && good() == 0) return ECAT_E_INVALID_WKC;
    return r;
  }

  // Writes the saved pairs back to every slave that was taken.
  EcatResult give_back() {
    uint8_t* who = flags_.get();
    // Starts from taken_ and not from the slaves in play, so a slave whose read or write failed in
    // between gets its EEPROM control restored too.
    std::memcpy(who, taken_.get(), count_);
    if (!any(who, count_)) return ECAT_S_OK;
    Array<uint8_t> pairs(size_t{count_} * kControlBytes);
    if (!pairs) return ECAT_E_OUTOFMEMORY;
    for (uint16_t i = 0; i < count_; ++i) {
      pairs[size_t{i} * 2] = static_cast<uint8_t>(master_->eepromControlSaved[i]);
      pairs[size_t{i} * 2 + 1] = static_cast<uint8_t>(master_->eepromControlSaved[i] >> 8);
    }
    const EcatResult r = control_write(who, pairs.get());
    // Cleared whatever the outcome, so a second call finds nothing to do.
    std::memset(taken_.get(), 0, count_);
    if (ECAT_FAILED(r)) return r;
    return any(who, count_) ? ECAT_E_INVALID_WKC : ECAT_S_OK;
  }

  // Reads `bytes` from `byteOffset` of every slave in play into `buffer`
  // (slave i at buffer + i x bytes); the EEPROM is taken.
  EcatResult read_block(uint16_t byteOffset, uint16_t bytes, uint8_t* buffer, bool tolerate, bool idleCheck) {
    Array<uint8_t> exchangeBuffer(size_t{count_} * ECAT_EEPROM_READ_EXCHANGE);
    Array<uint8_t> who(count_);
    if (!exchangeBuffer || !who) return ECAT_E_OUTOFMEMORY;
    tagEcatEEPROMContext context{buffer, bytes, 0, 0, static_cast<uint8_t>(tolerate ? 1 : 0)};
    // Each round handles one chunk for all slaves in play: optional idle check, read command, then
    // polling until the data is there. A slave that fails one stage is left out of the following
    // ones.
    for (uint32_t done = 0; done < bytes; done += ECAT_EEPROM_CHUNK) {
      const uint16_t chunk = static_cast<uint16_t>(bytes - done < ECAT_EEPROM_CHUNK ? bytes - done : ECAT_EEPROM_CHUNK);
      // The EEPROM is addressed in 16-bit words, so byte 128 is word 64. This needs an even
      // byteOffset, which the callers ensure.
      const uint32_t word = byteOffset / 2u + done / 2u;
      context.chunkOffset = static_cast<uint16_t>(done);
      context.chunkLength = chunk;
      // Only the first round can find nobody in play here; later ones would have left at the end
      // of the previous chunk with ECAT_E_EEPROM_READ.
      if (good() == 0) return ECAT_E_INVALIDARG;

      if (idleCheck) {
        mark_in_play(who.get());
        for (uint32_t poll = 0; poll < retries_ && any(who.get(), count_); ++poll) {
          // The first look needs no pause because no command has been sent for this chunk yet; the
          // polls after the read command wait every time.
          if (poll != 0) wait_period();
          poll_status(who.get(), kStatusBytes, exchangeBuffer.get(), [&](uint16_t, const uint8_t* status) {
            return EcatEEPROMMemoryBlockReadWriteCheckEEPROMStatus(status, &context);
          });
        }
        fail_marked(who.get(), ECAT_E_EEPROM_READ);
        if (good() == 0) return ECAT_E_EEPROM_READ;
      }

      mark_in_play(who.get());
      // Built anew for each chunk, since the polls reuse this buffer for the slaves' answers.
      for (uint16_t i = 0; i < count_; ++i)
        put_command(&exchangeBuffer[size_t{i} * kStatusBytes], ECAT_EEPROM_CMD_READ, word);
      // With retries_ at zero no frame goes out and the marked slaves all fail just below.
      for (uint32_t attempt = 0; attempt < retries_ && any(who.get(), count_); ++attempt)
        exchange(who.get(), true, ECAT_REG_EEPROM_CONTROL, kStatusBytes, exchangeBuffer.get());
      fail_marked(who.get(), ECAT_E_EEPROM_READ);
      if (good() == 0) return ECAT_E_EEPROM_READ;

      mark_in_play(who.get());
      // Status and data come back in the same exchange, so no further frame is needed once a slave
      // is ready. A chunk of 4 bytes makes 10 per slave.
      const uint16_t length = static_cast<uint16_t>(kStatusBytes + chunk);
      for (uint32_t poll = 0; poll < retries_ && any(who.get(), count_); ++poll) {
        wait_period();
        poll_status(who.get(), length, exchangeBuffer.get(), [&](uint16_t i, const uint8_t* status) {
          return EcatEEPROMMemoryBlockRead_StoreData(status, &context, i);
        });
      }
      fail_marked(who.get(), ECAT_E_EEPROM_READ);
      if (good() == 0) return ECAT_E_EEPROM_READ;
    }
    return ECAT_S_OK;
  }

  // Writes `bytes` of `data` (slave i at data + i x bytes) word by word; the
  // EEPROM is taken. An odd count keeps the other byte of the last word.
  EcatResult write_block(uint16_t byteOffset, uint16_t bytes, const uint8_t* data, bool idleCheck) {
    Array<uint8_t> exchangeBuffer(size_t{count_} * ECAT_EEPROM_WRITE_EXCHANGE);
    Array<uint8_t> status(size_t{count_} * kStatusBytes);
    Array<uint8_t> pending(count_);
    Array<uint8_t> who(count_);
    Array<uint8_t> lastWord(size_t{count_} * 2);
    // Failures in here are reported as a write error, even a lack of memory.
    if (!exchangeBuffer || !status || !pending || !who || !lastWord) return ECAT_E_EEPROM_WRITE;
    // Three bytes at offset 0x10 end in the word at 0x12. That word is read first, so the byte at
    // 0x13 can be sent back unchanged. A slave whose read fails leaves play and is not written.
    if ((bytes & 1u) != 0) {
      // The ESC writes the whole word from 0x0508-0x0509.
      const EcatResult r = read_block(static_cast<uint16_t>(byteOffset + bytes - 1), 2, lastWord.get(), true, idleCheck);
      if (ECAT_FAILED(r)) return ECAT_E_EEPROM_WRITE;
    }
    // The cast only fits the context's pointer type; the result check that receives this context
    // does not touch the buffer.
    const tagEcatEEPROMContext context{const_cast<uint8_t*>(data), bytes, 0, 2, 1};
    // Rounded up, so 3 bytes take 2 words.
    const uint32_t words = (uint32_t{bytes} + 1u) / 2u;
    for (uint32_t w = 0; w < words && good() != 0; ++w) {
      const uint32_t at = w * 2u;
      const uint32_t word = byteOffset / 2u + w;
      // Two sets run side by side: `pending` holds the slaves whose current word is not confirmed,
      // `who` those still to answer the exchange or poll in progress.
      mark_in_play(pending.get());
      // One pass sends the word and waits for its outcome. A further pass repeats it for slaves
      // that refused, while those already done are not written again.
      for (uint32_t pass = 0; pass < retries_ && any(pending.get(), count_); ++pass) {
        for (uint16_t i = 0; i < count_; ++i) {
          uint8_t* x = &exchangeBuffer[size_t{i} * ECAT_EEPROM_WRITE_EXCHANGE];
          put_command(x, ECAT_EEPROM_CMD_WRITE | ECAT_EEPROM_WRITE_ENABLE, word);
          // With 3 bytes per slave, slave 1's second word starts at data[5], which is 1 x 3 + 2.
          const uint8_t* source = data + size_t{i} * bytes + at;
          x[6] = source[0];
          // In the second word of a 3-byte write, at + 1 is 3 and lies past the data, so the byte
          // read beforehand fills the high half.
          x[7] = at + 1u < bytes ? source[1] : lastWord[size_t{i} * 2 + 1];
        }
        std::memcpy(who.get(), pending.get(), count_);
        for (uint32_t attempt = 0; attempt < retries_ && any(who.get(), count_); ++attempt)
          exchange(who.get(), true, ECAT_REG_EEPROM_CONTROL, ECAT_EEPROM_WRITE_EXCHANGE, exchangeBuffer.get());
        fail_marked(who.get(), ECAT_E_EEPROM_WRITE);
        // Slaves that just failed must leave `pending` too, or the next pass would address them
        // again.
        for (uint16_t i = 0; i < count_; ++i) pending[i] = pending[i] != 0 && in_play(i) ? 1 : 0;
        if (good() == 0) return ECAT_E_EEPROM_WRITE;

        // Polled until busy clears; a refused write stays pending for the next pass.
        std::memcpy(who.get(), pending.get(), count_);
        for (uint32_t poll = 0; poll < retries_ && any(who.get(), count_); ++poll) {
          wait_period();
          poll_status(who.get(), kStatusBytes, status.get(), [&](uint16_t i, const uint8_t* s) {
            // Done and refused both end the polling of a slave, but only done removes it from
            // `pending`. The difference between the two sets is what triggers the next pass.
            const EcatResult verdict = EcatEEPROMMemoryBlockWrite_CheckResult(s, &context);
            if (verdict == ECAT_EEPROM_VERDICT_DONE) pending[i] = 0;
            return verdict == ECAT_EEPROM_VERDICT_WAIT ? verdict : ECAT_EEPROM_VERDICT_DONE;
          });
        }
        // Still busy after the last poll: the slave gets the read code, since it was the status
        // that did not arrive in time.
        fail_marked(who.get(), ECAT_E_EEPROM_READ);
        for (uint16_t i = 0; i < count_; ++i) pending[i] = pending[i] != 0 && in_play(i) ? 1 : 0;
        if (good() == 0) return ECAT_E_EEPROM_WRITE;
      }
      // Still refused after the last pass: the word was not written.
      fail_marked(pending.get(), ECAT_E_EEPROM_WRITE);
    }
    // Also reached when the last word failed for everybody, so write_eeprom() checks good() once
    // more.
    return ECAT_S_OK;
  }

 private:
  // One poll of 0x0502 for the slaves marked in `who`: a slave that answered
  // and whose verdict is done is unmarked.
  template <class Verdict>
  void poll_status(uint8_t* who, uint16_t length, uint8_t* buffer, Verdict verdict) {
    Array<uint8_t> asked(count_);
    // Leaves all marks as they are, so this counts as a poll without an answer and the caller's
    // loop goes on.
    if (!asked) return;
    std::memcpy(asked.get(), who, count_);
    exchange(who, false, ECAT_REG_EEPROM_CONTROL, length, buffer);
    for (uint16_t i = 0; i < count_; ++i) {
      if (asked[i] == 0) continue;
      // exchange() unmarks a slave as soon as it answers, but polling goes on until there is a
      // verdict. The mark is therefore set again and removed below only when the verdict is not to
      // wait.
      who[i] = 1;
      if (stepResults_[i] != ECAT_S_OK) continue;
      if (verdict(i, &buffer[size_t{i} * length]) != ECAT_EEPROM_VERDICT_WAIT) who[i] = 0;
    }
  }

  tagEcatMaster* master_;
  uint16_t count_;
  const uint16_t* list_;
  bool fixed_;
  // Must stay declared before results_, which is initialised from it; members are initialised in
  // this order and not in that of the constructor's list.
  Array<uint32_t> own_;
  uint32_t* results_;
  bool callerResults_;
  uint32_t retries_;
  uint64_t periodNs_;
  // Set per slave by take() and consumed by give_back(); it does not depend on the slave's result.
  Array<uint8_t> taken_;
  Array<uint32_t> stepResults_;
  // Scratch marks shared by take() and give_back(), each of which fills them before use. The block
  // transfers bring their own arrays.
  Array<uint8_t> flags_;
};

namespace {

// Lets the position and station address entry points share one read and one write path. The entry
// points fill it by position, so the order of the fields matters.
struct BlockCall {
  tagEcatMaster* master;
  uint16_t count;
  const uint16_t* list;
  bool fixed;
  uint16_t byteOffset;
  uint16_t bytes;
  uint8_t* buffer;
  uint32_t* results;
};

EcatResult read_eeprom(const BlockCall& c, bool tolerate) {
  if (c.master == nullptr) return ECAT_E_INVALIDPOINTER;
  // An odd offset is refused because commands address whole words; an odd length is allowed.
  if (c.buffer == nullptr || c.bytes == 0 || (c.byteOffset & 1u) != 0) return ECAT_E_INVALIDARG;
  master::LockGuard lock(c.master, ECAT_SEGMENT_SCANNER);
  // Slaves that are skipped or fail leave zeros wherever no chunk arrived, not the caller's old
  // bytes.
  std::memset(c.buffer, 0, size_t{c.count} * c.bytes);
  EepromOp op(c.master, c.count, c.list, c.fixed, c.results, params(c.master)->ss_eeprom_read_retries);
  if (!op.ready()) return ECAT_E_OUTOFMEMORY;
  EcatResult r = op.take();
  // The idle check before each chunk is made for slaves addressed by position, not for station
  // addresses.
  if (!ECAT_FAILED(r)) r = op.read_block(c.byteOffset, c.bytes, c.buffer, tolerate, !c.fixed);
  // Runs even after a failed take, which may have taken some of the slaves. Its own error counts
  // only if nothing failed before.
  const EcatResult given = op.give_back();
  if (!ECAT_FAILED(r) && ECAT_FAILED(given)) r = given;
  // Without a results array a single failed slave fails the call. With one, the call can succeed
  // and the caller has to look at each entry.
  if (!ECAT_FAILED(r) && !op.caller_results() && op.any_failed()) r = ECAT_E_EEPROM_READ;
  return r;
}

EcatResult write_eeprom(const BlockCall& c) {
  if (c.master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (c.buffer == nullptr || c.bytes == 0 || (c.byteOffset & 1u) != 0) return ECAT_E_INVALIDARG;
  master::LockGuard lock(c.master, ECAT_SEGMENT_SCANNER);
  EepromOp op(c.master, c.count, c.list, c.fixed, c.results, params(c.master)->ss_eeprom_write_retries);
  if (!op.ready()) return ECAT_E_EEPROM_WRITE;
  EcatResult r = op.take();
  // The reason for a failed take, a refusal by the application side included, is folded into the
  // write error.
  if (ECAT_FAILED(r)) r = ECAT_E_EEPROM_WRITE;
  else r = op.write_block(c.byteOffset, c.bytes, c.buffer, !c.fixed);
  if (ECAT_FAILED(op.give_back()) && !ECAT_FAILED(r)) r = ECAT_E_EEPROM_WRITE;
  if (ECAT_FAILED(r)) return r;
  if (!op.caller_results() && op.any_failed()) return ECAT_E_EEPROM_READ;
  // Here the caller has an array, or no slave failed; a call that leaves nobody in play is still
  // an error.
  if (op.good() == 0) return ECAT_E_EEPROM_WRITE;
  return ECAT_S_OK;
}

// The take or the give-back alone, by position or by station address.
EcatResult control_call(tagEcatMaster* master, uint16_t count, const uint16_t* list, int8_t byFixed,
                        uint32_t* results, bool give) {
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (count == 0 || (byFixed != 0 && list == nullptr)) return ECAT_E_INVALIDARG;
  master::LockGuard lock(master, ECAT_SEGMENT_SCANNER);
  if (give) {
    // Entries beyond the saved count hold nothing to restore. A give-back therefore needs an
    // earlier take of at least as many slaves, listed in the same order.
    if (count > master->eepromControlCount) return ECAT_E_INVALIDARG;
    Array<uint8_t> pairs(size_t{count} * 2);
    if (!pairs) return ECAT_E_OUTOFMEMORY;
    for (uint16_t i = 0; i < count; ++i) {
      pairs[size_t{i} * 2] = static_cast<uint8_t>(master->eepromControlSaved[i]);
      pairs[size_t{i} * 2 + 1] = static_cast<uint8_t>(master->eepromControlSaved[i] >> 8);
    }
    return register_access({master, count, list, byFixed != 0, true, ECAT_REG_EEPROM_CONFIG, 2, pairs.get(), 1,
                            results});
  }
  // Zero retries still means one attempt for each of the two take exchanges.
  EepromOp op(master, count, list, byFixed != 0, results, 0);
  if (!op.ready()) return ECAT_E_OUTOFMEMORY;
  // Nothing is given back when op goes away: the slaves stay taken until EcatWriteEEPROMControl()
  // restores the pairs that this call saved.
  return op.take();
}

}  // namespace
}  // namespace ravn::scanner

using ravn::scanner::BlockCall;

extern "C" {

// Takes the EEPROM as well as reading its control bytes, so a successful call is to be paired with
// EcatWriteEEPROMControl().
RAVN_EXPORT EcatResult EcatReadEEPROMControlAndState(tagEcatMaster* master, uint16_t count, const uint16_t* addresses,
                                                     int8_t byFixedAddress, uint32_t* results) {
  return ravn::scanner::control_call(master, count, addresses, byFixedAddress, results, false);
}

RAVN_EXPORT EcatResult EcatWriteEEPROMControl(tagEcatMaster* master, uint16_t count, const uint16_t* addresses,
                                              int8_t byFixedAddress, uint32_t* results) {
  return ravn::scanner::control_call(master, count, addresses, byFixedAddress, results, true);
}

// A null position list is accepted here, unlike in the station address variant.
RAVN_EXPORT EcatResult EcatReadEEPROMMemoryBlockFromSlaves(tagEcatMaster* master, uint16_t count,
                                                           const uint16_t* positions, uint16_t byteOffset,
                                                           uint8_t tolerateDeviceInfoError, uint16_t bytes,
                                                           uint8_t* buffer, uint32_t* results) {
  if (count == 0) return ECAT_E_INVALIDARG;
  return ravn::scanner::read_eeprom({master, count, positions, false, byteOffset, bytes, buffer, results},
                                    tolerateDeviceInfoError != 0);
}

RAVN_EXPORT EcatResult EcatReadEEPROMMemoryBlockFromSlavesByFixAddress(tagEcatMaster* master, uint16_t count,
                                                                       const uint16_t* addresses,
                                                                       uint16_t byteOffset, uint16_t bytes,
                                                                       uint8_t* buffer, uint32_t* results) {
  // An empty call yields ECAT_E_FAIL here, while the other block functions answer
  // ECAT_E_INVALIDARG.
  if (count == 0) return ECAT_E_FAIL;
  if (addresses == nullptr) return ECAT_E_INVALIDARG;
  return ravn::scanner::read_eeprom({master, count, addresses, true, byteOffset, bytes, buffer, results}, false);
}

RAVN_EXPORT EcatResult EcatWriteEEPROMMemoryBlockToSlaves(tagEcatMaster* master, uint16_t count,
                                                          const uint16_t* positions, uint16_t byteOffset,
                                                          uint16_t bytes, const uint8_t* data, uint32_t* results) {
  if (count == 0) return ECAT_E_INVALIDARG;
  return ravn::scanner::write_eeprom(
      {master, count, positions, false, byteOffset, bytes, const_cast<uint8_t*>(data), results});
}

RAVN_EXPORT EcatResult EcatWriteEEPROMMemoryBlockToSlavesByFixAddress(tagEcatMaster* master, uint16_t count,
                                                                      const uint16_t* addresses, uint16_t byteOffset,
                                                                      uint16_t bytes, const uint8_t* data,
                                                                      uint32_t* results) {
  if (count == 0 || addresses == nullptr) return ECAT_E_INVALIDARG;
  return ravn::scanner::write_eeprom(
      {master, count, addresses, true, byteOffset, bytes, const_cast<uint8_t*>(data), results});
}

RAVN_EXPORT EcatResult EcatUpdateEEPROMChecksum(tagEcatMaster* master, uint16_t count, const uint16_t* positions,
                                                uint32_t* results) {
  using ravn::scanner::Array;
  constexpr uint16_t kArea = 14; // words 0-6 of the configuration area
  constexpr uint16_t kChecksumOffset = 14;
  if (master == nullptr) return ECAT_E_INVALIDPOINTER;
  if (count == 0 || positions == nullptr) return ECAT_E_INVALIDARG;
  // Held across the read and the write so that they belong together. Both calls lock again, so the
  // lock must allow nesting in one thread.
  ravn::master::LockGuard lock(master, ECAT_SEGMENT_SCANNER);
  Array<uint8_t> area(size_t{count} * kArea);
  Array<uint8_t> words(size_t{count} * 2);
  if (!area || !words) return ECAT_E_OUTOFMEMORY;
  // Device info errors are tolerated, as the idle check would otherwise wait on a slave that
  // reports one until it fails.
  const EcatResult r = EcatReadEEPROMMemoryBlockFromSlaves(master, count, positions, 0, 1, kArea, area.get(), results);
  if (ECAT_FAILED(r)) return r;
  // The CRC over bytes 0 to 13 goes into the low byte of word 7, which is byte 14.
  for (uint16_t i = 0; i < count; ++i) words[size_t{i} * 2] = ravn::scanner::sii_crc8(&area[size_t{i} * kArea], kArea);
  // The same results array is passed on, so a slave whose read failed is left out of the write and
  // keeps its old checksum.
  return EcatWriteEEPROMMemoryBlockToSlaves(master, count, positions, kChecksumOffset, 2, words.get(), results);
}

RAVN_EXPORT EcatResult EcatEEPROMMemoryBlockReadWriteCheckEEPROMStatus(const uint8_t* exchange,
                                                                       const tagEcatEEPROMContext* context) {
  if (exchange == nullptr || context == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint16_t status = ravn::scanner::le16(exchange);
  uint16_t pending = ECAT_EEPROM_CMD_READ | ECAT_EEPROM_CMD_RELOAD;
  // When not tolerated, the error bit looks like a command still pending: the slave is polled
  // until the retries run out and then fails.
  if (context->tolerateDeviceInfo == 0) pending |= ECAT_EEPROM_DEVICE_INFO_ERROR;
  return (status & pending) != 0 ? ECAT_EEPROM_VERDICT_WAIT : ECAT_EEPROM_VERDICT_DONE;
}

RAVN_EXPORT EcatResult EcatEEPROMMemoryBlockRead_StoreData(const uint8_t* exchange,
                                                           const tagEcatEEPROMContext* context, uint16_t slave) {
  if (exchange == nullptr || context == nullptr || context->buffer == nullptr) return ECAT_E_INVALIDPOINTER;
  // Keeps the copy inside the slave's own part of the buffer. With 20 bytes per slave, offset 16
  // and length 4 just fit, while length 8 would reach into the next slave's bytes.
  if (context->chunkLength > ECAT_EEPROM_CHUNK || context->chunkOffset + context->chunkLength > context->bytes)
    return ECAT_E_INVALIDARG;
  const uint16_t status = ravn::scanner::le16(exchange);
  // An acknowledge error also answers "wait", so such a slave is polled on and fails when the
  // retries are used up.
  if ((status & (ECAT_EEPROM_CMD_READ | ECAT_EEPROM_ACK_ERROR | ECAT_EEPROM_BUSY)) != 0)
    return ECAT_EEPROM_VERDICT_WAIT;
  // For slave 2 with 20 bytes each and chunk offset 8, the data lands at buffer + 48.
  std::memcpy(context->buffer + size_t{slave} * context->bytes + context->chunkOffset,
              exchange + (ECAT_REG_EEPROM_DATA - ECAT_REG_EEPROM_CONTROL), context->chunkLength);
  return ECAT_EEPROM_VERDICT_DONE;
}

RAVN_EXPORT EcatResult EcatEEPROMMemoryBlockWrite_CheckResult(const uint8_t* exchange,
                                                              const tagEcatEEPROMContext* context) {
  if (exchange == nullptr || context == nullptr) return ECAT_E_INVALIDPOINTER;
  const uint16_t status = ravn::scanner::le16(exchange);
  // Busy is tested first, so the error bits are judged only after the ESC has finished the write.
  if ((status & ECAT_EEPROM_BUSY) != 0) return ECAT_EEPROM_VERDICT_WAIT;
  if ((status & (ECAT_EEPROM_ACK_ERROR | ECAT_EEPROM_WRITE_ENABLE_ERROR)) != 0) return ECAT_EEPROM_VERDICT_RETRY;
  return ECAT_EEPROM_VERDICT_DONE;
}

}  // extern "C"
