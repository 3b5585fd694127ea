// Test helper: sets every handler of an ENI reader and records each call with
// the full contents of its descriptor as one text line. End handlers take
// what the reader hands over and free it, as the loader does.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "eni/eni_convert.h"
#include "ravn/master/eni_desc.h"
#include "ravn/master/osal.h"

namespace eni_test {

// Turns one run of an ENI reader into a string that a test can compare. The callbacks get the
// Recorder back from the reader's user pointer, build a Line by chained calls and append it to the
// shared log, which so keeps the order of the callbacks. read_document drives a run: it attaches
// the handlers before the first parse call, feeds the text, logs the outcome, frees the reader and
// adds a closing line. The Recorder must stay at one address while the reader lives, because
// attach hands that address over. Line copies what it prints, so a handler can free a string right
// after logging it.
class Line {
 public:
  explicit Line(const char* what) : text_(what) {}
  // Takes fields of different widths through one 64-bit parameter and prints them in hex without
  // padding, so 16 under the name Index gives " Index=0x10". A negative signed value is
  // sign-extended on the way in: -1 prints as sixteen f digits.
  Line& num(const char* name, uint64_t v) {
    // The blank, "=0x", sixteen digits and the ending zero take 21 bytes, which leaves 43 for the
    // name. With a longer name snprintf cuts the digits off instead of writing past the buffer.
    char buf[64];
    std::snprintf(buf, sizeof buf, " %s=0x%" PRIx64, name, v);
    text_ += buf;
    return *this;
  }
  // A null pointer prints as (null) without quotes, so it differs from an empty string, printed as
  // "", and from a string that holds the text (null). The text goes in without escaping.
  Line& str(const char* name, const char* s) {
    text_ += std::string(" ") + name + "=" + (s == nullptr ? std::string("(null)") : "\"" + std::string(s) + "\"");
    return *this;
  }
  // Prints two hex digits per byte and then the count in decimal: the bytes 0a ff under the name
  // Data give " Data=0aff[2]". For a null pointer the count still follows, so a null with length 5
  // shows as (null)[5].
  Line& bytes(const char* name, const uint8_t* b, uint64_t n) {
    text_ += std::string(" ") + name + "=";
    if (b == nullptr) text_ += "(null)";
    // The null test belongs to the loop condition because n may be nonzero while b is null.
    for (uint64_t i = 0; b != nullptr && i < n; ++i) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%02x", b[i]);
      text_ += buf;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "[%" PRIu64 "]", n);
    text_ += buf;
    return *this;
  }
  // Prints integers of any width as hex with commas between them: 1 and 26 give "[0x1,0x1a]".
  // Unlike bytes, a null pointer prints "[]" just as an empty list does, and no count is added, so
  // the two cases look the same in the log.
  template <typename T>
  Line& list(const char* name, const T* items, uint64_t n) {
    text_ += std::string(" ") + name + "=[";
    for (uint64_t i = 0; items != nullptr && i < n; ++i) {
      // The longest element is a comma, "0x", sixteen digits and the ending zero, 20 bytes in all.
      char buf[24];
      std::snprintf(buf, sizeof buf, "%s0x%" PRIx64, i ? "," : "", static_cast<uint64_t>(items[i]));
      text_ += buf;
    }
    text_ += "]";
    return *this;
  }
  // The codes sit inside structs, which list cannot cast to a number, so they are first copied
  // into a plain vector. There is no null check here: t must point to n elements unless n is 0, in
  // which case the result is "Transitions=[]".
  Line& transitions(const tagEcatDescTransition* t, uint32_t n) {
    std::vector<uint32_t> codes;
    for (uint32_t i = 0; i < n; ++i) codes.push_back(t[i].Transition);
    return list("Transitions", codes.data(), codes.size());
  }
  // The reference is good only as long as the Line itself; Recorder::add copies the text while its
  // argument is still alive.
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct Recorder {
  // One entry per add call, each ended by a line break, so two logs can be compared as whole
  // strings.
  std::string log;
  bool take = true;  // end handlers are set and free what they receive

  // The const reference also accepts a chain that began with a temporary, since that temporary
  // lives until the whole add statement ends.
  void add(const Line& l) { log += l.text() + "\n"; }
  // The cast is valid only for the pointer that attach registers; with another user pointer every
  // handler would write to the wrong object.
  static Recorder* of(void* u) { return static_cast<Recorder*>(u); }
  // A start line names its kind as a quoted field, as in start kind="Slave", while the matching
  // end line has it as plain text, as in end Slave. Expected texts must follow both forms.
  static void start(void* u, const char* kind) { of(u)->add(Line("start").str("kind", kind)); }

  static void on_master_start(void* u) { start(u, "Master"); }
  static void on_master(void* u, tagEcatDescMaster* d) {
    // The two address arrays are printed with a fixed length of 6, the size of an Ethernet
    // address. StartAddr and Count are short labels for the MailboxStates fields, so a search of
    // the log for the full member names finds nothing.
    of(u)->add(Line("end Master").str("Name", d->Name).bytes("Destination", d->Destination, 6)
                   .bytes("Source", d->Source, 6).num("EtherType", d->EtherType)
                   .num("StartAddr", d->MailboxStatesStartAddr).num("Count", d->MailboxStatesCount)
                   .num("EoEMaxPorts", d->EoEMaxPorts).num("EoEMaxFrames", d->EoEMaxFrames)
                   .num("EoEMaxMACs", d->EoEMaxMACs).num("DCTimeOut", d->DCTimeOut).num("DCType", d->DCType)
                   .num("DCReferenceClock", d->DCReferenceClock).num("DCMasterTimeAsRef", d->DCMasterTimeAsRef)
                   .num("MaxFrameSize", d->MaxFrameSize).num("SeparateIOUpdate", d->SeparateIOUpdate)
                   .num("DCUserShiftTime", d->DCUserShiftTime).num("CycleTime", d->CycleTime)
                   .num("Presence", d->Presence));
  }
  static void on_slave_start(void* u) { start(u, "Slave"); }
  static void on_slave(void* u, tagEcatDescSlave* d) {
    of(u)->add(Line("end Slave").str("Name", d->Name).num("PhysAddr", d->PhysAddr).num("AutoIncAddr", d->AutoIncAddr)
                   .num("VendorId", d->VendorId).num("ProductCode", d->ProductCode).num("RevisionNo", d->RevisionNo)
                   .num("SerialNo", d->SerialNo).num("RecvLength", d->RecvLength)
                   .list("Protocols", d->Protocols, d->ProtocolCount).num("HotPlug", d->HotPlug)
                   .num("Segment", d->Segment).num("SegmentSubIndex", d->SegmentSubIndex).num("Alias", d->Alias)
                   .num("DCReferenceClock", d->DCReferenceClock).num("DCCycleTime0", d->DCCycleTime0)
                   .num("DCCycleTime1", d->DCCycleTime1).num("DCShiftTime", d->DCShiftTime)
                   .str("Physics", d->Physics).str("Driver", d->Driver)
                   .str("DriverConfiguratioFile", d->DriverConfiguratioFile)
                   .bytes("ExternalDriverData", d->ExternalDriverData, d->ExternalDriverDataLength)
                   .num("IdentificationValue", d->IdentificationValue)
                   .num("IdentificationAdo", d->IdentificationAdo).num("Presence", d->Presence));
    // The frees must come after add: the line above reads these four buffers, and the log holds
    // its own copy of them from then on. The descriptor d itself is not freed here.
    EcatFree(d->Physics);
    EcatFree(d->Driver);
    EcatFree(d->DriverConfiguratioFile);
    EcatFree(d->ExternalDriverData);
  }
  static void on_pd_start(void* u) { start(u, "ProcessData"); }
  static void on_pd(void* u, tagEcatDescProcessData* d) {
    of(u)->add(Line("end ProcessData").num("SendBitStart", d->SendBitStart).num("SendBitLength", d->SendBitLength)
                   .num("RecvBitStart", d->RecvBitStart).num("RecvBitLength", d->RecvBitLength)
                   .num("Presence", d->Presence));
  }
  static void on_sm_start(void* u) { start(u, "Sm"); }
  // The index arrives as an argument of its own and is logged first, ahead of the descriptor's
  // fields.
  static void on_sm(void* u, tagEcatDescSyncMgrSettings* d, uint32_t index) {
    of(u)->add(Line("end Sm").num("index", index).num("Type", d->Type).num("MinSize", d->MinSize)
                   .num("MaxSize", d->MaxSize).num("DefaultSize", d->DefaultSize)
                   .num("StartAddress", d->StartAddress).num("ControlByte", d->ControlByte)
                   .num("Enable", d->Enable).num("Virtual", d->Virtual).list("Pdos", d->Pdos, d->PdoCount));
    EcatFree(d->Pdos);
  }
  // One pair of handlers serves both directions; a nonzero rx selects RxPdo, zero TxPdo. on_pdo
  // makes the same choice, so the start and end lines agree.
  static void on_pdo_start(void* u, int rx) { start(u, rx ? "RxPdo" : "TxPdo"); }
  static void on_pdo(void* u, int rx, tagEcatDescRxTxPdo* d) {
    of(u)->add(Line(rx ? "end RxPdo" : "end TxPdo").num("Fixed", d->Fixed).num("Mandatory", d->Mandatory)
                   .num("Virtual", d->Virtual).num("Sm", d->Sm).num("Su", d->Su).num("PdoOrder", d->PdoOrder)
                   .num("OSFac", d->OSFac).num("OSMin", d->OSMin).num("OSMax", d->OSMax)
                   .num("OSIndexInc", d->OSIndexInc).num("Index", d->Index).str("Name", d->Name)
                   .list("Excludes", d->Excludes, d->ExcludeCount));
    // The entries follow the PDO's own line, one indented line for each, in array order. A PDO
    // without entries adds none.
    for (uint32_t i = 0; i < d->EntryCount; ++i) {
      const tagEcatDescPdoEntry& e = d->Entries[i];
      of(u)->add(Line("  entry").num("Index", e.Index).num("SubIndex", e.SubIndex).num("BitLen", e.BitLen)
                     .str("Name", e.Name).str("Comment", e.Comment).str("DataType", e.DataType)
                     .num("DataTypeCode", e.DataTypeCode).str("DScale", e.DScale).num("Presence", e.Presence));
      // An entry's strings are reachable only through the Entries array, so they are freed here,
      // inside the loop, before the array itself goes below.
      EcatFree(e.Name);
      EcatFree(e.Comment);
      EcatFree(e.DataType);
      EcatFree(e.DScale);
    }
    EcatFree(d->Entries);
    EcatFree(d->Name);
    EcatFree(d->Excludes);
  }
  static void on_mailbox_start(void* u) { start(u, "Mailbox"); }
  static void on_mailbox(void* u, tagEcatDescMailbox* d) {
    // The bootstrap fields appear under shortened labels, such as BootSendStart for
    // BootstrapSendStart; expected texts have to use the short form.
    of(u)->add(Line("end Mailbox").num("SendStart", d->SendStart).num("SendLength", d->SendLength)
                   .num("RecvStart", d->RecvStart).num("RecvLength", d->RecvLength)
                   .num("RecvPollTime", d->RecvPollTime).num("RecvStatusBitAddr", d->RecvStatusBitAddr)
                   .list("Protocols", d->Protocols, d->ProtocolCount)
                   .num("BootSendStart", d->BootstrapSendStart).num("BootSendLength", d->BootstrapSendLength)
                   .num("BootRecvStart", d->BootstrapRecvStart).num("BootRecvLength", d->BootstrapRecvLength)
                   .num("Presence", d->Presence));
  }
  static void on_coe_start(void* u) { start(u, "CoEInitCmd"); }
  static void on_coe(void* u, tagEcatDescCanInitCmd* d) {
    of(u)->add(Line("end CoEInitCmd").transitions(d->Transitions, d->TransitionCount).str("Comment", d->Comment)
                   .num("Timeout", d->Timeout).num("CompleteAccess", d->CompleteAccess).num("Ccs", d->Ccs)
                   .num("Index", d->Index).num("SubIndex", d->SubIndex).bytes("Data", d->Data, d->DataLength)
                   .num("Disabled", d->Disabled).num("Presence", d->Presence));
  }
  static void on_eoe_start(void* u) { start(u, "EoEInitCmd"); }
  static void on_eoe(void* u, tagEcatDescEoEInitCmd* d) {
    of(u)->add(Line("end EoEInitCmd").transitions(d->Transitions, d->TransitionCount).str("Comment", d->Comment)
                   .num("Type", d->Type).bytes("Data", d->Data, d->DataLength).num("Presence", d->Presence));
  }
  static void on_aoe_start(void* u) { start(u, "AoEInitCmd"); }
  static void on_aoe(void* u, tagEcatDescAoEInitCmd* d) {
    of(u)->add(Line("end AoEInitCmd").transitions(d->Transitions, d->TransitionCount).str("Comment", d->Comment)
                   .num("Timeout", d->Timeout).bytes("Data", d->Data, d->DataLength).num("Fixed", d->Fixed)
                   .num("Presence", d->Presence));
  }
  static void on_soe_start(void* u) { start(u, "SoEInitCmd"); }
  static void on_soe(void* u, tagEcatDescSoEInitCmd* d) {
    of(u)->add(Line("end SoEInitCmd").transitions(d->Transitions, d->TransitionCount).str("Comment", d->Comment)
                   .num("Timeout", d->Timeout).bytes("Data", d->Data, d->DataLength).num("OpCode", d->OpCode)
                   .num("DriveNo", d->DriveNo).num("IDN", d->IDN).num("Elements", d->Elements)
                   .num("Attribute", d->Attribute).num("Fixed", d->Fixed).num("Presence", d->Presence));
  }
  static void on_cyclic_start(void* u) { start(u, "Cyclic"); }
  static void on_cyclic(void* u, tagEcatDescCyclic* d) {
    of(u)->add(Line("end Cyclic").num("CycleTime", d->CycleTime).num("Presence", d->Presence));
  }
  static void on_frame_start(void* u) { start(u, "Frame"); }
  static void on_frame(void* u, tagEcatDescFrame* d) {
    of(u)->add(Line("end Frame").num("Type", d->Type).num("CycleTimeFactor", d->CycleTimeFactor)
                   .num("CycleTimeShiftFactor", d->CycleTimeShiftFactor).num("Presence", d->Presence));
  }
  static void on_ccmd_start(void* u) { start(u, "CyclicCmd"); }
  static void on_ccmd(void* u, tagEcatDescCyclicCmd* d) {
    // Each of the four default data and mask buffers is printed with its own length member, so a
    // mask whose length differs from its data shows up in the log.
    of(u)->add(Line("end CyclicCmd").list("States", d->States, d->StateCount).str("Comment", d->Comment)
                   .num("Cmd", d->Cmd).num("Addr", d->Address.Addr).num("DataLength", d->DataLength)
                   .num("Cnt", d->Cnt).num("MaxErrors", d->MaxErrors)
                   .bytes("InputDefaultData", d->InputDefaultData, d->InputDefaultDataLength)
                   .bytes("OutputDefaultData", d->OutputDefaultData, d->OutputDefaultDataLength)
                   .bytes("InputDefaultDataMask", d->InputDefaultDataMask, d->InputDefaultDataMaskLength)
                   .bytes("OutputDefaultDataMask", d->OutputDefaultDataMask, d->OutputDefaultDataMaskLength)
                   .num("InputOffs", d->InputOffs).num("OutputOffs", d->OutputOffs)
                   .list("OwnerPhysAddrs", d->OwnerPhysAddrs, d->OwnerPhysAddrCount).num("Presence", d->Presence));
  }
  // InitCmd and IdentifyCmd arrive in the same descriptor type and share this layout; what is the
  // only thing that tells their lines apart. A field added here changes the log of both.
  static void dump_init_cmd(void* u, const char* what, tagEcatDescInitCmd* d) {
    // Data can be null while DataLength is set, so the byte dump gets length 0 in that case and
    // the real length is logged as a field of its own. With no data and a length of 8 the line
    // reads Data=(null)[0] DataLength=0x8. The validate buffers have no such rule and print their
    // own length even when null.
    of(u)->add(Line(what).transitions(d->Transitions, d->TransitionCount).num("BeforeSlave", d->BeforeSlave)
                   .str("Comment", d->Comment).num("Requires", d->Requires).num("Cmd", d->Cmd).num("Idx", d->Idx)
                   .num("Addr", d->Address.Addr).bytes("Data", d->Data, d->Data ? d->DataLength : 0)
                   .num("DataLength", d->DataLength)
                   .bytes("ValidateData", d->ValidateData, d->ValidateDataLength)
                   .bytes("ValidateDataMask", d->ValidateDataMask, d->ValidateDataMaskLength)
                   .num("ValidateTimeout", d->ValidateTimeout).num("Cnt", d->Cnt).num("Retries", d->Retries)
                   .num("Presence", d->Presence));
  }
  static void on_initcmd_start(void* u) { start(u, "InitCmd"); }
  static void on_initcmd(void* u, tagEcatDescInitCmd* d) { dump_init_cmd(u, "end InitCmd", d); }
  static void on_identify_start(void* u) { start(u, "IdentifyCmd"); }
  static void on_identify(void* u, tagEcatDescInitCmd* d) { dump_init_cmd(u, "end IdentifyCmd", d); }
  static void on_hc_start(void* u) { start(u, "HotConnect"); }
  static void on_hc(void* u, tagEcatDescHotConnect* d) {
    of(u)->add(Line("end HotConnect").num("GroupMemberCnt", d->GroupMemberCnt));
  }
  static void on_pi_start(void* u) { start(u, "ProcessImage"); }
  static void on_pi(void* u, tagEcatDescProcessImage* d) {
    of(u)->add(Line("end ProcessImage").num("InputsByteSize", d->InputsByteSize)
                   .num("OutputsByteSize", d->OutputsByteSize).num("Presence", d->Presence));
  }
  static void on_inputs_start(void* u) { start(u, "Inputs"); }
  // This element hands over no descriptor, so the line marks only where the section ends among the
  // variables' lines. The same holds for on_outputs.
  static void on_inputs(void* u) { of(u)->add(Line("end Inputs")); }
  static void on_outputs_start(void* u) { start(u, "Outputs"); }
  static void on_outputs(void* u) { of(u)->add(Line("end Outputs")); }
  // Shared by Variable and MappingOutputs, which use one descriptor type. The Line is a named
  // object here, not one chain, because the number of mappings is known only at run time.
  static void dump_variable(void* u, const char* what, tagEcatDescVariable* d) {
    Line l(what);
    l.str("Name", d->Name).num("DataType", d->DataType).num("BitSize", d->BitSize).num("BitOffs", d->BitOffs)
        .str("Comment", d->Comment).num("Presence", d->Presence);
    // Each mapping repeats the same two labels, so two mappings give MapBitSize and MapBitOffs
    // twice on the one line, told apart by their order. With a count of 0 the line ends at
    // Presence.
    for (uint16_t i = 0; i < d->MappingCount; ++i)
      l.num("MapBitSize", d->Mappings[i].BitSize).num("MapBitOffs", d->Mappings[i].BitOffs);
    of(u)->add(l);
  }
  static void on_var_start(void* u) { start(u, "Variable"); }
  static void on_var(void* u, tagEcatDescVariable* d) { dump_variable(u, "end Variable", d); }
  static void on_map_start(void* u) { start(u, "MappingOutputs"); }
  static void on_map(void* u, tagEcatDescVariable* d) { dump_variable(u, "end MappingOutputs", d); }
  static void on_copy_start(void* u) { start(u, "CopyInfo"); }
  static void on_copy(void* u, tagEcatDescCopyInfo* d) {
    of(u)->add(Line("end CopyInfo").num("SrcBitOffs", d->SrcBitOffs).num("DstBitOffs", d->DstBitOffs)
                   .num("BitSize", d->BitSize));
  }
  static void on_user_start(void* u) { start(u, "User"); }
  static void on_user(void* u, tagEcatDescUser* d) {
    // A password shows only as present (0x1) or absent (0x0); its text stays out of the log.
    of(u)->add(Line("end User").str("Name", d->Name).num("Roles", d->Roles)
                   .num("HasPassword", d->Password != nullptr).num("Presence", d->Presence));
  }
  static void on_unknown_start(void* u, const char* name, const char** attrs, uint32_t line, uint32_t column) {
    Line l("unknown-start");
    l.str("name", name);
    // The attributes come as name and value pointers in turn, ended by a null name, so the loop
    // steps by two and tests just the name. The list a, 1, null logs a="1" and stops. A null list
    // logs no attributes.
    for (const char** a = attrs; a != nullptr && a[0] != nullptr; a += 2) l.str(a[0], a[1]);
    l.num("line", line).num("column", column);
    of(u)->add(l);
  }
  static void on_unknown_end(void* u, const char* name) { of(u)->add(Line("unknown-end").str("name", name)); }
  static void on_crc(void* u, const char* text) { of(u)->add(Line("crc").str("text", text)); }
  static void on_chars(void* u, const char* text, int length) {
    // The text is given by pointer and length, so it must not be read up to a zero byte that may
    // not be there. The temporary string adds one and lives until str has copied it; a zero byte
    // inside the text would end the logged part early. The length must not be negative, since the
    // cast would make it huge.
    of(u)->add(Line("chars").str("text", std::string(text, static_cast<size_t>(length)).c_str()));
  }
  // Only records the report: it returns nothing, so it cannot tell the reader to stop. Either text
  // may be null and then prints as (null).
  static void on_error(void* u, const char* name, const char* value, uint32_t issue, uint32_t line,
                       uint32_t column) {
    of(u)->add(Line("issue").num("code", issue).str("name", name).str("value", value).num("line", line)
                   .num("column", column));
  }

  // Every handler, or only the start handlers when `take` is false (then the
  // reader frees everything itself).
  void attach(tagEcatXmlParser* p) {
    // The callbacks find their log through this pointer, so it has to be set before the first
    // parse call.
    EcatXmlSetUserData(p, this);
    const bool e = take;
    // The start handler stays set in both modes, and only the end handler becomes null when take
    // is false. A new kind of element needs its pair of handlers above and a line in this list, or
    // it leaves no trace of its own in the log.
    EcatXmlSetMasterHandlers(p, on_master_start, e ? on_master : nullptr);
    EcatXmlSetSlaveHandlers(p, on_slave_start, e ? on_slave : nullptr);
    EcatXmlSetProcessDataHandlers(p, on_pd_start, e ? on_pd : nullptr);
    EcatXmlSetSyncMgrSettingsHandlers(p, on_sm_start, e ? on_sm : nullptr);
    EcatXmlSetRxTxPdoHandlers(p, on_pdo_start, e ? on_pdo : nullptr);
    EcatXmlSetMailboxHandlers(p, on_mailbox_start, e ? on_mailbox : nullptr);
    EcatXmlSetCoEInitCmdHandlers(p, on_coe_start, e ? on_coe : nullptr);
    EcatXmlSetEoEInitCmdHandlers(p, on_eoe_start, e ? on_eoe : nullptr);
    EcatXmlSetAoEInitCmdHandlers(p, on_aoe_start, e ? on_aoe : nullptr);
    EcatXmlSetSoEInitCmdHandlers(p, on_soe_start, e ? on_soe : nullptr);
    EcatXmlSetCyclicHandlers(p, on_cyclic_start, e ? on_cyclic : nullptr);
    EcatXmlSetFrameHandlers(p, on_frame_start, e ? on_frame : nullptr);
    EcatXmlSetCyclicCmdHandlers(p, on_ccmd_start, e ? on_ccmd : nullptr);
    EcatXmlSetInitCmdHandlers(p, on_initcmd_start, e ? on_initcmd : nullptr);
    EcatXmlSetHotConnectHandlers(p, on_hc_start, e ? on_hc : nullptr);
    EcatXmlSetIdentifyCmdHandlers(p, on_identify_start, e ? on_identify : nullptr);
    EcatXmlSetProcessImageHandlers(p, on_pi_start, e ? on_pi : nullptr);
    // Inputs and Outputs hand over nothing to free, yet their end handlers follow take as well, so
    // a run without take logs no "end" lines for them either.
    EcatXmlSetInputsHandlers(p, on_inputs_start, e ? on_inputs : nullptr);
    EcatXmlSetOutputsHandlers(p, on_outputs_start, e ? on_outputs : nullptr);
    EcatXmlSetVariableHandlers(p, on_var_start, e ? on_var : nullptr);
    EcatXmlSetMappingOutputsHandlers(p, on_map_start, e ? on_map : nullptr);
    EcatXmlSetCopyInfoHandlers(p, on_copy_start, e ? on_copy : nullptr);
    EcatXmlSetUserHandlers(p, on_user_start, e ? on_user : nullptr);
    // These last handlers are set whatever take says: they receive plain texts and numbers, not a
    // descriptor that they would have to free.
    EcatXmlSetUnknownElementHandlers(p, on_unknown_start, on_unknown_end);
    EcatXmlSetCRCHandler(p, on_crc);
    EcatXmlSetErrorHandler(p, on_error);
    EcatXmlSetUnknownCharacterDataHandler(p, on_chars);
  }
};

// Feeds `text` in pieces of `piece` bytes (0: whole), the last one final,
// then frees the reader; the log ends with the parse result.
inline std::string read_document(const std::string& text, size_t piece, bool take = true) {
  // Declared before the reader is created and alive until the return, so the pointer that attach
  // registers is valid for the reader's whole life, its release included.
  Recorder r;
  r.take = take;
  tagEcatXmlParser* p = EcatXmlParserCreate(nullptr);
  // This text stands alone, without a "freed" line, because there is no reader to free.
  if (p == nullptr) return "create failed\n";
  r.attach(p);
  const size_t step = piece == 0 ? (text.empty() ? 1 : text.size()) : piece;
  int ok = 1;
  size_t at = 0;
  // The body runs at least once, so an empty text still makes one final call with zero bytes. Ten
  // bytes in pieces of 4 go as 4, 4 and 2, and just the third call is final.
  do {
    const size_t n = text.size() - at < step ? text.size() - at : step;
    // Worked out before at moves on. The piece that reaches the end is itself the final one, so
    // ten bytes in pieces of 5 take two calls, with no empty call after them.
    const bool last = at + n >= text.size();
    ok = EcatXmlParse(p, text.data() + at, static_cast<uint32_t>(n), last ? 1 : 0);
    // A result other than 1 ends the loop, and the rest of the text is not fed.
    at += n;
  } while (ok == 1 && at < text.size());
  if (ok == 1) {
    r.add(Line("parsed"));
  } else {
    // The code and the position are read from the reader, so this has to happen before it is
    // freed.
    const uint32_t code = EcatXmlGetErrorCode(p);
    r.add(Line("parse-failed").num("code", code).str("text", EcatXmlGetErrorString(code))
              .num("line", EcatXmlGetCurrentLineNumber(p)).num("column", EcatXmlGetCurrentColumnNumber(p)));
  }
  // The Recorder is still attached and alive at this point, so a callback made during the release
  // would be logged between the parse result and the "freed" line.
  EcatXmlParserFree(p);
  r.add(Line("freed"));
  return r.log;
}

}  // namespace eni_test
