/*
 * Turns a storage error into a translated sentence picked by its kind, with the error's own
 * message carried beside it; a kind without a sentence leaves the switch and is shown as its raw
 * message, with nothing beside it.
 */
#include "s3_tab/failure_words.hpp"

#include <kavri/s3/backend.hpp>

#include "i18n/i18n.hpp"

namespace kavri::gui {

ErrorWords storage_failure_words(const Error& e, bool testing) {
  auto said = [&](std::string_view key, std::string_view english) {
    return ErrorWords{tr_or(key, english), e.message};
  };
  switch (e.kind) {
    case ErrorKind::kUnreachable:
      return said("s3.fail_unreachable", "Cannot reach the server. Check the endpoint and the network.");
    case ErrorKind::kNoAnswer:
    case ErrorKind::kTimedOut:
      if (testing) return said("s3.fail_no_answer", "The server accepted the connection but did not answer.");
      return said("s3.fail_stopped", "The server stopped answering.");
    case ErrorKind::kClosed: return said("s3.fail_closed", "The connection to the server was lost.");
    case ErrorKind::kDenied: return said("s3.fail_denied", "The server refused the keys. Check the access key and the secret.");
    case ErrorKind::kNoSpace: return said("s3.fail_disk_full", "The disk is full.");
    case ErrorKind::kNotFound:
      // Not found can mean more than the bucket: only a message recognised as a missing bucket
      // gets this sentence, and other not-found errors break out to their own text.
      if (s3::is_missing_bucket_error(e.message)) return said("s3.fail_no_bucket", "The bucket or container does not exist.");
      break;
    default: break;
  }
  return ErrorWords{e.message, std::nullopt};
}

ErrorWords cancelled_words() { return ErrorWords{tr_or("s3.canceled", "Transfer canceled"), std::nullopt}; }

}  // namespace kavri::gui
