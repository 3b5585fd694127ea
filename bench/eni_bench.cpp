// bench-libs: ravn_static PkgConfig::EXPAT
// ENI reading against its limit: a bare Expat parse (no handlers) of the
// same bytes. The document is a generated network of 500 slaves, each with
// process data, a mailbox with CoE init commands and the usual init commands.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "eni/eni_reader.h"
#include "ratio.h"
#include "ravn/master/creator.h"
#include "ravn/master/loader.h"
#include "ravn/master/master.h"
#include "ravn/master/osal.h"
#include "tests/support/fake_driver.h"

namespace {

// Generates an ENI text in memory and times several ways of reading it on one thread. The plain
// network goes through bare Expat and through the project's reader with its handlers set; these
// two are compared by their own times and byte rates. The same network with a cyclic frame and
// process image goes through Expat whole, Expat in pieces and a full master load, and these three
// record a lap under a name. The comparisons find their laps by those names, so a name changed in
// one place must change in the other. Text is built before each timed loop, so generation is not
// measured.
const bool kPair = bench_ratio::compare("ENI load of 500 slaves (EcatMasterInitFromFileA)", "init from file",
                                          "bare expat", 2.0, bench_ratio::Measure::kThreadCpu);

// Formats one InitCmd element. A null `validate` turns the last three %s into empty strings, so
// the command carries no Validate block; otherwise they open the block, give the expected bytes
// and close it with the mask and timeout.
std::string init_cmd(const char* transition, const char* comment, int cmd, int adp, int ado, const char* data,
                     const char* validate = nullptr) {
  // Must hold the whole element: snprintf cuts longer output, and a cut element would no longer be
  // well-formed XML.
  char buf[768];
  std::snprintf(buf, sizeof buf,
                "        <InitCmd>\n          <Transition>%s</Transition>\n          <Comment>%s</Comment>\n"
                "          <Requires>cycle</Requires>\n          <Cmd>%d</Cmd>\n          <Adp>%d</Adp>\n"
                "          <Ado>#x%04x</Ado>\n          <Data>%s</Data>\n          <Cnt>1</Cnt>\n"
                "          <Retries>3</Retries>\n%s%s%s        </InitCmd>\n",
                transition, comment, cmd, adp, ado, data, validate ? "          <Validate>\n            <Data>" : "",
                validate ? validate : "",
                validate ? "</Data>\n            <DataMask>1f00</DataMask>\n            <Timeout>10000</Timeout>\n"
                           "          </Validate>\n"
                         : "");
  return buf;
}

// Builds the master header, then one Slave element per index, then the closing tags. Each slave is
// a fixed block followed by fourteen init commands, so the size grows linearly with `slaves`.
// Cyclic and ProcessImage are left to loadable_document().
std::string make_eni(int slaves) {
  std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<EtherCATConfig Version=\"1.3\">\n  <Config>\n"
                  "    <Master>\n      <Info>\n        <Name>Channel 0</Name>\n"
                  "        <Destination>ffffffffffff</Destination>\n        <Source>0201052a1001</Source>\n"
                  "        <EtherType>a488</EtherType>\n      </Info>\n    </Master>\n";
  // Reused for every slave and must hold the block up to the opening InitCmds tag; the commands
  // themselves are appended to `s` separately.
  char buf[4096];
  for (int i = 0; i < slaves; ++i) {
    // Station addresses are consecutive: 1001 for the first slave, 1500 for the last of 500.
    const int phys = 1001 + i;
    // The auto-increment address counts down from zero in 16 bits: slave 0 gets 0, slave 1 gets
    // 65535, slave 2 gets 65534. Outputs of all slaves come first and inputs follow them, 16 bits
    // each: with 500 slaves, index 3 has its outputs at bit 48 and its inputs at bit 16 * 503 =
    // 8048. The CoE data 01000016 is little-endian, a count of 1 and then PDO 0x1600, the one that
    // Sm2 names.
    std::snprintf(buf, sizeof buf,
                  "    <Slave HotPlug=\"0\" Segment=\"0\" SegmentSubIndex=\"%d\">\n      <Info>\n"
                  "        <Name>Term %d (IO16)</Name>\n        <PhysAddr>%d</PhysAddr>\n"
                  "        <AutoIncAddr>%d</AutoIncAddr>\n        <VendorId>#x00000a5a</VendorId>\n"
                  "        <ProductCode>#x00001616</ProductCode>\n        <RevisionNo>1</RevisionNo>\n"
                  "        <SerialNo>%d</SerialNo>\n      </Info>\n      <ProcessData>\n"
                  "        <Send>\n          <BitStart>%d</BitStart>\n          <BitLength>16</BitLength>\n"
                  "        </Send>\n        <Recv>\n          <BitStart>%d</BitStart>\n"
                  "          <BitLength>16</BitLength>\n        </Recv>\n"
                  "        <Sm2>\n          <Type>Outputs</Type>\n          <DefaultSize>2</DefaultSize>\n"
                  "          <StartAddress>#x1100</StartAddress>\n          <ControlByte>#x64</ControlByte>\n"
                  "          <Enable>1</Enable>\n          <Pdo>#x1600</Pdo>\n        </Sm2>\n"
                  "        <Sm3>\n          <Type>Inputs</Type>\n          <DefaultSize>2</DefaultSize>\n"
                  "          <StartAddress>#x1180</StartAddress>\n          <ControlByte>#x20</ControlByte>\n"
                  "          <Enable>1</Enable>\n          <Pdo>#x1a00</Pdo>\n        </Sm3>\n"
                  "        <RxPdo Fixed=\"1\" Sm=\"2\">\n          <Index>#x1600</Index>\n"
                  "          <Name>Outputs</Name>\n          <Entry>\n            <Index>#x7000</Index>\n"
                  "            <SubIndex>1</SubIndex>\n            <BitLen>16</BitLen>\n"
                  "            <Name>Word</Name>\n            <DataType>UINT</DataType>\n          </Entry>\n"
                  "        </RxPdo>\n        <TxPdo Fixed=\"1\" Sm=\"3\">\n          <Index>#x1a00</Index>\n"
                  "          <Name>Inputs</Name>\n          <Entry>\n            <Index>#x6000</Index>\n"
                  "            <SubIndex>1</SubIndex>\n            <BitLen>16</BitLen>\n"
                  "            <Name>Word</Name>\n            <DataType>UINT</DataType>\n          </Entry>\n"
                  "        </TxPdo>\n      </ProcessData>\n      <Mailbox DataLinkLayer=\"true\">\n"
                  "        <Send>\n          <Start>#x1000</Start>\n          <Length>128</Length>\n        </Send>\n"
                  "        <Recv>\n          <Start>#x1080</Start>\n          <Length>128</Length>\n"
                  "          <PollTime>20</PollTime>\n        </Recv>\n        <Protocol>CoE</Protocol>\n"
                  "        <CoE>\n          <InitCmds>\n            <InitCmd CompleteAccess=\"1\">\n"
                  "              <Transition>PS</Transition>\n              <Comment>download pdo 0x1C12</Comment>\n"
                  "              <Timeout>0</Timeout>\n              <Ccs>1</Ccs>\n"
                  "              <Index>#x1c12</Index>\n              <SubIndex>0</SubIndex>\n"
                  "              <Data>01000016</Data>\n            </InitCmd>\n          </InitCmds>\n"
                  "        </CoE>\n      </Mailbox>\n      <InitCmds>\n",
                  i, i + 1, phys, (0x10000 - i) & 0xFFFF, i, 16 * i, 16 * (slaves + i));
    s += buf;
    char addr[16];
    // Init command data is hex in wire order, low byte first: 1001 is 0x03e9 and becomes "e903".
    // Four digits are enough while the address fits 16 bits.
    std::snprintf(addr, sizeof addr, "%02x%02x", phys & 0xFF, phys >> 8);
    // Command 2 (APWR) addresses the slave by its position, because the station address is only
    // being assigned here. The commands after it use 5 (FPWR) and 4 (FPRD) with that station
    // address.
    s += init_cmd("IP", "set station address", 2, (0x10000 - i) & 0xFFFF, 0x0010, addr);
    // Start, length, control, status and activate bytes of the sync manager, little-endian: 0x1000
    // and 0x0080, the 128-byte send mailbox declared above. The next one holds 0x1080 for the
    // receive mailbox. A change of the Mailbox element has to be repeated here.
    s += init_cmd("IP", "set sm 0", 5, phys, 0x0800, "0010800026000100");
    s += init_cmd("IP", "set sm 1", 5, phys, 0x0808, "8010800022000100");
    // Start 0x1100, length 2, control 0x64, the values of the Sm2 element; the following command
    // repeats Sm3 in the same way, with 0x1180 and 0x20.
    s += init_cmd("PS", "set sm 2", 5, phys, 0x0810, "0011020064000100");
    s += init_cmd("PS", "set sm 3", 5, phys, 0x0818, "8011020020000100");
    // The FMMU maps 2 bytes, bits 0 to 7, from logical address 0x01000000 to physical 0x1100 for
    // writing, where Sm2 starts. The next FMMU has the read type and points to 0x1180, where Sm3
    // starts.
    s += init_cmd("PS", "set fmmu 0", 5, phys, 0x0600, "00000001020000070011000201000000");
    s += init_cmd("PS", "set fmmu 1", 5, phys, 0x0610, "00080001020000070011000101000000");
    // Reads back register 0x0010; the data sent is a two-byte placeholder, and the expected value
    // is the address written by the first command.
    s += init_cmd("IP", "check station address", 4, phys, 0x0010, "0000", addr);
    s += init_cmd("IP", "set al control preop", 5, phys, 0x0120, "0200");
    // Each AL control write is followed by such a read of AL status. The mask 1f00 keeps the state
    // and the error bit: a status of 0x12, PREOP with an error, does not equal the expected 0x02.
    s += init_cmd("IP", "check al status preop", 4, phys, 0x0130, "0000", "0200");
    s += init_cmd("PS", "set al control safeop", 5, phys, 0x0120, "0400");
    s += init_cmd("PS", "check al status safeop", 4, phys, 0x0130, "0000", "0400");
    s += init_cmd("SO", "set al control op", 5, phys, 0x0120, "0800");
    s += init_cmd("SO", "check al status op", 4, phys, 0x0130, "0000", "0800");
    s += "      </InitCmds>\n    </Slave>\n";
  }
  s += "  </Config>\n</EtherCATConfig>\n";
  return s;
}

// The text is built at the first call and kept until the process ends, so callers may hold the
// reference. They fetch it before their loop, which keeps the generation out of the measurement.
const std::string& document() {
  static const std::string text = make_eni(500);
  return text;
}

// Handlers that record nothing; those that receive owned fields free them.
void start(void*) {}
void start_pdo(void*, int) {}
void end_master(void*, tagEcatDescMaster*) {}
// The strings pass to the handler while the descriptor itself does not, so only the fields are
// freed. Without this, each parse in the timed loop would leak them. The frees are part of the
// reader's measured time.
void end_slave(void*, tagEcatDescSlave* d) {
  EcatFree(d->Physics);
  EcatFree(d->Driver);
  EcatFree(d->DriverConfiguratioFile);
  EcatFree(d->ExternalDriverData);
}
void end_pd(void*, tagEcatDescProcessData*) {}
// The PDO list is the one field freed here.
void end_sm(void*, tagEcatDescSyncMgrSettings* d, uint32_t) { EcatFree(d->Pdos); }
// Frees in two levels: the strings of each entry first, because their pointers lie in the Entries
// array, then the array and the PDO's own fields.
void end_pdo(void*, int, tagEcatDescRxTxPdo* d) {
  for (uint32_t i = 0; i < d->EntryCount; ++i) {
    EcatFree(d->Entries[i].Name);
    EcatFree(d->Entries[i].Comment);
    EcatFree(d->Entries[i].DataType);
    EcatFree(d->Entries[i].DScale);
  }
  EcatFree(d->Entries);
  EcatFree(d->Name);
  EcatFree(d->Excludes);
}
void end_mailbox(void*, tagEcatDescMailbox*) {}
void end_coe(void*, tagEcatDescCanInitCmd*) {}
void end_eoe(void*, tagEcatDescEoEInitCmd*) {}
void end_aoe(void*, tagEcatDescAoEInitCmd*) {}
void end_soe(void*, tagEcatDescSoEInitCmd*) {}
void end_cyclic(void*, tagEcatDescCyclic*) {}
void end_frame(void*, tagEcatDescFrame*) {}
void end_ccmd(void*, tagEcatDescCyclicCmd*) {}
// Serves both InitCmd and IdentifyCmd, which share a descriptor type; end_var is likewise shared
// by Variable and the mapping outputs.
void end_init(void*, tagEcatDescInitCmd*) {}
void end_hc(void*, tagEcatDescHotConnect*) {}
void end_pi(void*, tagEcatDescProcessImage*) {}
void end_plain(void*) {}
void end_var(void*, tagEcatDescVariable*) {}
void end_copy(void*, tagEcatDescCopyInfo*) {}
void end_user(void*, tagEcatDescUser*) {}
void unknown_start(void*, const char*, const char**, uint32_t, uint32_t) {}
void unknown_end(void*, const char*) {}
void crc(void*, const char*) {}
void chars(void*, const char*, int) {}
// Stays silent because BM_Reader learns of a failure from the return value of EcatXmlParse.
void error(void*, const char*, const char*, uint32_t, uint32_t, uint32_t) {}

// Sets a handler for each kind of element, so the reader has a callback to make for whatever the
// document contains. The caller owns the parser and must free it with EcatXmlParserFree.
tagEcatXmlParser* reader_with_every_handler() {
  tagEcatXmlParser* p = EcatXmlParserCreate(nullptr);
  EcatXmlSetMasterHandlers(p, start, end_master);
  EcatXmlSetSlaveHandlers(p, start, end_slave);
  EcatXmlSetProcessDataHandlers(p, start, end_pd);
  EcatXmlSetSyncMgrSettingsHandlers(p, start, end_sm);
  EcatXmlSetRxTxPdoHandlers(p, start_pdo, end_pdo);
  EcatXmlSetMailboxHandlers(p, start, end_mailbox);
  EcatXmlSetCoEInitCmdHandlers(p, start, end_coe);
  EcatXmlSetEoEInitCmdHandlers(p, start, end_eoe);
  EcatXmlSetAoEInitCmdHandlers(p, start, end_aoe);
  EcatXmlSetSoEInitCmdHandlers(p, start, end_soe);
  EcatXmlSetCyclicHandlers(p, start, end_cyclic);
  EcatXmlSetFrameHandlers(p, start, end_frame);
  EcatXmlSetCyclicCmdHandlers(p, start, end_ccmd);
  EcatXmlSetInitCmdHandlers(p, start, end_init);
  EcatXmlSetHotConnectHandlers(p, start, end_hc);
  EcatXmlSetIdentifyCmdHandlers(p, start, end_init);
  EcatXmlSetProcessImageHandlers(p, start, end_pi);
  EcatXmlSetInputsHandlers(p, start, end_plain);
  EcatXmlSetOutputsHandlers(p, start, end_plain);
  EcatXmlSetVariableHandlers(p, start, end_var);
  EcatXmlSetMappingOutputsHandlers(p, start, end_var);
  EcatXmlSetCopyInfoHandlers(p, start, end_copy);
  EcatXmlSetUserHandlers(p, start, end_user);
  EcatXmlSetUnknownElementHandlers(p, unknown_start, unknown_end);
  EcatXmlSetCRCHandler(p, crc);
  EcatXmlSetErrorHandler(p, error);
  EcatXmlSetUnknownCharacterDataHandler(p, chars);
  return p;
}

// Each iteration creates and frees its own parser, since an Expat parser that has taken its final
// buffer cannot go on to another document without a reset. BM_Reader pays for creation in the same
// way.
void BM_BareExpat(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    XML_Parser x = XML_ParserCreate(nullptr);
    // The whole text goes in one call marked final. A failure is only flagged, so the parser is
    // still freed below.
    if (XML_Parse(x, text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_OK) state.SkipWithError("expat");
    XML_ParserFree(x);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Parses the plain document in pieces of the size given by the argument; creating the parser and
// setting the handlers are inside the timed loop.
void BM_Reader(benchmark::State& state) {
  const std::string& text = document();
  // Argument 0 stands for the whole text in one call; it also must not reach the loop below as a
  // step, which would never advance.
  const size_t piece = state.range(0) == 0 ? text.size() : static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    tagEcatXmlParser* p = reader_with_every_handler();
    for (size_t at = 0; at < text.size(); at += piece) {
      // The last piece is whatever remains: 20000 bytes in pieces of 8192 go in as 8192, 8192 and
      // 3616.
      const size_t n = text.size() - at < piece ? text.size() - at : piece;
      // The final flag is set together with the last bytes, unlike in BM_ExpatInPieces, where a
      // separate empty call ends the document.
      if (EcatXmlParse(p, text.data() + at, static_cast<uint32_t>(n), at + n >= text.size()) != 1) {
        state.SkipWithError("reader");
        // Leaves only the loop over the pieces, so the parser is still freed.
        break;
      }
    }
    EcatXmlParserFree(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["doc_bytes"] = static_cast<double>(text.size());
}

// The same network with its cyclic frame and process image, loaded into a
// connected master from a file: the loader's handlers, the slaves' PDO
// variables and the master's preparation on top of the reading.
std::string loadable_document() {
  std::string s = document();
  // Must equal the count document() passes to make_eni, as the offsets below are derived from it.
  const int slaves = 500;
  // Command 12 is LRW. Its length and counter are written out for 500 slaves: 1000 is 2 output
  // bytes per slave, and 1500 is 3 per slave, 1 for a successful read and 2 for a write. They do
  // not follow `slaves`.
  std::string tail =
      "    <Cyclic>\n      <CycleTime>1000</CycleTime>\n      <Frame>\n"
      "        <Cmd>\n          <State>SAFEOP</State>\n          <State>OP</State>\n          <Cmd>12</Cmd>\n"
      "          <Addr>#x01000000</Addr>\n          <DataLength>1000</DataLength>\n          <Cnt>1500</Cnt>\n"
      "          <InputOffs>0</InputOffs>\n          <OutputOffs>0</OutputOffs>\n        </Cmd>\n"
      "      </Frame>\n    </Cyclic>\n    <ProcessImage>\n";
  char buf[512];
  for (const char* direction : {"Inputs", "Outputs"}) {
    // Both images get the full size, 2 bytes of outputs and 2 of inputs per slave: 2000 bytes for
    // 500 slaves.
    std::snprintf(buf, sizeof buf, "      <%s>\n        <ByteSize>%d</ByteSize>\n", direction, 4 * slaves);
    tail += buf;
    for (int i = 0; i < slaves; ++i) {
      const bool in = direction[0] == 'I';
      // The name joins the slave, PDO and entry names that make_eni writes, for example "Term 1
      // (IO16).Inputs.Word". The offsets repeat its BitStart values: the first input is at bit
      // 8000, and the last ends at bit 16000, which is the 2000 bytes above.
      std::snprintf(buf, sizeof buf,
                    "        <Variable>\n          <Name>Term %d (IO16).%s.Word</Name>\n"
                    "          <DataType>UINT</DataType>\n          <BitSize>16</BitSize>\n"
                    "          <BitOffs>%d</BitOffs>\n        </Variable>\n",
                    i + 1, direction, in ? 16 * (slaves + i) : 16 * i);
      tail += buf;
    }
    std::snprintf(buf, sizeof buf, "      </%s>\n", direction);
    tail += buf;
  }
  tail += "    </ProcessImage>\n";
  // Places the new elements after the last slave but still inside Config. The search text must
  // match the indentation make_eni uses: if it is not found, insert throws std::out_of_range.
  s.insert(s.rfind("  </Config>"), tail);
  return s;
}

// Only the loads are timed; folder, file, library, master and fake driver are set up before the
// lap starts and taken down after it is recorded. The framework may call this function several
// times to choose an iteration count, so each call uses its own folder and leaves the library
// destroyed. All iterations load into the same master.
void BM_MasterInitFromFile(benchmark::State& state) {
  const std::string text = loadable_document();
  char folder[] = "/tmp/ravn-eni-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) return state.SkipWithError("folder");
  const std::string path = std::string(folder) + "/network.xml";
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  if (EcatMqelInit("embedded://x/[QELMaster]\n") != ECAT_S_OK) return state.SkipWithError("library");
  void* handle = nullptr;
  tagEcatMaster* master = nullptr;
  ravn::test::FakeDriver driver(ravn::test::FakeDriver::Mode::Inline,
                                ravn::test::echo_responder([](uint8_t) { return uint16_t{1}; }));
  if (EcatMasterCreatorCreateMaster(nullptr, "QELMaster", &handle, &master) != ECAT_S_OK ||
      driver.connect(master) != ECAT_S_OK)
    return state.SkipWithError("master");
  // Points the master's default folder, with its trailing slash, at the temporary one, where the
  // clean-up below looks for ECAT_LOADER_CONFIG_FILE.
  std::snprintf(master->DefaultFolder, sizeof master->DefaultFolder, "%s/", folder);
  const auto lap = bench_ratio::start();
  for (auto _ : state)
    if (EcatMasterInitFromFileA(master, path.c_str()) != ECAT_S_OK) state.SkipWithError("load");
  bench_ratio::record("init from file", state, lap);
  // Read before EcatMqelDestroy, while the master still exists.
  state.counters["slaves"] = master->slaveCount;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  // `driver` is a local object, so the master lets go of it before the library is taken down.
  master->driver = nullptr;
  EcatMqelDestroy();
  // rmdir removes only an empty folder, so both files have to go first.
  std::remove((std::string(folder) + "/" ECAT_LOADER_CONFIG_FILE).c_str());
  std::remove(path.c_str());
  rmdir(folder);
}

// Baseline of both comparisons: it must parse the same text as BM_MasterInitFromFile and
// BM_ExpatInPieces, or their ratios would compare different documents.
void BM_BareExpatLoadable(benchmark::State& state) {
  const std::string text = loadable_document();
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    XML_Parser x = XML_ParserCreate(nullptr);
    if (XML_Parse(x, text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_OK) state.SkipWithError("expat");
    XML_ParserFree(x);
  }
  bench_ratio::record("bare expat", state, lap);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// What the loader cannot shed: Expat with element and text handlers (that do
// nothing), fed the 8192-byte pieces of a file load and then the final empty
// one. Every piece that is not final makes Expat count lines and columns
// over its bytes, which the single final call of the baseline never does.
const bool kFloor = bench_ratio::compare("Expat fed as a file load feeds it (the load's floor)", "expat in pieces",
                                           "bare expat", 2.0, bench_ratio::Measure::kThreadCpu);

void element_start(void*, const XML_Char*, const XML_Char**) {}
void element_end(void*, const XML_Char*) {}
void text(void*, const XML_Char*, int) {}

void BM_ExpatInPieces(benchmark::State& state) {
  // Not named `text`, as that would hide the character handler passed to Expat below.
  const std::string text_of_file = loadable_document();
  const auto lap = bench_ratio::start();
  for (auto _ : state) {
    XML_Parser x = XML_ParserCreate(nullptr);
    XML_SetElementHandler(x, element_start, element_end);
    XML_SetCharacterDataHandler(x, text);
    // A piece may end in the middle of a tag; Expat keeps the unfinished token and completes it
    // with the next piece.
    for (size_t at = 0; at < text_of_file.size(); at += ECAT_LOADER_FILE_PIECE) {
      const size_t n = std::min<size_t>(text_of_file.size() - at, ECAT_LOADER_FILE_PIECE);
      if (XML_Parse(x, text_of_file.data() + at, static_cast<int>(n), 0) != XML_STATUS_OK) state.SkipWithError("expat");
    }
    // Expat can tell that the document is complete only from a final call; a missing closing tag
    // would be reported here.
    if (XML_Parse(x, "", 0, 1) != XML_STATUS_OK) state.SkipWithError("expat");
    XML_ParserFree(x);
  }
  bench_ratio::record("expat in pieces", state, lap);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text_of_file.size()));
}

}  // namespace

BENCHMARK(BM_BareExpatLoadable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpatInPieces)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MasterInitFromFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareExpat)->Unit(benchmark::kMillisecond);
// Runs the reader twice, on the whole document and in 8192-byte pieces; the difference shows what
// feeding it in pieces costs.
BENCHMARK(BM_Reader)->Arg(0)->Arg(8192)->ArgName("piece")->Unit(benchmark::kMillisecond);
