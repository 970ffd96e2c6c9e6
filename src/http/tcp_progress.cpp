// The kernel's own account of a TCP connection. Kept out of the unity batches: the kernel's
// tcp_info has fields the C library's copy lacks, and the two headers cannot meet in one file.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "http/bounds_impl.h"

namespace http::internal {

std::optional<TcpProgress> tcpProgress(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
  // Kernels older than the fields asked for give a shorter record.
  if (len < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof info.tcpi_notsent_bytes) return std::nullopt;
  return TcpProgress{.acked = info.tcpi_bytes_acked, .holds = info.tcpi_unacked > 0 || info.tcpi_notsent_bytes > 0};
}

}  // namespace http::internal
