#pragma once
// The TLS 1.2 cipher list of every TLS endpoint, ours and the stores': forward-secret key exchange
// with authenticated encryption only, so no CBC suite is offered. TLS 1.3 keeps its own suites.

namespace base {

inline constexpr const char* kTLS12CipherList =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace base
