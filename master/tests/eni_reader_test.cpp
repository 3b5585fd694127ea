// The ENI reader's rules and edge cases on small inline documents, each read
// whole and in small pieces; ownership of handed-over fields under ASan.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "eni/reader_internal.h"
#include "eni_recorder.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {
namespace eni_reader_test {

std::string config(const std::string& body) {
  return "<?xml version=\"1.0\"?>\n<EtherCATConfig>\n<Config>\n" + body + "\n</Config>\n</EtherCATConfig>\n";
}

// The three attributes a Slave must carry; a Slave without them is reported with code 4, as
// AttributeRules checks. The leading blank lets the string follow "<Slave" directly.
const std::string kSlaveAttrs = " HotPlug=\"0\" Segment=\"0\" SegmentSubIndex=\"0\"";

// The log of a document; the same for every piece size, or the test fails.
std::string read(const std::string& text) {
  // A piece size of 0 hands over the text in one go, and this log is the reference for the split
  // runs.
  const std::string whole = eni_test::read_document(text, 0);
  // Pieces of one byte put a break inside every tag, entity and number; 2, 3 and 7 move the breaks
  // to other places. A mismatch is recorded with EXPECT, so the caller still gets the whole log
  // and its own checks run too.
  for (size_t piece : {1u, 2u, 3u, 7u}) EXPECT_EQ(eni_test::read_document(text, piece), whole) << "pieces of " << piece;
  return whole;
}

// Blanks before the text and a line break with indentation after it are dropped, while blanks
// inside the text stay. Blanks from a CDATA section count as text: in the last case the two in
// front of the section go, but the one inside it, the two after it and the one behind "tail"
// remain.
TEST(EniReader, ValuesKeepTheirBlanksWhereverPiecesSplitThem) {
  const struct {
    const char* xml_name;
    const char* name;
  } cases[] = {
      {"A &amp; B", "A & B"},
      {"My Slave", "My Slave"},
      {"\n        My Slave\n      ", "My Slave"},
      {"First\n  Second", "First\n  Second"},
      {"<![CDATA[  spaced ]]>", "  spaced "},
      {"  <![CDATA[ x]]>  tail ", " x  tail "},
  };
  for (const auto& c : cases) {
    const std::string log =
        read(config("<Slave" + kSlaveAttrs + "><Info><Name>" + c.xml_name + "</Name></Info></Slave>"));
    // The closing quote belongs to the expected string, so a blank left over at the end of a value
    // fails the check.
    EXPECT_THAT(log, HasSubstr(std::string("Name=\"") + c.name + "\"")) << c.xml_name;
  }
}

TEST(EniReader, NumbersFromRealFiles) {
  // Odd number texts give a value without an issue. A blank after 1001 makes PhysAddr zero, but
  // blanks before 100A do no harm, and that text is read as hexadecimal. The 0x prefix yields zero
  // where #x works. A VendorId of -5 wraps to 2^32 - 5 = 0xfffffffb, whereas a Length of -5
  // becomes 0.
  const std::string log = read(config("<Slave" + kSlaveAttrs +
                                      "><Info><PhysAddr>1001 </PhysAddr><AutoIncAddr>  100A</AutoIncAddr>"
                                      "<VendorId>-5</VendorId><ProductCode>0x10</ProductCode>"
                                      "<RevisionNo>#x1001</RevisionNo></Info><Recv><Length>-5</Length></Recv>"
                                      "</Slave>"));
  EXPECT_THAT(log, HasSubstr("PhysAddr=0x0 AutoIncAddr=0x100a VendorId=0xfffffffb ProductCode=0x0 "
                             "RevisionNo=0x1001"));
  EXPECT_THAT(log, HasSubstr("RecvLength=0x0"));
  EXPECT_THAT(log, Not(HasSubstr("issue")));
}

// Both texts are hexadecimal without a prefix, and the digits keep their written order: a488 stays
// 0xa488 and is not swapped to 0x88a4.
TEST(EniReader, EtherTypeIsANumberOfItsText) {
  for (const auto& [text, value] : {std::pair{"a488", "0xa488"}, std::pair{"88a4", "0x88a4"}}) {
    const std::string log =
        read(config(std::string("<Master><Info><EtherType>") + text + "</EtherType></Info></Master>"));
    EXPECT_THAT(log, HasSubstr(std::string("EtherType=") + value));
  }
}

// An address comes either from Addr or from Adp and Ado, and the form seen first wins. With Adp 5
// and Ado 0x130 the result is 0x130 shifted left by 16 plus 5, that is 0x1300005, and the later
// Addr of 1 does not change it. DataLength and Data exclude each other in the same way; Data alone
// sets the length to its byte count.
TEST(EniReader, CommandRules) {
  const struct {
    // Children of one InitCmd. Their order matters, because several rules depend on which element
    // came first.
    const char* body;
    // A part of the log that must appear. An issue for a nested element names its path below the
    // command, as in Validate/Colour, and a Presence bit is set even when the value is 0, as for
    // BeforeSlaves.
    const char* expect;
  } cases[] = {
      {"<Addr>#x01300000</Addr><Adp>5</Adp>", "issue code=0x2 name=\"Adp\" value=\"5\""},
      {"<Adp>5</Adp><Ado>#x130</Ado><Addr>1</Addr>", "Addr=0x1300005"},
      {"<DataLength>4</DataLength><Data>0102</Data>", "issue code=0x2 name=\"Data\""},
      {"<Data>0102</Data>", "Data=0102[2] DataLength=0x2"},
      {"<Data>010</Data>", "issue code=0x5 name=\"Data\" value=\"010\""},
      {"<BeforeSlave>7</BeforeSlave>", "BeforeSlave=0x1"},
      {"<BeforeSlaves>0</BeforeSlaves>", "Presence=0x2"},
      {"<Requires>frame</Requires>", "Requires=0x1"},
      {"<Requires>always</Requires>", "issue code=0x5 name=\"Requires\""},
      {"<Idx>256</Idx>", "issue code=0x5 name=\"Idx\" value=\"256\""},
      {"<Validate><DataMask>ff00</DataMask><Timeout>#x10</Timeout></Validate>",
       "ValidateDataMask=ff00[2] ValidateTimeout=0x10"},
      {"<Colour>red</Colour>", "issue code=0x3 name=\"Colour\" value=\"red\""},
      {"<Validate><Colour>red</Colour></Validate>", "issue code=0x3 name=\"Validate/Colour\""},
  };
  for (const auto& c : cases) {
    const std::string log = read(config(std::string("<Master><InitCmds><InitCmd>") + c.body +
                                        "</InitCmd></InitCmds></Master>"));
    EXPECT_THAT(log, HasSubstr(c.expect)) << c.body;
  }
  // Two hex digits make one byte, so 2972 digits give 1486 bytes, which is 0x5ce. With small
  // pieces the value also has to be gathered from many separate calls.
  const std::string data(2 * 1486, '1');
  EXPECT_THAT(read(config("<Master><InitCmds><InitCmd><Data>" + data + "</Data></InitCmd></InitCmds></Master>")),
              HasSubstr("DataLength=0x5ce"));
}

TEST(EniReader, CyclicRules) {
  // One command that breaks several limits at once. The list of states holds four, repeats
  // included, so the fifth state, another OP, gets code 2. INIT gets code 5 although the list is
  // already full by then, so an unaccepted word is told apart from one too many.
  const std::string cmd = "<Frame><Cmd><State>PREOP</State><State>SAFEOP</State><State>OP</State>"
                          "<State>OP</State><State>OP</State><State>INIT</State><OwnerPhysAddr>1001</OwnerPhysAddr>"
                          "<OwnerPhysAddr>1002</OwnerPhysAddr><InputDefaultDataMask>ff</InputDefaultDataMask>"
                          "<Data>00</Data></Cmd></Frame>";
  // Three Cyclic elements with the same frame: one with a CycleTime of 1000 (0x3e8), one without
  // the element and one with it empty. The value has to carry over from the first to the other
  // two.
  const std::string log = read(config("<Cyclic><CycleTime>1000</CycleTime>" + cmd + "</Cyclic><Cyclic>" + cmd +
                                      "</Cyclic><Cyclic><CycleTime></CycleTime>" + cmd + "</Cyclic>"));
  EXPECT_THAT(log, HasSubstr("States=[0x2,0x4,0x8,0x8]"));
  EXPECT_THAT(log, HasSubstr("issue code=0x2 name=\"State\" value=\"OP\""));
  EXPECT_THAT(log, HasSubstr("issue code=0x5 name=\"State\" value=\"INIT\""));
  EXPECT_THAT(log, HasSubstr("InputDefaultDataMask=ff[1]"));
  // Plain digits are decimal here: 1001 is 0x3e9 and 1002 is 0x3ea.
  EXPECT_THAT(log, HasSubstr("OwnerPhysAddrs=[0x3e9,0x3ea]"));
  // Data in a cyclic command is reported with the code of an unknown element, unlike Data in an
  // InitCmd.
  EXPECT_THAT(log, HasSubstr("issue code=0x3 name=\"Data\""));
  // Neither a Cyclic without CycleTime nor an empty CycleTime resets the value.
  size_t count = 0;
  // The first search also asks for the Presence bit, so counting starts at a Cyclic that has it.
  // The later searches leave Presence out and look at the carried-over time alone.
  for (size_t at = log.find("end Cyclic CycleTime=0x3e8 Presence=0x100000"); at != std::string::npos;
       at = log.find("end Cyclic CycleTime=0x3e8", at + 1))
    ++count;
  EXPECT_EQ(count, 3u);
  size_t frames = 0;
  for (size_t at = log.find("end Frame"); at != std::string::npos; at = log.find("end Frame", at + 1)) ++frames;
  EXPECT_EQ(frames, 3u);
}

// A factor of 1/2^k is expected as 2^k shifted left by 8, plus 32 - k in the low byte. For 0.125,
// k is 3, which gives 0x800 + 0x1d = 0x81d. A whole number such as 2 stays as it is, and 0.3,
// which is no such fraction, gets code 5.
TEST(EniReader, CycleTimeFactor) {
  const struct {
    const char* text;
    const char* expect;
  } cases[] = {{"0.5", "CycleTimeFactor=0x21f"},   {"0.25", "CycleTimeFactor=0x41e"},
               {"0.125", "CycleTimeFactor=0x81d"}, {"0.0625", "CycleTimeFactor=0x101c"},
               {"2", "CycleTimeFactor=0x2"},       {"0.3", "issue code=0x5 name=\"CycleTimeFactor\" value=\"0.3\""}};
  for (const auto& c : cases) {
    EXPECT_THAT(read(config(std::string("<Cyclic><Frame><CycleTimeFactor>") + c.text +
                            "</CycleTimeFactor></Frame></Cyclic>")),
                HasSubstr(c.expect))
        << c.text;
    // The factor may also be an attribute of Frame. Both forms must give the same number or the
    // same issue, under the same name.
    EXPECT_THAT(read(config(std::string("<Cyclic><Frame CycleTimeFactor=\"") + c.text + "\"/></Cyclic>")),
                HasSubstr(c.expect))
        << "attribute " << c.text;
  }
}

TEST(EniReader, MailboxProtocolsAndUnknownChildren) {
  std::string protocols;
  // One more than the 32 protocols that a slave can hold, so the last one must be refused with
  // code 1.
  for (int i = 0; i < 33; ++i) protocols += "<Protocol>CoE</Protocol>";
  const std::string log = read(config("<Slave" + kSlaveAttrs + "><Mailbox><FoE><Something>1</Something></FoE>"
                                      "<Protocol>XoE</Protocol>" + protocols + "</Mailbox></Slave>"));
  EXPECT_THAT(log, HasSubstr("issue code=0x5 name=\"Protocol\" value=\"XoE\""));
  EXPECT_THAT(log, HasSubstr("issue code=0x1 name=\"Protocol\" value=\"CoE\""));
  // An unknown child of FoE passes without an issue, unlike an unknown child of an InitCmd.
  EXPECT_THAT(log, Not(HasSubstr("FoE")));
  // First and last match are the same, so the issue occurs once. That also shows that the rejected
  // XoE took no place in the list: otherwise two of the 33 CoE entries would be left over.
  EXPECT_EQ(log.find("issue code=0x1"), log.rfind("issue code=0x1"));
}

// Repeated elements do not share one rule. The first Send and the first Index of an entry win,
// while the last DataType wins and yet keeps the DScale given on the earlier one.
TEST(EniReader, ProcessDataRules) {
  const std::string log =
      read(config("<Slave" + kSlaveAttrs + "><ProcessData><Send><BitStart>8</BitStart></Send>"
                  "<Send><BitStart>16</BitStart></Send><Sm2><Type>Outputs</Type><Enable>2</Enable>"
                  "<Pdo>#x1600</Pdo><Other>5</Other><Type>Both</Type></Sm2>"
                  "<RxPdo Sm=\"2\" Fixed=\"x\" OSFac=\"70000\"><Index>#x1600</Index><Exclude>#x1601</Exclude>"
                  "<Unlisted>1</Unlisted><Entry><Index>#x7000</Index><Index>#x7001</Index>"
                  "<DataType DScale=\"0-10\">INT</DataType><DataType>UINT</DataType></Entry></RxPdo>"
                  "</ProcessData></Slave>"));
  EXPECT_THAT(log, HasSubstr("SendBitStart=0x8"));
  EXPECT_THAT(log, HasSubstr("issue code=0x5 name=\"Enable\" value=\"2\""));
  EXPECT_THAT(log, HasSubstr("issue code=0x5 name=\"Type\" value=\"Both\""));
  // The list ends with a zero after its last element. The zero is not part of the count:
  // HandedOverFieldsOutliveTheReader expects a PdoCount of 1 for one Pdo.
  EXPECT_THAT(log, HasSubstr("Pdos=[0x1600,0x0]"));
  EXPECT_THAT(log, HasSubstr("Sm=0x2"));
  EXPECT_THAT(log, HasSubstr("Excludes=[0x1601,0x0]"));
  EXPECT_THAT(log, HasSubstr("entry Index=0x7000"));
  EXPECT_THAT(log, HasSubstr("DataType=\"UINT\" DataTypeCode=0x8 DScale=\"0-10\""));
}

// Four slaves in one document: one without its required attributes, one with a full set, one with
// a HotPlug that is too large, and one for the CompleteAccess attribute of its commands.
TEST(EniReader, AttributeRules) {
  const std::string log = read(config(
      "<Slave><Info><Identification><Ado>#x134</Ado></Identification></Info></Slave>"
      "<Slave HotPlug=\"1\" Segment=\"2\" SegmentSubIndex=\"3\" Alias=\"9\" Physics=\"YY\" Driver=\"drv\" "
      "DriverConfiguratioFile=\"cfg.xml\"><Info><Identification Value=\"5\"><Ado>#x134</Ado></Identification>"
      "<Name>a</Name><Name>b</Name></Info><ExternalDriverData>0102</ExternalDriverData></Slave>"
      "<Slave HotPlug=\"70000\" Segment=\"0\" SegmentSubIndex=\"0\" Alias=\"3\"/>"
      "<Slave" + kSlaveAttrs + "><Mailbox><CoE><InitCmds><InitCmd CompleteAccess=\"x1\"/>"
      "<InitCmd CompleteAccess=\"70000\"/></InitCmds></CoE></Mailbox></Slave>"));
  EXPECT_THAT(log, HasSubstr("issue code=0x4 name=\"Slave\""));
  EXPECT_THAT(log, HasSubstr("issue code=0x4 name=\"Identification\""));
  // Without its Value attribute the whole Identification is passed over, so the Ado inside it
  // stays 0 too.
  EXPECT_THAT(log, HasSubstr("IdentificationValue=0x0 IdentificationAdo=0x0"));
  EXPECT_THAT(log, HasSubstr("HotPlug=0x1 Segment=0x2 SegmentSubIndex=0x3 Alias=0x9"));
  EXPECT_THAT(log, HasSubstr("Physics=\"YY\" Driver=\"drv\" DriverConfiguratioFile=\"cfg.xml\" "
                             "ExternalDriverData=0102[2] IdentificationValue=0x5 IdentificationAdo=0x134 "
                             "Presence=0x1f000009"));
  // A second Name is reported and dropped, and the first one stays.
  EXPECT_THAT(log, HasSubstr("issue code=0x3 name=\"Name\" value=\"b\""));
  EXPECT_THAT(log, HasSubstr("Name=\"a\""));
  EXPECT_THAT(log, HasSubstr("issue code=0x5 name=\"HotPlug\" value=\"70000\""));
  EXPECT_THAT(log, HasSubstr("issue code=0x5 name=\"Slave\" value=\"70000\""));
  EXPECT_THAT(log, HasSubstr("CompleteAccess=0x0"));
}

// Issues raised inside a User carry an empty value, because a mistyped element such as Passwrd may
// hold a password. The name and code still tell what went wrong.
TEST(EniReader, UserValuesAreNeverReported) {
  const std::string log = read(config("<Users><User><Name>op</Name><Passwrd>s3cret</Passwrd>"
                                      "<Roles>s3cret9</Roles><Roles>70000</Roles><Password>pw</Password>"
                                      "</User><User><Password>only</Password></User></Users>"));
  EXPECT_THAT(log, HasSubstr("issue code=0x3 name=\"Passwrd\" value=\"\""));
  EXPECT_THAT(log, HasSubstr("issue code=0x5 name=\"Roles\" value=\"\""));
  // Covers both texts, since s3cret9 begins with s3cret.
  EXPECT_THAT(log, Not(HasSubstr("s3cret")));
  EXPECT_THAT(log, HasSubstr("end User Name=\"op\" Roles=0x0 HasPassword=0x1 Presence=0x3"));
  // A password alone sets both bits: a User without Name is found by its string.
  EXPECT_THAT(log, HasSubstr("end User Name=(null) Roles=0x0 HasPassword=0x1 Presence=0x3"));
}

TEST(EniReader, LongParameterPathIsReportedCutAndIgnored) {
  std::string open, close;
  // The 30 names joined by slashes would take 469 characters, well beyond the 255 at which the
  // reported path is cut.
  for (int i = 0; i < 30; ++i) {
    open += "<Level" + std::to_string(i) + "abcdefgh>";
    // Closing tags go in front, so that the innermost element is closed first.
    close = "</Level" + std::to_string(i) + "abcdefgh>" + close;
  }
  const std::string log =
      read(config("<Master>" + open + "deep" + close + "<Info><Name>after</Name></Info></Master>"));
  const size_t at = log.find("issue code=0x3 name=\"Level0abcdefgh/");
  ASSERT_NE(at, std::string::npos) << log;
  const size_t start = at + std::strlen("issue code=0x3 name=\"");
  // Measures the reported name from its first character to the closing quote; the path itself
  // contains no quotes.
  EXPECT_EQ(log.find('"', start) - start, 255u);
  EXPECT_EQ(log.find("issue"), log.rfind("issue"));  // once, and the value is not dispatched
  EXPECT_THAT(log, HasSubstr("Name=\"after\""));
}

TEST(EniReader, DeepElementsGoToTheUnknownHandlers) {
  std::string open, close;
  // The 28 P elements fill levels 4 to 31, which puts Deep at level 32, where its start, text and
  // end must reach the unknown-element handlers.
  for (int level = 4; level <= 31; ++level) {  // EtherCATConfig, Config and Master are levels 1-3
    open += "<P>";
    close += "</P>";
  }
  const std::string log = read(config("<Master>" + open + "<Deep>t</Deep>" + close + "</Master>"));
  EXPECT_THAT(log, HasSubstr("unknown-start name=\"Deep\""));
  EXPECT_THAT(log, HasSubstr("chars text=\"t\""));
  EXPECT_THAT(log, HasSubstr("unknown-end name=\"Deep\""));
}

// What the handlers below saw. They are lambdas without captures, as the reader takes plain
// function pointers, so this struct travels to them as the user data.
struct OpenElements {
  std::vector<std::string> ends;
  uint32_t unclosed = 0;
  // Pointers taken over from the reader, which the test has to release with EcatFree.
  std::vector<void*> kept;
};

TEST(EniReader, FreeClosesOpenElementsInnermostFirst) {
  OpenElements seen;
  tagEcatXmlParser* p = EcatXmlParserCreate(nullptr);
  ASSERT_NE(p, nullptr);
  EcatXmlSetUserData(p, &seen);
  EcatXmlSetErrorHandler(p, [](void* u, const char* name, const char*, uint32_t issue, uint32_t line, uint32_t col) {
    // Counts the message only with its full set of arguments; the position is 0xFFFFFFFF for both
    // line and column because the issue belongs to no place in the text.
    if (std::strcmp(name, "XML contains unclosed tags!") == 0 && issue == 2 && line == 0xFFFFFFFF &&
        col == 0xFFFFFFFF)
      ++static_cast<OpenElements*>(u)->unclosed;
  });
  EcatXmlSetSlaveHandlers(p, nullptr, [](void* u, tagEcatDescSlave* s) {
    auto* o = static_cast<OpenElements*>(u);
    // Name is copied into a string during the call, whereas the Physics pointer itself is kept.
    o->ends.push_back(std::string("Slave ") + (s->Name ? s->Name : ""));
    o->kept.push_back(s->Physics);  // taken and kept beyond the reader's life
  });
  EcatXmlSetInitCmdHandlers(p, nullptr, [](void* u, tagEcatDescInitCmd* c) {
    static_cast<OpenElements*>(u)->ends.push_back("InitCmd " + std::to_string(c->Cnt));
  });
  EcatXmlSetUnknownElementHandlers(p, nullptr, [](void* u, const char* name) {
    static_cast<OpenElements*>(u)->ends.push_back(std::string("unknown ") + name);
  });
  // The text stops inside Comment, leaving six elements open: EtherCATConfig, Config, Slave,
  // InitCmds, InitCmd and Comment. Info is already closed, so the slave has its name by then.
  const std::string text = "<?xml version=\"1.0\"?>\n<EtherCATConfig>\n<Config>\n<Slave" + kSlaveAttrs +
                           " Physics=\"YY\"><Info><Name>Cut</Name></Info><InitCmds><InitCmd><Cnt>3</Cnt>"
                           "<Comment>open";
  // The last argument is 0, meaning more text may follow, so the open elements are no error yet.
  // They are dealt with when the reader is freed.
  ASSERT_EQ(EcatXmlParse(p, text.data(), static_cast<uint32_t>(text.size()), 0), 1);
  EXPECT_EQ(EcatXmlParserGetLevel(p), 6u);
  EcatXmlParserFree(p);
  EXPECT_EQ(seen.unclosed, 1u);
  // The exact list also shows that closing the remaining elements calls no unknown-element
  // handler.
  EXPECT_EQ(seen.ends, (std::vector<std::string>{"InitCmd 3", "Slave Cut"}));
  ASSERT_EQ(seen.kept.size(), 1u);
  EXPECT_STREQ(static_cast<char*>(seen.kept[0]), "YY");
  EcatFree(seen.kept[0]);
}

// End handlers that take the handed-over fields keep them after the reader
// is gone; the sanitizer build catches a double free or a leak.
TEST(EniReader, HandedOverFieldsOutliveTheReader) {
  // Copies of the structs as the end handlers got them. The copies are shallow, so their pointers
  // are the very ones the reader handed over.
  struct Kept {
    tagEcatDescRxTxPdo pdo{};
    tagEcatDescSyncMgrSettings sm{};
    tagEcatDescSlave slave{};
  } kept;
  tagEcatXmlParser* p = EcatXmlParserCreate("UTF-8");
  ASSERT_NE(p, nullptr);
  EcatXmlSetUserData(p, &kept);
  EXPECT_EQ(EcatXmlGetUserData(p), &kept);
  EcatXmlSetRxTxPdoHandlers(p, nullptr, [](void* u, int, tagEcatDescRxTxPdo* d) { static_cast<Kept*>(u)->pdo = *d; });
  EcatXmlSetSyncMgrSettingsHandlers(p, nullptr, [](void* u, tagEcatDescSyncMgrSettings* d, uint32_t) {
    static_cast<Kept*>(u)->sm = *d;
  });
  EcatXmlSetSlaveHandlers(p, nullptr, [](void* u, tagEcatDescSlave* d) { static_cast<Kept*>(u)->slave = *d; });
  const std::string text = config("<Slave" + kSlaveAttrs + " Driver=\"d\" DriverConfiguratioFile=\"f\">"
                                  "<Info><Name>n</Name></Info><ExternalDriverData>abcd</ExternalDriverData>"
                                  "<ProcessData><Sm3><Pdo>#x1a00</Pdo></Sm3><TxPdo><Name>In</Name>"
                                  "<Exclude>#x1a01</Exclude><Entry><Name>x</Name><Comment>c</Comment>"
                                  "<DataType>BOOL</DataType></Entry><Entry><Name>y</Name></Entry></TxPdo>"
                                  "</ProcessData></Slave>");
  ASSERT_EQ(EcatXmlParse(p, text.data(), static_cast<uint32_t>(text.size()), 1), 1);
  EcatXmlParserFree(p);
  EXPECT_STREQ(kept.slave.Driver, "d");
  EXPECT_STREQ(kept.slave.DriverConfiguratioFile, "f");
  // Four hex digits make two bytes, the first being 0xab.
  ASSERT_EQ(kept.slave.ExternalDriverDataLength, 2u);
  EXPECT_EQ(kept.slave.ExternalDriverData[0], 0xab);
  ASSERT_EQ(kept.sm.PdoCount, 1u);
  EXPECT_EQ(kept.sm.Pdos[0], 0x1a00u);
  ASSERT_EQ(kept.pdo.EntryCount, 2u);
  EXPECT_STREQ(kept.pdo.Entries[1].Name, "y");
  EXPECT_STREQ(kept.pdo.Name, "In");
  // From here the test releases what it took. The slave's Name is not among these fields, and it
  // is neither read nor freed after the reader is gone.
  EcatFree(kept.slave.Driver);
  EcatFree(kept.slave.DriverConfiguratioFile);
  EcatFree(kept.slave.ExternalDriverData);
  EcatFree(kept.sm.Pdos);
  // The strings of each entry go first, because they are reached through the Entries array that is
  // freed after the loop.
  for (uint32_t i = 0; i < kept.pdo.EntryCount; ++i) {
    EcatFree(kept.pdo.Entries[i].Name);
    EcatFree(kept.pdo.Entries[i].Comment);
    EcatFree(kept.pdo.Entries[i].DataType);
  }
  EcatFree(kept.pdo.Entries);
  EcatFree(kept.pdo.Name);
  EcatFree(kept.pdo.Excludes);
}

TEST(EniReader, InternalErrorAndNoReader) {
  tagEcatXmlParser* p = EcatXmlParserCreate(nullptr);
  ASSERT_NE(p, nullptr);
  // The reader is its own user data here, so that the handler can call back into it.
  EcatXmlSetUserData(p, p);
  EcatXmlSetMasterHandlers(p, nullptr, [](void* u, tagEcatDescMaster*) {
    EcatXmlSetErrorCodeInternal(static_cast<tagEcatXmlParser*>(u), 0x8001);
  });
  const std::string text = config("<Master>\n  </Master>");
  // An internal error set by a handler does not stop parsing; the call still succeeds.
  ASSERT_EQ(EcatXmlParse(p, text.data(), static_cast<uint32_t>(text.size()), 1), 1);
  uint32_t code = 0, line = 0, column = 0;
  EcatXmlGetErrorCodeInternal(p, &code, &line, &column);
  EXPECT_EQ(code, 0x8001u);
  EXPECT_EQ(line, 5u);
  EXPECT_EQ(column, 2u);
  // Each output may be left out.
  EcatXmlGetErrorCodeInternal(p, nullptr, nullptr, nullptr);
  EcatXmlResetErrorCodeInternal(p);
  EcatXmlGetErrorCodeInternal(p, &code, &line, &column);
  EXPECT_EQ(code + line + column, 0u);
  EXPECT_EQ(EcatXmlGetErrorCode(p), 0u);
  EXPECT_EQ(EcatXmlParse(p, "<x/>", 4, 1), 0) << "nothing may follow the document";
  EXPECT_STREQ(EcatXmlGetErrorString(EcatXmlGetErrorCode(p)), "parsing finished");
  EcatXmlParserFree(p);

  // Without a reader, parsing fails with 0, the number queries return 0xFFFFFFFF, the user data is
  // null and freeing does nothing.
  EXPECT_EQ(EcatXmlParse(nullptr, "x", 1, 1), 0);
  EXPECT_EQ(EcatXmlGetErrorCode(nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(EcatXmlGetCurrentLineNumber(nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(EcatXmlGetCurrentColumnNumber(nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(EcatXmlGetUserData(nullptr), nullptr);
  EcatXmlParserFree(nullptr);
}

TEST(EniReader, ExpatRequestsAbove4GiBFailInsteadOfBeingCut) {
  // Cut to 32 bits, this size would be 0 and the one used for the realloc below would be 16, so a
  // cut request could succeed with a block far too small.
  const size_t too_big = size_t{1} << 32;
  EXPECT_EQ(ravn::eni::xml_malloc(too_big), nullptr);
  void* p = ravn::eni::xml_malloc(16);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ravn::eni::xml_realloc(p, too_big + 16), nullptr);
  void* q = ravn::eni::xml_realloc(p, 32);  // the block is still there
  ASSERT_NE(q, nullptr);
  ravn::eni::xml_free(q);
}

// Calls the function directly: it returns 1 for each of the 32 places, even for the same protocol
// again, and 0 once the list is full, leaving the count as it was.
TEST(EniReader, SlaveProtocolListHoldsThirtyTwo) {
  tagEcatDescSlave slave{};
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(_DescSlaveAddProtocol(&slave, 3), 1);
  EXPECT_EQ(_DescSlaveAddProtocol(&slave, 3), 0);
  EXPECT_EQ(slave.ProtocolCount, 32u);
}

}  // namespace eni_reader_test
}  // namespace
