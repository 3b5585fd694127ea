// The CoE SDO server of one simulated slave (ETG.1000.6): expedited, normal
// and segmented downloads and uploads, complete access, aborts with the
// CiA 301 codes, emergencies, and the faults a test may inject.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "ravnsim/segment/object_dictionary.h"
#include "ravnsim/segment/segment.h"

namespace ravnsim::segment::coe {

// Abort codes (CiA 301), also the SDO information error codes.
inline constexpr uint32_t ABORT_TOGGLE = 0x05030000;
inline constexpr uint32_t ABORT_COMMAND = 0x05040001;
inline constexpr uint32_t ABORT_UNSUPPORTED_ACCESS = 0x06010000;
inline constexpr uint32_t ABORT_WRITE_ONLY = 0x06010001;
inline constexpr uint32_t ABORT_READ_ONLY = 0x06010002;
inline constexpr uint32_t ABORT_NO_OBJECT = 0x06020000;
inline constexpr uint32_t ABORT_LENGTH = 0x06070010;
inline constexpr uint32_t ABORT_TOO_LONG = 0x06070012;
inline constexpr uint32_t ABORT_TOO_SHORT = 0x06070013;
inline constexpr uint32_t ABORT_NO_SUBINDEX = 0x06090011;
inline constexpr uint32_t ABORT_ABOVE_MAX = 0x06090031;
inline constexpr uint32_t ABORT_BELOW_MIN = 0x06090032;
inline constexpr uint32_t ABORT_GENERAL = 0x08000000;
inline constexpr uint32_t ABORT_STATE = 0x08000022;

class slave_server {
 public:
  slave_server(object_dictionary dictionary, uint16_t sm1_length)
      : dictionary(std::move(dictionary)), sm1_(sm1_length) {}

  // One request (header and data as long as its header says); replies are
  // appended whole (header and data, the counter left to the slave).
  void serve(uint8_t al_state, const std::vector<uint8_t> &request, std::vector<std::vector<uint8_t>> &replies);

  // The dictionary as the ADS server reaches it too.
  // The value written at the end of a download: 0 or an abort code.
  uint32_t store(uint8_t state, uint16_t index, uint8_t subindex, bool ca, const std::vector<uint8_t> &value);
  // The value an upload reads, or an abort code.
  uint32_t load(uint8_t state, uint16_t index, uint8_t subindex, bool ca, std::vector<uint8_t> *value);
  // The list (its type first), the object and the entry description; on
  // failure empty with the error code set.
  std::vector<uint8_t> od_list(uint16_t type, uint32_t *error) const;
  std::vector<uint8_t> object_description(uint16_t index, uint32_t *error) const;
  std::vector<uint8_t> entry_description(uint16_t index, uint8_t subindex, uint8_t asked, uint32_t *error) const;

  object_dictionary dictionary;
  std::vector<coe_service> seen;
  // faults
  std::map<uint32_t, uint32_t> abort_at;  // index << 8 | subindex -> code
  int abort_after = -1;                   // segments served before the next one is aborted
  uint32_t abort_after_code = ABORT_GENERAL;
  bool wrong_toggle_next = false;
  std::map<uint16_t, uint32_t> info_error_at;  // SDO information: index -> error code
  size_t info_fragment = 0;                    // service data per fragment; 0: SM1 length - 12

 private:
  struct transfer {
    bool active = false;
    bool download = false;
    bool complete_access = false;
    uint16_t index = 0;
    uint8_t subindex = 0;
    uint32_t size = 0;
    std::vector<uint8_t> data;  // download: received so far; upload: the whole value
    uint32_t offset = 0;        // upload: bytes sent
    uint8_t toggle = 0;         // expected on the next segment
    unsigned segments = 0;
  };

  std::vector<uint8_t> initiate_download(uint8_t state, const uint8_t *t, uint16_t length);
  std::vector<uint8_t> download_segment(uint8_t state, const uint8_t *t, uint16_t length);
  std::vector<uint8_t> initiate_upload(uint8_t state, const uint8_t *t);
  std::vector<uint8_t> upload_segment(const uint8_t *t);
  std::vector<uint8_t> abort(uint16_t index, uint8_t subindex, uint32_t code);
  bool segment_fault(std::vector<uint8_t> *reply);
  // SDO information (service 8): the answer's telegrams, or one error telegram.
  void sdo_info(const uint8_t *t, uint16_t length, std::vector<std::vector<uint8_t>> &replies);

  uint16_t sm1_;
  transfer t_;
};

// An emergency telegram (header and data) with code, error register and five bytes.
std::vector<uint8_t> emergency(uint16_t code, uint8_t error_register, const std::array<uint8_t, 5> &data);

}  // namespace ravnsim::segment::coe
