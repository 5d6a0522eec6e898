#include "platform/net/proxy.h"

namespace kivrun::net {

// The host build serves tests, which hand in their own resolver.
ProxyResolver* SystemProxy() { return nullptr; }

}  // namespace kivrun::net
