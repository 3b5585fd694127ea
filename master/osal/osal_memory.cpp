// Heap memory of the card library: the C heap, no pool and no accounting.
#include <cstdlib>

#include "ravn/master/osal.h"

extern "C" {

void* EcatMalloc(uint32_t size) { return malloc(size); }
void* EcatMallocEx(uint32_t size) { return malloc(size); }
void EcatFree(void* p) { free(p); }
void EcatFreeEx(void* p) { free(p); }
void* EcatRealloc(void* p, uint32_t size) { return realloc(p, size); }
void* EcatReallocEx(void* p, uint32_t size) { return realloc(p, size); }
void EcatInitMemoryPool(void) {}
void EcatDestroyMemoryPool(void) {}
void EcatFreeMemoryPool(void) {}

}  // extern "C"
