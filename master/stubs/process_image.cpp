// Stand-ins for the process image and the process-image variable table
// until the process-image work replaces this whole file: an empty image and
// a table that holds no variables.
#include <cstdlib>
#include <cstring>

#include "ravn/master/pi_table.h"
#include "ravn/master/process_image.h"

extern "C" {

RAVN_EXPORT EcatResult EcatProcessImageCreate(tagEcatProcessImage* image) {
  if (image == nullptr) return ECAT_E_INVALIDPOINTER;
  std::memset(image, 0, sizeof(*image));
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatProcessImageDeleteProcessImage(tagEcatProcessImage* image) {
  if (image == nullptr) return ECAT_E_INVALIDPOINTER;
  free(image->inputImage);
  free(image->outputImage);
  image->inputImage = nullptr;
  image->outputImage = nullptr;
  image->inputSize = 0;
  image->outputSize = 0;
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatProcessImageDestroy(tagEcatProcessImage* image) {
  return EcatProcessImageDeleteProcessImage(image);
}

RAVN_EXPORT tagEcatPiTable* EcatPiCreate(void) {
  return static_cast<tagEcatPiTable*>(calloc(1, sizeof(tagEcatPiTable)));
}

RAVN_EXPORT EcatResult EcatPiDestroy(tagEcatPiTable* table) {
  if (table == nullptr) return ECAT_E_INVALIDPOINTER;
  free(table);
  return ECAT_S_OK;
}

RAVN_EXPORT EcatResult EcatPiHookClean(tagEcatPiTable* table) {
  return table == nullptr ? ECAT_E_INVALIDPOINTER : ECAT_S_OK;
}

// The placeholder holds one output image for both copies.
RAVN_EXPORT uint8_t EcatProcessImageGetOutputs(tagEcatProcessImage* image, uint32_t offset, uint8_t* destination,
                                               uint32_t length, uint8_t /*fromCycle*/) {
  if (image == nullptr || destination == nullptr || image->outputImage == nullptr) return 0;
  if (offset > image->outputSize || length > image->outputSize - offset) return 0;
  std::memcpy(destination, image->outputImage + offset, length);
  return 1;
}

}  // extern "C"
