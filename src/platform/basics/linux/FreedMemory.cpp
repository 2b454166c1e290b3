#include "platform/basics/FreedMemory.h"

#include <malloc.h>

namespace veltrix::platform {

void returnFreedMemory() { malloc_trim(0); }

}  // namespace veltrix::platform
