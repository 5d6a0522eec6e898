#include "platform/net/tls.h"

namespace kivrun::net {
namespace {

// The host build has no machine trust of its own: its tests bring theirs.
class NoTrust final : public TrustJudge {
 public:
  std::string Judge(const DerCertificates&, const std::string&, bool, std::uint32_t) const override {
    return "no trusted roots on this platform";
  }
};

}  // namespace

std::shared_ptr<const TrustJudge> SystemTrust() { return std::make_shared<NoTrust>(); }

void PrepareSystemTrust() {}

}  // namespace kivrun::net
