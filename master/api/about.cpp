// The about record, the product name and the card's calendar date.
#include "ravn/master/about.h"

#include <cstring>
#include <ctime>

#include "api/about_internal.h"
#include "api/frame.h"
#include "ravn/master/error.h"
#include "ravn/master/master.h"
#include "ravn/master/osal_format.h"

namespace ravn::about {
namespace {

constexpr uint32_t kRecordSize = 1024;  // what a size query answers
constexpr char kProductName[] = "Solvik Tessel Marwin";
constexpr uint32_t kProductNameSize = sizeof kProductName;  // with the terminator
static_assert(kProductNameSize == 21, "20 characters and the terminator");

constexpr int kVersion[4] = {1, 6, 33935, 0};

// One line, no declaration. The notice names this software and its project.
constexpr char kRecordFormat[] =
    "<root><about>"
    "<product>QEL EtherCAT Master<platform>Linux (user space)</platform></product>"
    "<notice>ravn: EtherCAT master library of the PCIe EtherCAT master card<owner>ravn</owner></notice>"
    "<version>%d.%d.%d.%d<class>Standard</class></version>"
    "<ID>%s</ID>"
    "<build><type></type><date>%s</date><time>%s</time><number>0</number></build>"
    "</about></root>";

// The configuration name is free text (an INI section name); in the record it
// must stay text, so the characters XML reads as markup are escaped. Every
// character of the name may grow to six.
constexpr size_t kConfigNameSize = sizeof(tagEcatMaster::configName);
constexpr size_t kEscapedNameSize = kConfigNameSize * 6 + 1;

void escape_name(const char* name, size_t length, char* out) {
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    const char* entity = nullptr;
    switch (name[i]) {
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '&': entity = "&amp;"; break;
      case '"': entity = "&quot;"; break;
      default: break;
    }
    if (entity == nullptr) {
      out[n++] = name[i];
    } else {
      const size_t e = std::strlen(entity);
      std::memcpy(out + n, entity, e);
      n += e;
    }
  }
  out[n] = '\0';
}

}  // namespace

calendar_date local_date(std::time_t second) {
  std::tm local{};
  if (second == static_cast<std::time_t>(-1) || localtime_r(&second, &local) == nullptr) return {0, 0, 0};
  const long year = 1900L + local.tm_year;
  if (year < 1 || year > 0xFFFF) return {0, 0, 0};
  return {static_cast<uint16_t>(year), static_cast<uint16_t>(local.tm_mon), static_cast<uint16_t>(local.tm_mday)};
}

namespace {

// The date of now, through the frame of the function asking.
calendar_date today(const ravn::api::Row& row) {
  calendar_date date{0, 0, 0};
  ravn::api::run(row, nullptr, {}, [&](const ravn::api::Call&) {
    date = local_date(std::time(nullptr));
    return ECAT_S_OK;
  });
  return date;
}

}  // namespace

}  // namespace ravn::about

extern "C" {

RAVN_EXPORT EcatResult EcatOSALMasterAbout(tagEcatMaster* master, char* buffer, uint32_t* size) {
  using namespace ravn::about;
  if (size == nullptr) return ECAT_E_INVALIDPOINTER;
  if (*size == 0) {
    *size = kRecordSize;
    return ECAT_S_OK;
  }
  if (buffer == nullptr || master == nullptr) return ECAT_E_INVALIDPOINTER;
  char name[kEscapedNameSize];
  escape_name(master->configName, strnlen(master->configName, kConfigNameSize), name);
  const uint32_t length = ecatsprintf(buffer, *size, kRecordFormat, kVersion[0], kVersion[1], kVersion[2],
                                      kVersion[3], name, __DATE__, __TIME__);
  // The formatter cuts plain text at the size without an error: a record
  // that filled the buffer had no room left for its terminator.
  if (length == ECAT_FORMAT_ERROR || length >= *size) return ECAT_E_FAIL;
  *size = length;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatMasterGetProductName(char* buffer, uint32_t* size) {
  using namespace ravn::about;
  return ravn::api::run(ravn::api::find("EcatMasterGetProductName"), nullptr, {size != nullptr},
                        [&](const ravn::api::Call&) {
                          if (*size < kProductNameSize) {
                            *size = kProductNameSize;
                            return ECAT_E_BUFFER_SIZE;
                          }
                          if (buffer != nullptr) std::memcpy(buffer, kProductName, kProductNameSize);
                          return ECAT_S_OK;
                        });
}

RAVN_EXPORT uint16_t EcatGetCurrentYear(void) {
  return ravn::about::today(ravn::api::find("EcatGetCurrentYear")).year;
}

RAVN_EXPORT uint16_t EcatGetCurrentMonth(void) {
  return ravn::about::today(ravn::api::find("EcatGetCurrentMonth")).month;
}

RAVN_EXPORT uint16_t EcatGetCurrentDay(void) {
  return ravn::about::today(ravn::api::find("EcatGetCurrentDay")).day;
}

}  // extern "C"
