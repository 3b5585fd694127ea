/* The process image embedded in every master. The process-image work
 * completes the record; until then it is a marked placeholder and the operations are stand-ins
 * (master/stubs/process_image.cpp). */
#ifndef RAVN_MASTER_PROCESS_IMAGE_H
#define RAVN_MASTER_PROCESS_IMAGE_H

#include <stdint.h>

#include "ravn/master/export.h"
#include "ravn/master/result.h"

RAVN_EXTERN_C_BEGIN

struct tagEcatMaster;

/* Placeholder body: the process-image work replaces it. */
typedef struct tagEcatProcessImage {
  uint8_t* inputImage;
  uint8_t* outputImage;
  uint32_t inputSize;
  uint32_t outputSize;
  struct tagEcatMaster* master;
} tagEcatProcessImage;

/* Zeroes the record: an empty image. */
RAVN_EXPORT EcatResult EcatProcessImageCreate(tagEcatProcessImage* image);
RAVN_EXPORT EcatResult EcatProcessImageDestroy(tagEcatProcessImage* image);
/* Frees the buffers, sizes 0; the record stays usable as an empty image. */
RAVN_EXPORT EcatResult EcatProcessImageDeleteProcessImage(tagEcatProcessImage* image);
/* Copies `length` output bytes from `offset`: 1, or 0 when the range is not in
 * the image. fromCycle 1 reads the image the cycle sends. */
RAVN_EXPORT uint8_t EcatProcessImageGetOutputs(tagEcatProcessImage* image, uint32_t offset, uint8_t* destination,
                                               uint32_t length, uint8_t fromCycle);

RAVN_EXTERN_C_END

#endif
