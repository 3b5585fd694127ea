// The about record, the product name and the calendar date.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>

#include "api/about_internal.h"
#include "ravn/master/about.h"
#include "ravn/master/error.h"
#include "support/scoped_env.h"
#include "tests/master_record_support.h"

namespace {
namespace api_about_test {

using ravn::test::make_master;
using ravn::test::MasterPtr;

// Tests the XML about record, the product name call and the calendar date functions. The record
// tests write a configuration name straight into the master with set_name(), fetch the record
// through about(), and compare its shape, its escaped ID or xmllint's verdict. Tables of sizes and
// pointers pin down what each call reports and that refused calls leave the buffer alone. The date
// tests set a time zone per row and convert fixed epoch seconds, then compare the clock-reading
// exports with the same conversion.
void set_name(tagEcatMaster* master, const std::string& name) {
  // The terminator must fit as well, so a 256-byte field would take at most 255 characters. On
  // failure the assertion leaves only this helper, with the old name still in place.
  ASSERT_LT(name.size(), sizeof master->configName);
  std::memcpy(master->configName, name.c_str(), name.size() + 1);
}

// The record, or an empty text with the result in `result`.
std::string about(tagEcatMaster* master, uint32_t room, EcatResult* result) {
  // Filled with a non-zero byte, so a terminator found later was written by the call.
  std::string buffer(room, '\x7F');
  uint32_t size = room;
  *result = EcatOSALMasterAbout(master, buffer.data(), &size);
  if (*result != ECAT_S_OK) return {};
  // The returned size leaves out the terminator. An equal strlen shows that no zero byte sits
  // inside the record.
  EXPECT_EQ(buffer[size], '\0');
  EXPECT_EQ(std::strlen(buffer.c_str()), size);
  return buffer.substr(0, size);
}

// xmllint's verdict on a text fed through its standard input.
int xmllint(const std::string& text) {
  FILE* pipe = popen("xmllint --noout -", "w");
  if (pipe == nullptr) return -1;
  std::fwrite(text.data(), 1, text.size(), pipe);
  const int status = pclose(pipe);
  // A pipe that cannot be opened or a process that ended abnormally gives -1, which cannot be
  // confused with xmllint's exit code 0 for well-formed input.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string id_of(const std::string& record) {
  const size_t begin = record.find("<ID>");
  const size_t end = record.find("</ID>");
  // The marker differs from the empty string, which is the valid ID of an empty name.
  if (begin == std::string::npos || end == std::string::npos) return "<no ID>";
  return record.substr(begin + 4, end - begin - 4);
}

TEST(AboutRecord, ElementsInTheirOrder) {
  MasterPtr master = make_master();
  ASSERT_NE(master, nullptr);
  set_name(master.get(), "Line2");
  EcatResult r = 0;
  const std::string record = about(master.get(), 1024, &r);
  ASSERT_EQ(r, ECAT_S_OK);
  EXPECT_EQ(record.find('\n'), std::string::npos);
  // A search limited to position 0 is a prefix test: the record must not start with an XML
  // declaration.
  EXPECT_EQ(record.rfind("<?xml", 0), std::string::npos);
  // The back-reference makes the closing tag match whatever element name was opened, around one or
  // more owners. The date follows the form of __DATE__, where a one-digit day is padded with a
  // space.
  const std::regex shape(
      "<root><about>"
      "<product>QEL EtherCAT Master<platform>Linux \\(user space\\)</platform></product>"
      "<([A-Za-z]+)>[^<\n]+(<owner>[^<]+</owner>)+</\\1>"
      "<version>1\\.6\\.33935\\.0<class>Standard</class></version>"
      "<ID>Line2</ID>"
      "<build><type></type><date>[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}</date>"
      "<time>[0-2][0-9]:[0-5][0-9]:[0-6][0-9]</time><number>0</number></build>"
      "</about></root>");
  EXPECT_TRUE(std::regex_match(record, shape)) << record;
  EXPECT_NE(record.find("<owner>ravn</owner>"), std::string::npos) << record;
}

TEST(AboutRecord, SizesAndPointers) {
  MasterPtr master = make_master();
  ASSERT_NE(master, nullptr);
  EcatResult r = 0;
  // The real length is measured first, since the rows around the exact fit depend on it.
  const std::string record = about(master.get(), 1024, &r);
  ASSERT_EQ(r, ECAT_S_OK);
  const uint32_t length = static_cast<uint32_t>(record.size());
  ASSERT_GT(length, 100u);
  ASSERT_LT(length, 1024u);

  char buffer[1024];
  struct Row {
    const char* what;
    bool withSize;
    uint32_t size;
    bool withBuffer;
    bool withMaster;
    EcatResult result;
    uint32_t sizeAfter;
  };
  // A size of 0 is a query and answers 1024, with or without a buffer. Otherwise the buffer needs
  // length + 1 bytes, while the size returned on success is length alone. A refused call leaves
  // the size as it was.
  const Row rows[] = {
      {"no size", false, 0, true, true, ECAT_E_INVALIDPOINTER, 0},
      {"size query", true, 0, true, true, ECAT_S_OK, 1024},
      {"size query without a buffer", true, 0, false, true, ECAT_S_OK, 1024},
      {"no buffer", true, 1024, false, true, ECAT_E_INVALIDPOINTER, 1024},
      {"no master", true, 1024, true, false, ECAT_E_INVALIDPOINTER, 1024},
      {"100 bytes", true, 100, true, true, ECAT_E_FAIL, 100},
      {"no room for the terminator", true, length, true, true, ECAT_E_FAIL, length},
      {"exactly", true, length + 1, true, true, ECAT_S_OK, length},
      {"plenty", true, 1024, true, true, ECAT_S_OK, length},
  };
  for (const Row& row : rows) {
    std::memset(buffer, 0x7F, sizeof buffer);
    uint32_t size = row.size;
    EXPECT_EQ(EcatOSALMasterAbout(row.withMaster ? master.get() : nullptr, row.withBuffer ? buffer : nullptr,
                                  row.withSize ? &size : nullptr),
              row.result)
        << row.what;
    if (row.withSize) {
      EXPECT_EQ(size, row.sizeAfter) << row.what;
    }
    // This also covers the row without a size pointer, whose size is 0 as well.
    if (row.size == 0) {
      EXPECT_EQ(buffer[0], 0x7F) << row.what << ": nothing written";
    }
    if (row.result == ECAT_S_OK && row.size != 0) {
      EXPECT_EQ(std::string(buffer), record) << row.what;
    }
  }
}

TEST(AboutRecord, ConfigurationNameStaysText) {
  // Text that already looks escaped is escaped again, so "&amp;" becomes "&amp;amp;" and reads
  // back as the configured name. The apostrophe stays as it is, which XML allows in element text.
  const struct {
    const char* name;
    const char* id;
  } rows[] = {
      {"QELMaster", "QELMaster"},
      {"a<b", "a&lt;b"},
      {"a>b", "a&gt;b"},
      {"R&D", "R&amp;D"},
      {"\"line\"", "&quot;line&quot;"},
      {"</ID><x>", "&lt;/ID&gt;&lt;x&gt;"},
      {"&amp;", "&amp;amp;"},
      {"it's", "it's"},
      {"", ""},
  };
  MasterPtr master = make_master();
  ASSERT_NE(master, nullptr);
  // One master serves all rows. set_name() copies the terminator, so a short name leaves no
  // visible tail of a longer one.
  for (const auto& row : rows) {
    set_name(master.get(), row.name);
    EcatResult r = 0;
    const std::string record = about(master.get(), 1024, &r);
    ASSERT_EQ(r, ECAT_S_OK) << row.name;
    EXPECT_EQ(id_of(record), row.id) << row.name;
  }
}

TEST(AboutRecord, PassesXmllint) {
  // Here a missing xmllint fails the test, while the test of the long name merely leaves out that
  // check.
  ASSERT_EQ(std::system("xmllint --version >/dev/null 2>&1"), 0) << "xmllint is missing (package libxml2-utils)";
  MasterPtr master = make_master();
  ASSERT_NE(master, nullptr);
  // The last name matters because XML forbids a bare "]]>" in element text.
  for (const char* name : {"QELMaster", "<a & \"b\" > c>", "]]>"}) {
    set_name(master.get(), name);
    EcatResult r = 0;
    const std::string record = about(master.get(), 1024, &r);
    ASSERT_EQ(r, ECAT_S_OK) << name;
    EXPECT_EQ(xmllint(record), 0) << record;
  }
}

// 255 characters that each grow to five: the record no longer fits the size
// a query answers, and says so; a larger buffer takes it whole.
TEST(AboutRecord, EscapedNameBeyondTheQueriedSize) {
  MasterPtr master = make_master();
  ASSERT_NE(master, nullptr);
  set_name(master.get(), std::string(255, '&'));
  EcatResult r = 0;
  // The ID alone takes 255 * 5 = 1275 bytes, more than the 1024 offered.
  EXPECT_EQ(about(master.get(), 1024, &r), "");
  EXPECT_EQ(r, ECAT_E_FAIL);
  const std::string record = about(master.get(), 4096, &r);
  ASSERT_EQ(r, ECAT_S_OK);
  std::string expected;
  for (int i = 0; i < 255; ++i) expected += "&amp;";
  EXPECT_EQ(id_of(record), expected);
  if (std::system("xmllint --version >/dev/null 2>&1") == 0) {
    EXPECT_EQ(xmllint(record), 0);
  }
}

TEST(ProductName, Sizes) {
  const char kName[] = "Solvik Tessel Marwin";
  // Twenty characters and the terminator, the size that the rows below are built around.
  static_assert(sizeof kName == 21);
  struct Row {
    const char* what;
    bool withSize;
    uint32_t size;
    bool withBuffer;
    EcatResult result;
    uint32_t sizeAfter;
    bool copied;
  };
  // Unlike the about record, this size counts the terminator, and a size that is too small is
  // answered with the 21 needed. Without a buffer a sufficient size still succeeds and nothing is
  // copied.
  const Row rows[] = {
      {"no size", false, 0, true, ECAT_E_INVALIDPOINTER, 0, false},
      {"0 bytes", true, 0, true, ECAT_E_BUFFER_SIZE, 21, false},
      {"20 bytes", true, 20, true, ECAT_E_BUFFER_SIZE, 21, false},
      {"20 bytes, no buffer", true, 20, false, ECAT_E_BUFFER_SIZE, 21, false},
      {"21 bytes", true, 21, true, ECAT_S_OK, 21, true},
      {"21 bytes, no buffer", true, 21, false, ECAT_S_OK, 21, false},
      {"64 bytes", true, 64, true, ECAT_S_OK, 64, true},
  };
  for (const Row& row : rows) {
    char buffer[64];
    std::memset(buffer, 0x7F, sizeof buffer);
    uint32_t size = row.size;
    EXPECT_EQ(EcatMasterGetProductName(row.withBuffer ? buffer : nullptr, row.withSize ? &size : nullptr),
              row.result)
        << row.what;
    if (row.withSize) {
      EXPECT_EQ(size, row.sizeAfter) << row.what;
    }
    if (row.copied) {
      // Compares all 21 bytes, terminator included; the byte after them must still hold the fill
      // value.
      EXPECT_EQ(std::memcmp(buffer, kName, sizeof kName), 0) << row.what;
      EXPECT_EQ(buffer[21], 0x7F) << row.what << ": 21 bytes, no more";
    } else {
      EXPECT_EQ(buffer[0], 0x7F) << row.what << ": nothing copied";
    }
  }
}

// Sets TZ for the scope; the C library reads it again on both ends.
class ScopedZone {
 public:
  // Members are initialized before the constructor body runs, so tzset() already sees the new
  // zone.
  explicit ScopedZone(const char* zone) : env_("TZ", zone) { tzset(); }
  ~ScopedZone() { tzset(); }

 private:
  ravn::test::ScopedEnv env_;
};

TEST(CalendarDate, LocalDateOfAnEpochSecond) {
  // Months count from 0 and days from 1. POSIX zone strings count hours west of Greenwich as
  // positive: under EST5 midnight UTC on 1 March is 19:00 on 29 February, and under CET-1 the last
  // second of 2023 is 00:59:59 on 1 January.
  const struct {
    const char* zone;
    std::time_t second;
    uint16_t year, month, day;
  } rows[] = {
      {"UTC0", 1709251200, 2024, 2, 1},    // 1 March 2024 00:00:00: month 2
      {"UTC0", 1709251199, 2024, 1, 29},   // a second earlier: 29 February of a leap year
      {"UTC0", 1677628800, 2023, 2, 1},    // 1 March 2023, after 28 February
      {"UTC0", 1704067199, 2023, 11, 31},  // 31 December 2023 23:59:59: month 11
      {"UTC0", 1704067200, 2024, 0, 1},    // 1 January: month 0
      {"UTC0", 0, 1970, 0, 1},
      {"EST5", 1709251200, 2024, 1, 29},  // five hours west it is still February
      {"CET-1", 1704067199, 2024, 0, 1},  // one hour east it is already the new year
  };
  for (const auto& row : rows) {
    ScopedZone zone(row.zone);
    const ravn::about::calendar_date d = ravn::about::local_date(row.second);
    EXPECT_EQ(d.year, row.year) << row.zone << " " << row.second;
    EXPECT_EQ(d.month, row.month) << row.zone << " " << row.second;
    EXPECT_EQ(d.day, row.day) << row.zone << " " << row.second;
  }
}

TEST(CalendarDate, UnreadableTimeIsZero) {
  // The value -1 is what time() returns on failure, so it is not converted to a date in 1969. Day
  // 0 cannot occur in a real date, which lets callers tell the two apart.
  const ravn::about::calendar_date d = ravn::about::local_date(static_cast<std::time_t>(-1));
  EXPECT_EQ(d.year, 0);
  EXPECT_EQ(d.month, 0);
  EXPECT_EQ(d.day, 0);
}

TEST(CalendarDate, ExportsReadTheClock) {
  // Read on both sides, so a midnight between the reads cannot fail the test.
  const ravn::about::calendar_date before = ravn::about::local_date(std::time(nullptr));
  // Each export is called separately, so midnight may fall between any two of them. For that
  // reason every part is compared on its own with the earlier and the later date.
  const uint16_t year = EcatGetCurrentYear();
  const uint16_t month = EcatGetCurrentMonth();
  const uint16_t day = EcatGetCurrentDay();
  const ravn::about::calendar_date after = ravn::about::local_date(std::time(nullptr));
  EXPECT_GE(year, 2024);
  EXPECT_TRUE(year == before.year || year == after.year);
  EXPECT_TRUE(month == before.month || month == after.month);
  EXPECT_LE(month, 11);
  EXPECT_TRUE(day == before.day || day == after.day);
  EXPECT_GE(day, 1);
  EXPECT_LE(day, 31);
}

}  // namespace api_about_test
}  // namespace
