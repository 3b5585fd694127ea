// Parameter tables and attribute rules of the ENI reader: how the text of a
// parameter element or an attribute becomes a field of its owner's
// descriptor. A value that does not convert is reported and leaves the field
// and its presence bit as they were.
#include <cstddef>
#include <cstring>

#include "eni_convert.h"
#include "ravn/master/osal.h"
#include "reader_internal.h"

using namespace ravn::eni;

namespace {

// Selects how apply() turns text into a field, and with it how many bytes are written there. The
// kind named in a table must therefore fit the type of the member whose offset stands beside it;
// nothing checks this at compile time.
enum class Conv : uint8_t {
  Dword,
  // Stored in four bytes like Dword; only the text converter differs.
  Sdword,
  Word,
  Byte,
  Bool01,   // WORD that must be 0 or 1, stored in a byte
  NonZero,  // WORD stored as 1 when not 0, in a byte
  Str,
  Hex,      // owned bytes with a length field
  Mac,      // six bytes in place
  Flag,     // presence only
};

// One line of a table: a path below the owning element, how its text is converted, and where the
// result goes in the descriptor. The tables are searched by find() and carried out by apply(), so
// a plain new parameter needs a line here and no new code.
struct Rule {
  const char* path;
  // Limits a path to 255 characters; it is compared before the text so that "DC" does not match
  // "DC/Type".
  uint8_t path_length;
  Conv conv;
  // Counted from the start of the descriptor that is passed as base, so a table may only be used
  // with its own descriptor type. Sixteen bits are kept, so the member must begin within the first
  // 64 KiB.
  uint16_t offset;
  // Set in the descriptor's presence word after a successful store. 0 means the parameter leaves
  // no trace there, and run_table() then cannot recognise a repeat of it.
  uint32_t bit;
  uint16_t length_offset;
  // 2 stores the length as a 16-bit value, any other width as 32 bits. It must match the member,
  // or its neighbour is overwritten or half the length is left stale.
  uint8_t length_width;
  uint32_t capacity;  // Hex: most bytes, 0 = no limit
};

// Being constexpr, it lets the tables be built at compile time with the lengths already in place.
constexpr uint8_t length_of(const char* path) {
  uint8_t n = 0;
  while (path[n] != '\0') ++n;
  return n;
}

// Makes a rule without a separate length member; the bit may be left out for descriptors that keep
// no presence for the value.
constexpr Rule field(const char* path, Conv conv, size_t offset, uint32_t bit = 0) {
  return Rule{path, length_of(path), conv, static_cast<uint16_t>(offset), bit, 0, 0, 0};
}

// Makes a rule for a byte string of variable size, which fills two members: the pointer to the
// owned bytes and their count.
constexpr Rule hex(const char* path, size_t offset, uint32_t bit, size_t length_offset, uint8_t width,
                   uint32_t capacity) {
  return Rule{path,  length_of(path), Conv::Hex, static_cast<uint16_t>(offset), bit, static_cast<uint16_t>(length_offset),
              width, capacity};
}

#define F(type, member) offsetof(type, member)

using M = tagEcatDescMaster;
// The three EoE limits share one presence bit, so that bit tells only that at least one of them
// was stored. This table runs without a repeat check; with one, the second and third limit would
// be taken for repeats.
constexpr Rule kMasterRules[] = {
    field("Info/Name", Conv::Str, F(M, Name), ECAT_DESC_MASTER_NAME),
    field("Info/Destination", Conv::Mac, F(M, Destination), ECAT_DESC_MASTER_DESTINATION),
    field("Info/Source", Conv::Mac, F(M, Source), ECAT_DESC_MASTER_SOURCE),
    field("Info/EtherType", Conv::Word, F(M, EtherType), ECAT_DESC_MASTER_ETHERTYPE),
    field("MailboxStates/StartAddr", Conv::Dword, F(M, MailboxStatesStartAddr), ECAT_DESC_MASTER_MBXSTATES_STARTADDR),
    field("MailboxStates/Count", Conv::Dword, F(M, MailboxStatesCount), ECAT_DESC_MASTER_MBXSTATES_COUNT),
    field("EoE/MaxPorts", Conv::Dword, F(M, EoEMaxPorts), ECAT_DESC_MASTER_EOE),
    field("EoE/MaxFrames", Conv::Dword, F(M, EoEMaxFrames), ECAT_DESC_MASTER_EOE),
    field("EoE/MaxMACs", Conv::Dword, F(M, EoEMaxMACs), ECAT_DESC_MASTER_EOE),
    field("DC/TimeOut", Conv::Dword, F(M, DCTimeOut), ECAT_DESC_MASTER_DC_TIMEOUT),
    field("DC/Type", Conv::Word, F(M, DCType), ECAT_DESC_MASTER_DC_TYPE),
    field("DC/ReferenceClock", Conv::Byte, F(M, DCReferenceClock), ECAT_DESC_MASTER_DC_REFERENCECLOCK),
    field("DC/MasterTimeAsRef", Conv::Byte, F(M, DCMasterTimeAsRef), ECAT_DESC_MASTER_DC_MASTERTIMEASREF),
    field("DCUserShiftTime", Conv::Dword, F(M, DCUserShiftTime), ECAT_DESC_MASTER_DCUSERSHIFTTIME),
    field("CycleTime", Conv::Dword, F(M, CycleTime), ECAT_DESC_MASTER_CYCLETIME),
    field("MaxFrameSize", Conv::Word, F(M, MaxFrameSize), ECAT_DESC_MASTER_MAXFRAMESIZE),
    field("SeparateIOUpdate", Conv::Byte, F(M, SeparateIOUpdate), ECAT_DESC_MASTER_SEPARATEIOUPDATE),
};

using S = tagEcatDescSlave;
// Runs with Once::ReportRepeat, so each rule needs a bit of its own. The "DC" line stores nothing
// and only marks that the element was there, while its children have their own paths and bits.
constexpr Rule kSlaveRules[] = {
    field("Recv/Length", Conv::Dword, F(S, RecvLength), ECAT_DESC_SLAVE_RECVLENGTH),
    field("DC", Conv::Flag, 0, ECAT_DESC_SLAVE_DC),
    field("DC/ReferenceClock", Conv::Dword, F(S, DCReferenceClock), ECAT_DESC_SLAVE_DC_REFERENCECLOCK),
    field("DC/CycleTime0", Conv::Dword, F(S, DCCycleTime0), ECAT_DESC_SLAVE_DC_CYCLETIME0),
    field("DC/CycleTime1", Conv::Dword, F(S, DCCycleTime1), ECAT_DESC_SLAVE_DC_CYCLETIME1),
    field("DC/ShiftTime", Conv::Dword, F(S, DCShiftTime), ECAT_DESC_SLAVE_DC_SHIFTTIME),
    hex("ExternalDriverData", F(S, ExternalDriverData), ECAT_DESC_SLAVE_EXTERNALDRIVERDATA,
        F(S, ExternalDriverDataLength), 4, 0),
};

// Fills the same descriptor and the same presence word as kSlaveRules. A bit shared between the
// two tables would make the first parameter block the second as a repeat.
constexpr Rule kSlaveInfoRules[] = {
    field("Name", Conv::Str, F(S, Name), ECAT_DESC_SLAVE_NAME),
    field("PhysAddr", Conv::Word, F(S, PhysAddr), ECAT_DESC_SLAVE_PHYSADDR),
    field("AutoIncAddr", Conv::Word, F(S, AutoIncAddr), ECAT_DESC_SLAVE_AUTOINCADDR),
    field("VendorId", Conv::Sdword, F(S, VendorId), ECAT_DESC_SLAVE_VENDORID),
    field("ProductCode", Conv::Sdword, F(S, ProductCode), ECAT_DESC_SLAVE_PRODUCTCODE),
    field("RevisionNo", Conv::Sdword, F(S, RevisionNo), ECAT_DESC_SLAVE_REVISIONNO),
    field("SerialNo", Conv::Sdword, F(S, SerialNo), ECAT_DESC_SLAVE_SERIALNO),
};

using PD = tagEcatDescProcessData;
// Used with Once::IgnoreRepeat: the first value that converts is kept. A refused value sets no
// bit, so a later one can still be stored.
constexpr Rule kProcessDataRules[] = {
    field("Send/BitStart", Conv::Dword, F(PD, SendBitStart), ECAT_DESC_PD_SEND_BITSTART),
    field("Send/BitLength", Conv::Dword, F(PD, SendBitLength), ECAT_DESC_PD_SEND_BITLENGTH),
    field("Recv/BitStart", Conv::Dword, F(PD, RecvBitStart), ECAT_DESC_PD_RECV_BITSTART),
    field("Recv/BitLength", Conv::Dword, F(PD, RecvBitLength), ECAT_DESC_PD_RECV_BITLENGTH),
};

using SM = tagEcatDescSyncMgrSettings;
// These rules carry no presence bits, and sync_manager() passes no presence word. Type and Pdo are
// missing here because that function handles them itself.
constexpr Rule kSyncMgrRules[] = {
    field("MinSize", Conv::Dword, F(SM, MinSize)),           field("MaxSize", Conv::Dword, F(SM, MaxSize)),
    field("DefaultSize", Conv::Dword, F(SM, DefaultSize)),   field("StartAddress", Conv::Dword, F(SM, StartAddress)),
    field("ControlByte", Conv::Dword, F(SM, ControlByte)),   field("Enable", Conv::Bool01, F(SM, Enable)),
    field("Virtual", Conv::Bool01, F(SM, Virtual)),
};

using PDO = tagEcatDescRxTxPdo;
// Exclude is handled in pdo(), which also takes every path that is not found here.
constexpr Rule kPdoRules[] = {
    field("Index", Conv::Dword, F(PDO, Index)),
    field("Name", Conv::Str, F(PDO, Name)),
};

// Attribute names are looked up like paths, in a table apart from the child elements, so an
// element called "Fixed" is not mistaken for the attribute.
constexpr Rule kPdoAttributes[] = {
    field("Fixed", Conv::Byte, F(PDO, Fixed)),        field("Mandatory", Conv::Byte, F(PDO, Mandatory)),
    field("Virtual", Conv::Byte, F(PDO, Virtual)),    field("Sm", Conv::Dword, F(PDO, Sm)),
    field("Su", Conv::Dword, F(PDO, Su)),             field("PdoOrder", Conv::Dword, F(PDO, PdoOrder)),
    field("OSFac", Conv::Dword, F(PDO, OSFac)),       field("OSMin", Conv::Dword, F(PDO, OSMin)),
    field("OSMax", Conv::Dword, F(PDO, OSMax)),       field("OSIndexInc", Conv::Dword, F(PDO, OSIndexInc)),
};

using E = tagEcatDescPdoEntry;
// Every rule has its own bit because entry() ignores repeats by it. DataType is left out since it
// fills two members and may be replaced.
constexpr Rule kEntryRules[] = {
    field("Index", Conv::Word, F(E, Index), ECAT_DESC_ENTRY_INDEX),
    field("SubIndex", Conv::Word, F(E, SubIndex), ECAT_DESC_ENTRY_SUBINDEX),
    field("BitLen", Conv::Dword, F(E, BitLen), ECAT_DESC_ENTRY_BITLEN),
    field("Name", Conv::Str, F(E, Name), ECAT_DESC_ENTRY_NAME),
    field("Comment", Conv::Str, F(E, Comment), ECAT_DESC_ENTRY_COMMENT),
    field("DScale", Conv::Str, F(E, DScale), ECAT_DESC_ENTRY_DSCALE),
};

using IC = tagEcatDescInitCmd;
// Two spellings, BeforeSlaves and BeforeSlave, lead to the same byte and bit. Data fills the
// DataLength member too but sets only its own bit; init_cmd() needs that difference to tell which
// of the two came first.
constexpr Rule kInitCmdRules[] = {
    field("BeforeSlaves", Conv::NonZero, F(IC, BeforeSlave), ECAT_DESC_INITCMD_BEFORESLAVE),
    field("BeforeSlave", Conv::NonZero, F(IC, BeforeSlave), ECAT_DESC_INITCMD_BEFORESLAVE),
    field("Comment", Conv::Str, F(IC, Comment), ECAT_DESC_INITCMD_COMMENT),
    field("Cmd", Conv::Byte, F(IC, Cmd), ECAT_DESC_INITCMD_CMD),
    field("Idx", Conv::Byte, F(IC, Idx), ECAT_DESC_INITCMD_IDX),
    hex("Data", F(IC, Data), ECAT_DESC_INITCMD_DATA, F(IC, DataLength), 4, ECAT_XML_MAX_DATA),
    field("DataLength", Conv::Dword, F(IC, DataLength), ECAT_DESC_INITCMD_DATALENGTH),
    hex("Validate/Data", F(IC, ValidateData), ECAT_DESC_INITCMD_VALIDATE_DATA, F(IC, ValidateDataLength), 2,
        ECAT_XML_MAX_DATA),
    hex("Validate/DataMask", F(IC, ValidateDataMask), ECAT_DESC_INITCMD_VALIDATE_MASK,
        F(IC, ValidateDataMaskLength), 2, ECAT_XML_MAX_DATA),
    field("Validate/Timeout", Conv::Dword, F(IC, ValidateTimeout), ECAT_DESC_INITCMD_VALIDATE_TIMEOUT),
    field("Cnt", Conv::Word, F(IC, Cnt), ECAT_DESC_INITCMD_CNT),
    field("Retries", Conv::Word, F(IC, Retries), ECAT_DESC_INITCMD_RETRIES),
};

constexpr Rule kHotConnectRules[] = {
    field("GroupMemberCnt", Conv::Word, F(tagEcatDescHotConnect, GroupMemberCnt)),
};

using FR = tagEcatDescFrame;
// Serves both the child elements and the attributes of a frame, as both reach it through frame().
constexpr Rule kFrameRules[] = {
    field("Type", Conv::Word, F(FR, Type), ECAT_DESC_FRAME_TYPE),
    field("CycleTimeShiftFactor", Conv::Word, F(FR, CycleTimeShiftFactor), ECAT_DESC_FRAME_CYCLETIMESHIFTFACTOR),
};

using CC = tagEcatDescCyclicCmd;
// State, the address forms and OwnerPhysAddr are absent because cyclic_cmd() takes them first:
// they are lists, or exclude each other, which a single rule cannot express.
constexpr Rule kCyclicCmdRules[] = {
    field("Comment", Conv::Str, F(CC, Comment), ECAT_DESC_CCMD_COMMENT),
    field("Cmd", Conv::Byte, F(CC, Cmd), ECAT_DESC_CCMD_CMD),
    field("DataLength", Conv::Dword, F(CC, DataLength), ECAT_DESC_CCMD_DATALENGTH),
    field("Cnt", Conv::Word, F(CC, Cnt), ECAT_DESC_CCMD_CNT),
    field("MaxErrors", Conv::Word, F(CC, MaxErrors), ECAT_DESC_CCMD_MAXERRORS),
    hex("InputDefaultData", F(CC, InputDefaultData), ECAT_DESC_CCMD_INPUT_DEFAULT, F(CC, InputDefaultDataLength), 4,
        ECAT_XML_MAX_DATA),
    hex("OutputDefaultData", F(CC, OutputDefaultData), ECAT_DESC_CCMD_OUTPUT_DEFAULT,
        F(CC, OutputDefaultDataLength), 4, ECAT_XML_MAX_DATA),
    hex("InputDefaultDataMask", F(CC, InputDefaultDataMask), ECAT_DESC_CCMD_INPUT_MASK,
        F(CC, InputDefaultDataMaskLength), 4, ECAT_XML_MAX_DATA),
    hex("OutputDefaultDataMask", F(CC, OutputDefaultDataMask), ECAT_DESC_CCMD_OUTPUT_MASK,
        F(CC, OutputDefaultDataMaskLength), 4, ECAT_XML_MAX_DATA),
    field("InputOffs", Conv::Dword, F(CC, InputOffs), ECAT_DESC_CCMD_INPUTOFFS),
    field("OutputOffs", Conv::Dword, F(CC, OutputOffs), ECAT_DESC_CCMD_OUTPUTOFFS),
};

using CI = tagEcatDescCopyInfo;
constexpr Rule kCopyInfoRules[] = {
    field("SrcBitOffs", Conv::Dword, F(CI, SrcBitOffs)),
    field("DstBitOffs", Conv::Dword, F(CI, DstBitOffs)),
    field("BitSize", Conv::Dword, F(CI, BitSize)),
};

using V = tagEcatDescVariable;
// Name and DataType are taken by variable() before this table is searched.
constexpr Rule kVariableRules[] = {
    field("BitSize", Conv::Dword, F(V, BitSize), ECAT_DESC_VAR_BITSIZE),
    field("BitOffs", Conv::Dword, F(V, BitOffs), ECAT_DESC_VAR_BITOFFS),
    field("Comment", Conv::Str, F(V, Comment), ECAT_DESC_VAR_COMMENT),
};

using MB = tagEcatDescMailbox;
// The paths are matched whole, so "Send/Start" and "Bootstrap/Send/Start" stay separate. Protocol,
// which may occur several times, is handled in mailbox().
constexpr Rule kMailboxRules[] = {
    field("Send/Start", Conv::Dword, F(MB, SendStart), ECAT_DESC_MBX_SEND_START),
    field("Send/Length", Conv::Dword, F(MB, SendLength), ECAT_DESC_MBX_SEND_LENGTH),
    field("Recv/Start", Conv::Dword, F(MB, RecvStart), ECAT_DESC_MBX_RECV_START),
    field("Recv/Length", Conv::Dword, F(MB, RecvLength), ECAT_DESC_MBX_RECV_LENGTH),
    field("Recv/PollTime", Conv::Dword, F(MB, RecvPollTime), ECAT_DESC_MBX_RECV_POLLTIME),
    field("Recv/StatusBitAddr", Conv::Dword, F(MB, RecvStatusBitAddr), ECAT_DESC_MBX_RECV_STATUSBITADDR),
    field("Bootstrap/Send/Start", Conv::Dword, F(MB, BootstrapSendStart), ECAT_DESC_MBX_BOOT_SEND_START),
    field("Bootstrap/Send/Length", Conv::Dword, F(MB, BootstrapSendLength), ECAT_DESC_MBX_BOOT_SEND_LENGTH),
    field("Bootstrap/Recv/Start", Conv::Dword, F(MB, BootstrapRecvStart), ECAT_DESC_MBX_BOOT_RECV_START),
    field("Bootstrap/Recv/Length", Conv::Dword, F(MB, BootstrapRecvLength), ECAT_DESC_MBX_BOOT_RECV_LENGTH),
};

using COE = tagEcatDescCanInitCmd;
// Transition is handled for all four mailbox command tables by mailbox_cmd(), so it has no line in
// any of them.
constexpr Rule kCoERules[] = {
    field("Comment", Conv::Str, F(COE, Comment), ECAT_DESC_MBXCMD_COMMENT),
    field("Timeout", Conv::Word, F(COE, Timeout), ECAT_DESC_COECMD_TIMEOUT),
    field("Ccs", Conv::Byte, F(COE, Ccs), ECAT_DESC_COECMD_CCS),
    field("Index", Conv::Word, F(COE, Index), ECAT_DESC_COECMD_INDEX),
    field("SubIndex", Conv::Word, F(COE, SubIndex), ECAT_DESC_COECMD_SUBINDEX),
    hex("Data", F(COE, Data), ECAT_DESC_COECMD_DATA, F(COE, DataLength), 4, ECAT_XML_MAX_DATA),
    field("Disabled", Conv::Byte, F(COE, Disabled)),
};

using EOE = tagEcatDescEoEInitCmd;
constexpr Rule kEoERules[] = {
    field("Comment", Conv::Str, F(EOE, Comment), ECAT_DESC_MBXCMD_COMMENT),
    field("Type", Conv::Byte, F(EOE, Type), ECAT_DESC_EOECMD_TYPE),
    hex("Data", F(EOE, Data), ECAT_DESC_EOECMD_DATA, F(EOE, DataLength), 4, ECAT_XML_MAX_DATA),
};

using AOE = tagEcatDescAoEInitCmd;
constexpr Rule kAoERules[] = {
    field("Comment", Conv::Str, F(AOE, Comment), ECAT_DESC_MBXCMD_COMMENT),
    field("Timeout", Conv::Word, F(AOE, Timeout), ECAT_DESC_AOECMD_TIMEOUT),
    hex("Data", F(AOE, Data), ECAT_DESC_AOECMD_DATA, F(AOE, DataLength), 4, ECAT_XML_MAX_DATA),
};

using SOE = tagEcatDescSoEInitCmd;
constexpr Rule kSoERules[] = {
    field("Comment", Conv::Str, F(SOE, Comment), ECAT_DESC_MBXCMD_COMMENT),
    field("Timeout", Conv::Word, F(SOE, Timeout), ECAT_DESC_SOECMD_TIMEOUT),
    hex("Data", F(SOE, Data), ECAT_DESC_SOECMD_DATA, F(SOE, DataLength), 4, ECAT_XML_MAX_DATA),
    field("OpCode", Conv::Byte, F(SOE, OpCode), ECAT_DESC_SOECMD_OPCODE),
    field("DriveNo", Conv::Byte, F(SOE, DriveNo), ECAT_DESC_SOECMD_DRIVENO),
    field("Elements", Conv::Byte, F(SOE, Elements), ECAT_DESC_SOECMD_ELEMENTS),
    field("IDN", Conv::Word, F(SOE, IDN), ECAT_DESC_SOECMD_IDN),
    field("Attribute", Conv::Word, F(SOE, Attribute), ECAT_DESC_SOECMD_ATTRIBUTE),
};

using U = tagEcatDescUser;
constexpr Rule kUserRules[] = {
    field("Name", Conv::Str, F(U, Name), ECAT_DESC_USER_NAME),
    field("Password", Conv::Str, F(U, Password), ECAT_DESC_USER_NAME | ECAT_DESC_USER_ROLES),
    field("Roles", Conv::Word, F(U, Roles), ECAT_DESC_USER_ROLES),
};

#undef F

// ---- applying one rule ----------------------------------------------------------
template <typename T>
void put(void* base, uint16_t offset, T value) {
  // Copying bytes avoids any demand on alignment or on the member's declared type. Exactly sizeof
  // value bytes are written, so the argument's type decides the width, not the descriptor.
  std::memcpy(static_cast<char*>(base) + offset, &value, sizeof value);
}

// Gives an owned copy that must be released with EcatFree, or null when there is no memory. An
// empty text yields a copy of one byte, the terminator.
char* copy_string(const char* text) {
  const size_t n = std::strlen(text) + 1;
  // The allocator takes a 32-bit size; a longer text would otherwise be cut to a small block and
  // then copied over its end.
  if (n > UINT32_MAX) return nullptr;
  auto* s = static_cast<char*>(EcatMalloc(static_cast<uint32_t>(n)));
  if (s != nullptr) std::memcpy(s, text, n);
  return s;
}

// Takes ownership of the new block and releases the one it replaces. The old pointer is handed to
// EcatFree as found, so descriptors must start zeroed and never hold memory from elsewhere.
void replace_pointer(void* base, uint16_t offset, void* owned) {
  void* old = nullptr;
  std::memcpy(&old, static_cast<char*>(base) + offset, sizeof old);
  EcatFree(old);
  put(base, offset, owned);
}

// Converts and stores; reports under `name`. False when the value was refused.
bool apply(tagEcatXmlParser* p, const Rule& r, void* base, uint32_t* presence, const char* name,
           const char* value) {
  // A refused conversion clears ok and meets the common report at the end. Running out of memory
  // reports its own issue and returns at once, so no value is reported twice.
  bool ok = true;
  switch (r.conv) {
    case Conv::Dword:
    case Conv::Sdword: {
      uint32_t v = 0;
      ok = r.conv == Conv::Dword ? EcatXmlStrToDword(value, &v) != 0 : EcatXmlStrToSDword(value, &v) != 0;
      if (ok) put(base, r.offset, v);
      break;
    }
    case Conv::Word: {
      uint16_t v = 0;
      ok = EcatXmlStrToWord(value, &v) != 0;
      if (ok) put(base, r.offset, v);
      break;
    }
    case Conv::Byte: {
      uint8_t v = 0;
      ok = EcatXmlStrToByte(value, &v) != 0;
      if (ok) put(base, r.offset, v);
      break;
    }
    case Conv::Bool01:
    case Conv::NonZero: {
      uint16_t v = 0;
      // The text "2" is refused for Bool01 but accepted for NonZero, which stores 1. Both read a
      // WORD, so 256 under NonZero also gives 1 rather than being cut to 0.
      ok = EcatXmlStrToWord(value, &v) != 0 && (r.conv == Conv::NonZero || v <= 1);
      if (ok) put(base, r.offset, static_cast<uint8_t>(v != 0 ? 1 : 0));
      break;
    }
    case Conv::Str: {
      // The copy is made before the old string is released, so a failed allocation keeps the
      // earlier value.
      char* s = copy_string(value);
      if (s == nullptr) {
        report(p, name, value, ECAT_XML_ISSUE_NO_MEMORY);
        return false;
      }
      replace_pointer(base, r.offset, s);
      break;
    }
    case Conv::Hex: {
      const size_t chars = std::strlen(value);
      const size_t bytes = chars / 2;
      // Two digits make a byte: "0A1B" gives 2 bytes, while "0A1" and an empty text are refused.
      // The limit is tested before the allocation, so an oversized value costs no memory.
      ok = chars % 2 == 0 && bytes > 0 && (r.capacity == 0 || bytes <= r.capacity) && bytes <= UINT32_MAX;
      if (!ok) break;
      auto* data = static_cast<uint8_t*>(EcatMalloc(static_cast<uint32_t>(bytes)));
      if (data == nullptr) {
        report(p, name, value, ECAT_XML_ISSUE_NO_MEMORY);
        return false;
      }
      uint32_t length = 0;
      EcatXmlStrToHexBin(value, data, static_cast<uint32_t>(bytes), &length);
      // The pointer and its length are replaced together, so a repeated element cannot leave new
      // bytes with the old count.
      replace_pointer(base, r.offset, data);
      if (r.length_width == 2)
        put(base, r.length_offset, static_cast<uint16_t>(length));
      else
        put(base, r.length_offset, length);
      break;
    }
    case Conv::Mac: {
      // Converted into a local buffer first, so a refused text does not touch the address already
      // in the descriptor.
      uint8_t mac[6] = {};
      uint32_t length = 0;
      ok = EcatXmlStrToHexBin(value, mac, sizeof mac, &length) != 0;
      if (ok) std::memcpy(static_cast<char*>(base) + r.offset, mac, length);
      break;
    }
    // The text is not looked at; the only effect is the presence bit set below.
    case Conv::Flag:
      break;
  }
  if (!ok) {
    report(p, name, value, ECAT_XML_ISSUE_INVALID_VALUE);
    return false;
  }
  // Reached only after a successful store, which keeps the rule that a set bit stands for a value
  // that converted.
  if (presence != nullptr) *presence |= r.bit;
  return true;
}

// Searches a table from the top and returns the first exact match, or null. The result points into
// the table itself, so the table must outlive its use.
template <size_t N>
const Rule* find(const Rule (&rules)[N], Path path) {
  // The length is compared first, so memcmp stays within both texts and a path that merely begins
  // like a rule does not match.
  for (const Rule& r : rules)
    if (r.path_length == path.length && r.path[0] == path.text[0] && std::memcmp(r.path, path.text, path.length) == 0)
      return &r;
  return nullptr;
}

// Decides whether a path without a rule is reported as an unknown parameter or passed over in
// silence.
enum class Miss : uint8_t { Report, Ignore };
// Decides what happens when a rule's bit is already set: No stores the new value over the old,
// ReportRepeat keeps the first and reports, IgnoreRepeat keeps the first silently.
enum class Once : uint8_t { No, ReportRepeat, IgnoreRepeat };

// The common way from a path to a stored field: find the rule, settle repeats, then apply it.
// Callers take their special parameters out beforehand, because whatever arrives here without a
// rule is treated according to miss.
template <size_t N>
void run_table(tagEcatXmlParser* p, const Rule (&rules)[N], void* base, uint32_t* presence, Path path,
               const char* value, Miss miss, Once once = Once::No) {
  const Rule* r = find(rules, path);
  // A repeat is known only by its presence bit, so rules with bit 0, or calls without a presence
  // word, store every value. A second "Recv/Length" of a slave is reported and the first stays.
  if (r != nullptr && once != Once::No && presence != nullptr && (*presence & r->bit) != 0) {
    if (once == Once::IgnoreRepeat) return;
    r = nullptr;  // a repeat counts as unknown
  }
  if (r != nullptr)
    apply(p, *r, base, presence, path.text, value);
  else if (miss == Miss::Report)
    report(p, path.text, value, ECAT_XML_ISSUE_UNKNOWN_PARAM);
}

// ---- shared custom parameters -------------------------------------------------
bool transition(tagEcatXmlParser* p, Path path, const char* value, tagEcatDescTransition* list, uint8_t* count,
                uint32_t* presence) {
  // The return value says whether the path was Transition, not whether the value was accepted.
  // Callers stop on true, so a refused transition is not reported again as unknown.
  if (!path.is("Transition")) return false;
  uint32_t code = 0;
  if (EcatXmlStrToTransition(value, &code) == 0) {
    report(p, path.text, value, ECAT_XML_ISSUE_INVALID_VALUE);
  } else if (*count >= ECAT_XML_MAX_TRANSITIONS) {
    // The list has a fixed size; a transition beyond it is dropped and those already stored
    // remain.
    report(p, path.text, value, ECAT_XML_ISSUE_STRUCTURE);
  } else {
    // The same transition bit is set for init commands and for mailbox commands, so it must stay
    // unused by the other bits of each of those descriptors.
    list[*count].Transition = code;
    list[*count].Reserved = 0;
    ++*count;
    *presence |= ECAT_DESC_INITCMD_TRANSITION;
  }
  return true;
}

// Addr, or Adp and Ado, in the same four bytes: never both forms.
bool address(tagEcatXmlParser* p, Path path, const char* value, tagEcatDescAddress* a, uint32_t* presence,
             uint32_t addr_bit, uint32_t adp_bit, uint32_t ado_bit) {
  const bool is_addr = path.is("Addr");
  const bool is_adp = path.is("Adp");
  const bool is_ado = path.is("Ado");
  // As in transition(), false means only that the path belongs to someone else; every address path
  // ends in true, also when refused.
  if (!is_addr && !is_adp && !is_ado) return false;
  // Addr conflicts with either half of the other form, while Adp and Ado each conflict only with
  // Addr. So Adp followed by Ado fills both halves, but Adp followed by Addr is reported and the
  // stored Adp survives.
  const uint32_t conflict = is_addr ? (adp_bit | ado_bit) : addr_bit;
  if ((*presence & conflict) != 0) {
    report(p, path.text, value, ECAT_XML_ISSUE_STRUCTURE);
    return true;
  }
  bool ok;
  if (is_addr) {
    ok = EcatXmlStrToDword(value, &a->Addr) != 0;
  } else {
    ok = EcatXmlStrToWord(value, is_adp ? &a->Phys.Adp : &a->Phys.Ado) != 0;
  }
  // The bit is set only for a converted value, so a refused Addr does not block a later Adp or
  // Ado.
  if (ok)
    *presence |= is_addr ? addr_bit : (is_adp ? adp_bit : ado_bit);
  else
    report(p, path.text, value, ECAT_XML_ISSUE_INVALID_VALUE);
  return true;
}

// Adds one item by plain copy, which suits only types without destructors or owned state of their
// own. The count rises after the store, so on failure the list keeps its previous length; the
// caller sets any presence bit from the result.
template <typename T>
bool append(tagEcatXmlParser* p, T** list, uint32_t* count, T item, const char* path) {
  if (!grow_list(reinterpret_cast<void**>(list), *count, sizeof(T))) {
    report(p, path, "", ECAT_XML_ISSUE_NO_MEMORY);
    return false;
  }
  (*list)[(*count)++] = item;
  return true;
}

// A DWORD appended to a list; a path other than the list's own name appends 0.
void append_dword(tagEcatXmlParser* p, uint32_t** list, uint32_t* count, bool named, const char* path,
                  const char* value) {
  uint32_t v = 0;
  // For any other path the conversion is skipped and v keeps its 0. A value under the proper name
  // that does not convert is reported and adds nothing.
  if (named && EcatXmlStrToDword(value, &v) == 0) {
    report(p, path, value, ECAT_XML_ISSUE_INVALID_VALUE);
    return;
  }
  append(p, list, count, v, path);
}

// Used for both init_cmd and identify_cmd of the reader. The parameters that are lists, exclude
// each other or need their own converter are tried first, and the rest goes to the table, which
// reports what it does not know.
void init_cmd(tagEcatXmlParser* p, tagEcatDescInitCmd& cmd, Path path, const char* value) {
  if (transition(p, path, value, cmd.Transitions, &cmd.TransitionCount, &cmd.Presence)) return;
  if (address(p, path, value, &cmd.Address, &cmd.Presence, ECAT_DESC_INITCMD_ADDR, ECAT_DESC_INITCMD_ADP,
              ECAT_DESC_INITCMD_ADO))
    return;
  if (path.is("Requires")) {
    if (EcatXmlStrToRequiries(value, &cmd.Requires) != 0)
      cmd.Presence |= ECAT_DESC_INITCMD_REQUIRES;
    else
      report(p, path.text, value, ECAT_XML_ISSUE_INVALID_VALUE);
    return;
  }
  // Data and DataLength both give the length: only one of them counts.
  const bool data = path.is("Data");
  const bool data_length = path.is("DataLength");
  // The first of the two wins. Data "0102" stores two bytes, a length of 2 and the data bit, so a
  // following DataLength of 8 is reported instead of contradicting the stored bytes. A second Data
  // passes this test and replaces the first.
  if ((data && (cmd.Presence & ECAT_DESC_INITCMD_DATALENGTH) != 0) ||
      (data_length && (cmd.Presence & ECAT_DESC_INITCMD_DATA) != 0)) {
    report(p, path.text, value, ECAT_XML_ISSUE_STRUCTURE);
    return;
  }
  run_table(p, kInitCmdRules, &cmd, &cmd.Presence, path, value, Miss::Report);
}

// Follows the pattern of init_cmd(): special parameters return early, and the table sees only what
// is left.
void cyclic_cmd(tagEcatXmlParser* p, tagEcatDescCyclicCmd& cmd, Path path, const char* value) {
  if (path.is("State")) {
    uint32_t state = 0;
    if (EcatXmlStrToState(value, &state) == 0) {
      report(p, path.text, value, ECAT_XML_ISSUE_INVALID_VALUE);
    } else if (cmd.StateCount >= ECAT_XML_MAX_STATES) {
      // A state beyond the fixed array is reported and dropped; the earlier ones stay valid.
      report(p, path.text, value, ECAT_XML_ISSUE_STRUCTURE);
    } else {
      cmd.States[cmd.StateCount++] = state;
      cmd.Presence |= ECAT_DESC_CCMD_STATE;
    }
    return;
  }
  if (address(p, path, value, &cmd.Address, &cmd.Presence, ECAT_DESC_CCMD_ADDR, ECAT_DESC_CCMD_ADP,
              ECAT_DESC_CCMD_ADO))
    return;
  if (path.is("OwnerPhysAddr")) {
    uint16_t v = 0;
    if (EcatXmlStrToWord(value, &v) == 0) {
      report(p, path.text, value, ECAT_XML_ISSUE_INVALID_VALUE);
    } else if (cmd.OwnerPhysAddrCount == UINT16_MAX) {
      // The descriptor counts owners in 16 bits, so the list stops at 65535; one more would wrap
      // the count to 0 while the list still holds its items.
      report(p, path.text, value, ECAT_XML_ISSUE_STRUCTURE);
    } else {
      // append() works on a 32-bit count, so the 16-bit member is widened for the call and written
      // back only when the item was stored.
      uint32_t count = cmd.OwnerPhysAddrCount;
      if (append(p, &cmd.OwnerPhysAddrs, &count, v, path.text)) {
        cmd.OwnerPhysAddrCount = static_cast<uint16_t>(count);
        cmd.Presence |= ECAT_DESC_CCMD_OWNERPHYSADDR;
      }
    }
    return;
  }
  run_table(p, kCyclicCmdRules, &cmd, &cmd.Presence, path, value, Miss::Report);
}

// 0.5 .. 0.0625: divider in the high byte, the frame's slot in the low byte.
void cycle_time_factor(tagEcatXmlParser* p, Path path, const char* value) {
  struct Fraction {
    const char* text;
    uint16_t code;
  };
  // For 0.25 the divider is 4 and the slot is 30, giving 0x041E. Each halving of the factor
  // doubles the high byte and lowers the slot by one, from 31 for 0.5 down to 28 for 0.0625.
  static constexpr Fraction kFractions[] = {{"0.5", 0x021F}, {"0.25", 0x041E}, {"0.125", 0x081D}, {"0.0625", 0x101C}};
  uint16_t v = 0;
  bool ok = false;
  // A text with a point must equal one of the four exactly, so "0.50" or "0.75" is refused. A text
  // without one is read as a WORD and stored as it is.
  if (std::strchr(value, '.') != nullptr) {
    for (const Fraction& f : kFractions) {
      if (std::strcmp(f.text, value) == 0) {
        v = f.code;
        ok = true;
      }
    }
  } else {
    ok = EcatXmlStrToWord(value, &v) != 0;
  }
  if (!ok) {
    report(p, path.text, value, ECAT_XML_ISSUE_INVALID_VALUE);
    return;
  }
  p->frame.CycleTimeFactor = v;
  p->frame.Presence |= ECAT_DESC_FRAME_CYCLETIMEFACTOR;
}

// Reached from child elements and from attributes alike. Unknown names are ignored, so further
// attributes on a frame cause no report.
void frame(tagEcatXmlParser* p, Path path, const char* value) {
  if (path.is("CycleTimeFactor"))
    cycle_time_factor(p, path, value);
  else
    run_table(p, kFrameRules, &p->frame, &p->frame.Presence, path, value, Miss::Ignore);
}

void entry(tagEcatXmlParser* p, Path path, const char* value) {
  // Parameters that arrive while no entry is open are dropped without a report. While entry_open
  // is set, entry_index must name an existing element of Entries.
  if (!p->entry_open) return;
  tagEcatDescPdoEntry& e = p->pdo.Entries[p->entry_index];
  if (path.is("DataType")) {  // a later DataType replaces the earlier one
    char* s = copy_string(value);
    if (s == nullptr) {
      report(p, path.text, value, ECAT_XML_ISSUE_NO_MEMORY);
      return;
    }
    EcatFree(e.DataType);
    e.DataType = s;
    // The text is kept and the presence bit set whatever the converter answers; the code is an
    // addition to the text, not a condition for it.
    EcatXmlStrToDataType(value, &e.DataTypeCode);
    e.Presence |= ECAT_DESC_ENTRY_DATATYPE;
    return;
  }
  // Unlike DataType above, these keep their first converted value, and a repeat is passed over
  // silently.
  run_table(p, kEntryRules, &e, &e.Presence, path, value, Miss::Ignore, Once::IgnoreRepeat);
}

void variable(tagEcatXmlParser* p, Path path, const char* value) {
  tagEcatDescVariable& v = p->variable;
  if (path.is("Name")) {
    char* s = copy_string(value);
    if (s == nullptr) {
      // Besides the reported issue, a missing copy of the name sets an error code on the reader,
      // which the other strings of this file do not do.
      EcatXmlSetErrorCodeInternal(p, 0x8001u);
      report(p, path.text, value, ECAT_XML_ISSUE_NO_MEMORY);
      return;
    }
    EcatFree(v.Name);
    v.Name = s;
    v.Presence |= ECAT_DESC_VAR_NAME;
  } else if (path.is("DataType")) {
    // A type that is not recognised is not reported; the missing presence bit is the only sign of
    // it.
    if (EcatXmlStrToDataType(value, &v.DataType) != 0) v.Presence |= ECAT_DESC_VAR_DATATYPE;
  } else {
    run_table(p, kVariableRules, &v, &v.Presence, path, value, Miss::Report);
  }
}

void mailbox(tagEcatXmlParser* p, Path path, const char* value) {
  tagEcatDescMailbox& m = p->mailbox;
  // Protocol may occur several times and collects in a list, while the other parameters go to the
  // table and a repeat overwrites the earlier value.
  if (!path.is("Protocol")) {
    run_table(p, kMailboxRules, &m, &m.Presence, path, value, Miss::Ignore);
    return;
  }
  uint32_t type = 0;
  if (EcatXmlStrToProtocol(value, &type) == 0) {
    report(p, path.text, value, ECAT_XML_ISSUE_INVALID_VALUE);
  } else if (m.ProtocolCount >= ECAT_XML_MAX_PROTOCOLS) {
    // A full protocol list is reported as lack of memory, although the array is fixed, where
    // transitions and states report a structure issue.
    report(p, path.text, value, ECAT_XML_ISSUE_NO_MEMORY);
  } else {
    m.Protocols[m.ProtocolCount++] = type;
    m.Presence |= ECAT_DESC_MBX_PROTOCOL;
  }
}

void sync_manager(tagEcatXmlParser* p, Path path, const char* value) {
  tagEcatDescSyncMgrSettings& sm = p->sm;
  if (path.is("Type")) {
    // The comparison is exact and case-sensitive. A refused text leaves Type as it was, and a
    // value of 0 alone does not show whether "Outputs" was read, as no presence bit is kept.
    if (std::strcmp(value, "Inputs") == 0)
      sm.Type = 1;
    else if (std::strcmp(value, "Outputs") == 0)
      sm.Type = 0;
    else
      report(p, path.text, value, ECAT_XML_ISSUE_INVALID_VALUE);
    return;
  }
  // All four sync manager elements arrive in the same descriptor p->sm. What the table does not
  // know goes to the Pdo list, where append_dword() adds 0 for a path that is not Pdo.
  const Rule* r = find(kSyncMgrRules, path);
  if (r != nullptr)
    apply(p, *r, &sm, nullptr, path.text, value);
  else
    append_dword(p, &sm.Pdos, &sm.PdoCount, path.is("Pdo"), path.text, value);
}

void pdo(tagEcatXmlParser* p, Path path, const char* value) {
  // Works like sync_manager(), with Excludes as the list that receives whatever the table does not
  // know.
  const Rule* r = find(kPdoRules, path);
  if (r != nullptr)
    apply(p, *r, &p->pdo, nullptr, path.text, value);
  else
    append_dword(p, &p->pdo.Excludes, &p->pdo.ExcludeCount, path.is("Exclude"), path.text, value);
}

// One body for the CoE, EoE, AoE and SoE commands. Cmd must have the members Transitions,
// TransitionCount and Presence, and rules must be the table built for that same type, since the
// offsets are applied to cmd unchecked.
template <typename Cmd, size_t N>
void mailbox_cmd(tagEcatXmlParser* p, Cmd& cmd, const Rule (&rules)[N], Path path, const char* value) {
  if (!transition(p, path, value, cmd.Transitions, &cmd.TransitionCount, &cmd.Presence))
    run_table(p, rules, &cmd, &cmd.Presence, path, value, Miss::Report);
}

// ---- attributes ----------------------------------------------------------------
bool valueless(tagEcatXmlParser* p, const char** a) {
  // Attributes come as name and value in turn, ended by a null name. One without a value is
  // reported here, and the caller goes on with the next pair.
  if (a[1] != nullptr) return false;
  report(p, a[0], "", ECAT_XML_ISSUE_STRUCTURE);
  return true;
}

// Fills the slave from its attributes in two steps: each pair is stored through one of two local
// tables, then the presence bits that depend on several attributes are settled after the loop.
void slave_attributes(tagEcatXmlParser* p, const char** attributes) {
  tagEcatDescSlave& s = p->slave;
  struct Word {
    const char* name;
    uint16_t* field;
    uint32_t seen_bit;  // of `seen` below; Alias has a presence bit of its own
  };
  const Word words[] = {{"HotPlug", &s.HotPlug, 1}, {"Segment", &s.Segment, 2},
                        {"SegmentSubIndex", &s.SegmentSubIndex, 4}, {"Alias", &s.Alias, 8}};
  struct Text {
    const char* name;
    char** field;
    uint32_t bit;
  };
  // Physics has bit 0: its text is stored, but no presence bit tells of it.
  const Text texts[] = {{"DriverConfiguratioFile", &s.DriverConfiguratioFile, ECAT_DESC_SLAVE_DRIVERCONFIGFILE},
                        {"Driver", &s.Driver, ECAT_DESC_SLAVE_DRIVER},
                        {"Physics", &s.Physics, 0}};
  // Collects which WORD attributes converted, as the hot plug bit may be set only when all three
  // of its attributes are known.
  uint32_t seen = 0;
  for (const char** a = attributes; a != nullptr && a[0] != nullptr; a += 2) {
    if (valueless(p, a)) continue;
    // Stops the text table from being searched once a WORD attribute has matched, and ends the
    // matching after the first text.
    bool done = false;
    for (const Word& w : words) {
      if (std::strcmp(w.name, a[0]) != 0) continue;
      done = true;
      if (EcatXmlStrToWord(a[1], w.field) == 0) {
        report(p, a[0], a[1], ECAT_XML_ISSUE_INVALID_VALUE);
        // Leaving here also skips the presence decisions below, so neither the alias nor the hot
        // plug bit is set by this call, even for values stored earlier, and no missing attribute
        // is reported.
        return;  // the remaining attributes are skipped
      }
      seen |= w.seen_bit;
    }
    for (const Text& t : texts) {
      if (done || std::strcmp(t.name, a[0]) != 0) continue;
      done = true;
      char* copy = copy_string(a[1]);
      if (copy == nullptr) {
        report(p, a[0], a[1], ECAT_XML_ISSUE_NO_MEMORY);
        continue;
      }
      // The old text is freed only once its copy exists, so a repeated attribute neither leaks nor
      // loses the earlier value when memory runs out.
      EcatFree(*t.field);
      *t.field = copy;
      s.Presence |= t.bit;
    }
  }
  // Alias is judged alone, so a slave may have an alias without the three hot plug attributes.
  if ((seen & 8) != 0) s.Presence |= ECAT_DESC_SLAVE_ALIAS;
  // The bits 1, 2 and 4 must all be there. HotPlug with Segment but no SegmentSubIndex gives 3,
  // which is reported as a missing attribute, and so is a slave with none of them.
  if ((seen & 7) == 7)
    s.Presence |= ECAT_DESC_SLAVE_HOTPLUG;
  else
    report(p, "Slave", "", ECAT_XML_ISSUE_MISSING_ATTR);
}

void identification_attributes(tagEcatXmlParser* p, const char** attributes) {
  for (const char** a = attributes; a != nullptr && a[0] != nullptr; a += 2) {
    // Attributes other than Value are passed over. One without a value has already been reported
    // by valueless() and does not count as found.
    if (valueless(p, a) || std::strcmp(a[0], "Value") != 0) continue;
    // The bit set here is what later lets dispatch_parameter() read Ado, so the attributes must be
    // handled before the child elements.
    if (EcatXmlStrToWord(a[1], &p->slave.IdentificationValue) != 0)
      p->slave.Presence |= ECAT_DESC_SLAVE_IDENTIFICATION;
    else
      report(p, a[0], a[1], ECAT_XML_ISSUE_INVALID_VALUE);
    // The first Value decides, accepted or not; the report below is for an element that has none.
    return;
  }
  report(p, "Identification", "", ECAT_XML_ISSUE_MISSING_ATTR);
}

// A WORD attribute stored as 1 when not 0 ("CompleteAccess", "Fixed").
void flag_attribute(tagEcatXmlParser* p, const char** attributes, const char* name, uint8_t* field) {
  // The loop runs through all pairs, so the last value that converts stands. When the attribute is
  // absent, the field keeps what it had, and no report is made.
  for (const char** a = attributes; a != nullptr && a[0] != nullptr; a += 2) {
    if (valueless(p, a) || std::strcmp(a[0], name) != 0) continue;
    uint16_t v = 0;
    if (EcatXmlStrToWord(a[1], &v) != 0)
      *field = v != 0 ? 1 : 0;
    else
      report(p, "Slave", a[1], ECAT_XML_ISSUE_INVALID_VALUE);
  }
}

}  // namespace

namespace ravn::eni {

// Routes the text of one parameter to the descriptor of the element that owns it. The reader holds
// one descriptor in progress for each kind, so the caller must reset or hand on that descriptor
// before the next element of the kind begins, or values would mix.
void dispatch_parameter(tagEcatXmlParser* p, Kind owner, Path path, const char* value) {
  switch (owner) {
    case kEtherCATConfig:
      // The checksum text is not stored but passed straight to the callback, when one is set.
      if (path.is("CRC") && p->crc != nullptr) p->crc(p->user, value);
      break;
    case kMaster:
      run_table(p, kMasterRules, &p->master, &p->master.Presence, path, value, Miss::Report);
      break;
    case kSlave:
      // The element and its Info part differ only in table; both write p->slave and share its
      // presence word, so repeats are recognised across the whole slave element.
      run_table(p, kSlaveRules, &p->slave, &p->slave.Presence, path, value, Miss::Report, Once::ReportRepeat);
      break;
    case kSlaveInfo:
      run_table(p, kSlaveInfoRules, &p->slave, &p->slave.Presence, path, value, Miss::Report, Once::ReportRepeat);
      break;
    case kIdentification:
      if (!path.is("Ado")) {
        report(p, path.text, value, ECAT_XML_ISSUE_UNKNOWN_PARAM);
      } else if ((p->slave.Presence & ECAT_DESC_SLAVE_IDENTIFICATION) != 0 &&
                 EcatXmlStrToWord(value, &p->slave.IdentificationAdo) == 0) {
        report(p, path.text, value, ECAT_XML_ISSUE_INVALID_VALUE);
      }
      break;
    case kProcessData:
      // Send and Recv are independent, each with its own bits; unknown paths are ignored here,
      // unlike in the master and slave tables.
      run_table(p, kProcessDataRules, &p->process_data, &p->process_data.Presence, path, value, Miss::Ignore,
                Once::IgnoreRepeat);
      break;
    case kSm0: case kSm1: case kSm2: case kSm3: sync_manager(p, path, value); break;
    case kRxPdo: case kTxPdo: pdo(p, path, value); break;
    case kEntry: entry(p, path, value); break;
    // The two kinds share their code but fill separate descriptors, so an identify command does
    // not disturb an init command.
    case kInitCmd: init_cmd(p, p->init_cmd, path, value); break;
    case kIdentifyCmd: init_cmd(p, p->identify_cmd, path, value); break;
    case kHotConnect:
      // No presence word is passed: a count that was absent cannot be told from a stored value
      // equal to the initial one.
      run_table(p, kHotConnectRules, &p->hot_connect, nullptr, path, value, Miss::Report);
      break;
    case kFrame: frame(p, path, value); break;
    case kCyclicCmd: cyclic_cmd(p, p->cyclic_cmd, path, value); break;
    case kCopyInfo: run_table(p, kCopyInfoRules, &p->copy_info, nullptr, path, value, Miss::Report); break;
    case kInputs:
    case kOutputs: {
      const bool inputs = owner == kInputs;
      // The rule is built on the spot because the same path leads to a different member and bit
      // for inputs and outputs. Both share one process image descriptor and its presence word.
      const Rule r = field("ByteSize", Conv::Dword,
                           inputs ? offsetof(tagEcatDescProcessImage, InputsByteSize)
                                  : offsetof(tagEcatDescProcessImage, OutputsByteSize),
                           inputs ? ECAT_DESC_PI_INPUTS : ECAT_DESC_PI_OUTPUTS);
      if (path.is("ByteSize"))
        apply(p, r, &p->process_image, &p->process_image.Presence, path.text, value);
      else
        report(p, path.text, value, ECAT_XML_ISSUE_UNKNOWN_PARAM);
      break;
    }
    case kVariable: variable(p, path, value); break;
    case kMailbox: mailbox(p, path, value); break;
    case kCoEInitCmd: mailbox_cmd(p, p->coe, kCoERules, path, value); break;
    case kEoEInitCmd: mailbox_cmd(p, p->eoe, kEoERules, path, value); break;
    case kAoEInitCmd: mailbox_cmd(p, p->aoe, kAoERules, path, value); break;
    case kSoEInitCmd: mailbox_cmd(p, p->soe, kSoERules, path, value); break;
    case kUser: run_table(p, kUserRules, &p->user_desc, &p->user_desc.Presence, path, value, Miss::Report); break;
    default: break;  // containers and unknown elements own nothing
  }
}

// The counterpart of dispatch_parameter() for the attributes of a starting element. Kinds not
// named here have their attributes ignored.
void apply_attributes(tagEcatXmlParser* p, Kind kind, const char** attributes) {
  switch (kind) {
    case kSlave: slave_attributes(p, attributes); break;
    case kIdentification: identification_attributes(p, attributes); break;
    case kRxPdo:
    case kTxPdo:
      for (const char** a = attributes; a != nullptr && a[0] != nullptr; a += 2) {
        if (valueless(p, a)) continue;
        const Rule* r = find(kPdoAttributes, path_of(a[0]));
        // Unknown attributes are skipped silently, but the first value that is refused ends the
        // loop and the rest are not read. Issues are reported under "RxPdo" for both directions.
        if (r != nullptr && !apply(p, *r, &p->pdo, nullptr, "RxPdo", a[1])) break;
      }
      break;
    case kFrame:
      for (const char** a = attributes; a != nullptr && a[0] != nullptr; a += 2)
        if (!valueless(p, a)) frame(p, path_of(a[0]), a[1]);
      break;
    case kCoEInitCmd: flag_attribute(p, attributes, "CompleteAccess", &p->coe.CompleteAccess); break;
    case kAoEInitCmd: flag_attribute(p, attributes, "Fixed", &p->aoe.Fixed); break;
    case kSoEInitCmd: flag_attribute(p, attributes, "Fixed", &p->soe.Fixed); break;
    default: break;
  }
}

void add_output_mapping(tagEcatXmlParser* p, const char* name, const char** attributes) {
  // Gathered in a local value first, so the variable's list receives either a complete mapping or
  // nothing.
  tagEcatDescVarMapping mapping{};
  bool size = false;
  bool offset = false;
  for (const char** a = attributes; a != nullptr && a[0] != nullptr; a += 2) {
    if (valueless(p, a)) continue;
    const bool is_size = std::strcmp(a[0], "BitSize") == 0;
    // Other attributes are ignored, and of a repeated one the last value counts.
    if (!is_size && std::strcmp(a[0], "BitOffs") != 0) continue;
    if (EcatXmlStrToDword(a[1], is_size ? &mapping.BitSize : &mapping.BitOffs) == 0) {
      report(p, a[0], a[1], ECAT_XML_ISSUE_INVALID_VALUE);
      // One bad number drops the whole mapping, even if the other attribute was already read.
      return;
    }
    (is_size ? size : offset) = true;
  }
  // Both attributes are required; an offset of 0 is valid, so presence is tracked by the two flags
  // and not by the values.
  if (!size || !offset) {
    report(p, name, "", ECAT_XML_ISSUE_MISSING_ATTR);
    return;
  }
  tagEcatDescVariable& v = p->variable;
  // The count is a 16-bit member, so the list is closed at 65535 items before the increase could
  // wrap it to 0.
  if (v.MappingCount == UINT16_MAX) {
    report(p, name, "", ECAT_XML_ISSUE_STRUCTURE);
    return;
  }
  uint32_t count = v.MappingCount;
  // The member takes the new count only when the item was stored, so it never exceeds the filled
  // part of the list.
  if (append(p, &v.Mappings, &count, mapping, name)) v.MappingCount = static_cast<uint16_t>(count);
}

}  // namespace ravn::eni
