#pragma once

namespace veltrix::platform {

// Hands memory the process has freed but the allocator still holds back to the system. Large
// buffers freed by a thread that has ended (an encoder's, a capture pipeline's) otherwise stay
// in its allocator arena, and a process that builds and tears down such a pipeline again and
// again keeps growing although nothing leaks.
void returnFreedMemory();

}  // namespace veltrix::platform
