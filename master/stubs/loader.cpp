// Stand-in for loading an ENI file until the loader work replaces this whole
// file: a file that opens is not loaded (0x8004), one that does not answers
// 0x8005 as the loader does.
#include <cstdio>

#include "master/master_parts.h"

extern "C" RAVN_EXPORT EcatResult EcatMasterInitFromFileA(tagEcatMaster* master, const char* path) {
  if (master == nullptr || path == nullptr) return ECAT_E_INVALIDPOINTER;
  std::FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return 0x8005;
  std::fclose(file);
  return ECAT_E_NOTIMPL;
}
