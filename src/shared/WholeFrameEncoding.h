#pragma once

#include <cstdlib>
#include <cstring>

namespace veltrix {

// The capture agent encodes every frame whole, not only the blocks the capture names as changed,
// when this variable is "1" in its environment; a service passes it on to the agents it launches.
// For comparing the two ways on one machine (the benchmarks); no other use.
inline constexpr const char* kWholeFrameEncodingVariable = "VELTRIX_WHOLE_FRAME_ENCODE";

inline bool wholeFrameEncodingRequested() {
    const char* value = std::getenv(kWholeFrameEncodingVariable);
    return value && std::strcmp(value, "1") == 0;
}

}  // namespace veltrix
