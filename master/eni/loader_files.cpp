// The loader's files in the master's folder.
#include "eni/eni_reader.h"
#include "master/master_parts.h"

namespace ravn {

// Frees the reader of a document in progress (its end handlers run).
void loader_drop_cache(tagEcatMaster* master) {
  auto* reader = static_cast<tagEcatXmlParser*>(master->configCache);
  master->configCache = nullptr;
  if (reader == nullptr) return;
  void* context = EcatXmlGetUserData(reader);
  EcatXmlParserFree(reader);
  EcatFree(context);
}

}  // namespace ravn
