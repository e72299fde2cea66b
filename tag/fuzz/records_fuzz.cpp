// Fuzzes the readers of tag service replies, error bodies and the pins file: any input gives
// a value or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <kavri/tag/client.hpp>
#include <kavri/tag/pins.hpp>
#include <kavri/tag/records.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavri::tag;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)tag_error_from_reply(409, text);
  (void)decode_pins(text);
  (void)decode_pins_view(text);
  auto j = kavri::core::parse_strict_json(text);
  if (!j) return 0;
  (void)decode_tag_profile(*j);
  (void)decode_availability(*j);
  (void)decode_suggestions(*j);
  (void)decode_resolved_tag(*j);
  (void)decode_contacts(*j);
  (void)decode_messages(*j);
  (void)decode_created(*j);
  (void)decode_accept_result(*j);
  (void)decode_tag_file(*j);
  return 0;
}
