// STUB until the frame recorder lands (that work deletes this file): no
// recorder is made and recording is always off.
#include "osal/drv_internal.h"

EcatPcapFile* ecat_pcap_create(const char* /*lock_name*/) { return nullptr; }

void ecat_pcap_start(EcatPcapFile* /*pcap*/, uint32_t /*size*/, const char* /*file_name*/,
                     int32_t /*flush_priority*/) {}

bool ecat_pcap_is_recording(EcatPcapFile* /*pcap*/) { return false; }

void ecat_pcap_record(EcatPcapFile* /*pcap*/, const uint8_t* /*frame*/, uint16_t /*length*/, uint16_t /*port*/) {}

void ecat_pcap_release(EcatPcapFile* /*pcap*/) {}
