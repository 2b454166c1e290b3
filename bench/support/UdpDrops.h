#pragma once

namespace veltrix::bench {

// Datagrams the kernel dropped because a UDP socket's receive buffer was full, summed over the
// open UDP sockets of the process `pid` (0: this process), as /proc shows them (the drops column
// of the process's own network namespace's udp tables). A drop there is a loss the path never
// caused, which SCTP nonetheless takes for congestion. -1 when /proc cannot be read.
long udpReceiveDrops(long pid = 0);

}  // namespace veltrix::bench
