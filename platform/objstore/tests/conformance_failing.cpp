// The store and case pairs of the conformance suite that the server behind cannot pass, each
// with the reason. The main entry leaves them out; a build with KAVRI_CONFORMANCE_FAULTS=1
// runs only them, to see whether they still fail.
#include "conformance.hpp"

namespace kavri::objstore::testing {

const std::vector<KnownFault>& known_faults() {
  static const std::vector<KnownFault> all = {
      // The client sends the key's dot segments as they are (moto and azurite keep them);
      // s3rver's router resolves them itself and stores another key.
      {"s3rver", "dot-mixed", "s3rver resolves dot segments in the path it is sent"},
      {"s3rver", "dot-current", "s3rver resolves dot segments in the path it is sent"},
  };
  return all;
}

bool is_known_fault(std::string_view store, std::string_view test_case) {
  for (auto& k : known_faults())
    if ((k.store == "*" || k.store == store) && k.test_case == test_case) return true;
  return false;
}

}  // namespace kavri::objstore::testing
