// The store and case pairs of the conformance suite that fail on this tree, each with the
// fault of the client it shows. They run in the "…_faults" test entry; a pair that passes
// there comes off this list and runs in the main entry again.
#include "conformance.hpp"

namespace kavri::objstore::testing {

const std::vector<KnownFault>& known_faults() {
  static const std::vector<KnownFault> all = {
      {"s3rver", "dot-parent", "the HTTP client removes dot segments from the URL: s3rver refuses the signature"},
      {"s3rver", "dot-mixed", "the HTTP client removes dot segments from the URL: s3rver refuses the signature"},
      {"s3rver", "dot-current", "the HTTP client removes dot segments from the URL: s3rver refuses the signature"},
      {"moto", "dot-parent", "the HTTP client removes dot segments from the URL: moto stores another key"},
      {"moto", "dot-mixed", "the HTTP client removes dot segments from the URL: moto stores another key"},
      {"moto", "dot-current", "the HTTP client removes dot segments from the URL: moto stores another key"},
      {"azurite", "dot-parent", "the HTTP client removes dot segments from the URL: azurite refuses the signature"},
      {"azurite", "dot-mixed", "the HTTP client removes dot segments from the URL: azurite refuses the signature"},
      {"azurite", "dot-current", "the HTTP client removes dot segments from the URL: azurite refuses the signature"},
      {"s3rver", "control-chars", "listings are not asked with encoding-type=url: the XML holds invalid characters"},
      {"moto", "control-chars", "listings are not asked with encoding-type=url: the XML holds invalid characters"},
      {"*", "retry-after-503-read", "Retry-After is not honoured: the retry comes after the back-off alone"},
      {"*", "retry-after-429-write", "Retry-After is not honoured: the retry comes after the back-off alone"},
      {"azurite", "lying-range", "the Azure store does not check Content-Range against the range asked"},
      {"azurite", "lying-reader", "the Azure store does not check Content-Range against the range asked"},
      {"gcs", "lying-range", "the GCS store does not check Content-Range against the range asked"},
      {"gcs", "lying-reader", "the GCS store does not check Content-Range against the range asked"},
      {"s3rver", "replaced-midway", "s3rver ignores If-Match and the store does not compare the reply's ETag with the pinned one"},
      {"s3rver", "stale-etag", "s3rver ignores If-Match and the store does not compare the reply's ETag with the pinned one"},
      {"*", "endless-list", "listings have no bound of pages and entries: a store that always promises more is followed for ever"},
      {"*", "endless-folders", "listings have no bound of pages and entries: a store that always promises more is followed for ever"},
      {"*", "repeat-token-cycle", "only the last page token is compared: tokens that come round again loop for ever"},
  };
  return all;
}

bool is_known_fault(std::string_view store, std::string_view test_case) {
  for (auto& k : known_faults())
    if ((k.store == "*" || k.store == store) && k.test_case == test_case) return true;
  return false;
}

}  // namespace kavri::objstore::testing
