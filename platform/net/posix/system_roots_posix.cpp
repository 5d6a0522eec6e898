#include "platform/net/tls.h"

namespace kivrun::net {

// The host build trusts only what its caller hands in.
DerCertificates SystemRootCertificates() { return {}; }

}  // namespace kivrun::net
