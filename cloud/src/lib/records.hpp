// Record reading shared by the decoders: a record given as an object, or as an array that
// gives its members by position in their declared order.
#pragma once

#include <initializer_list>

#include <nlohmann/json.hpp>

#include <kavri/runtime/result.hpp>

namespace kavri::cloud::detail {

// The record's members as an object. An array longer than the declared members is refused;
// a shorter one leaves the rest missing.
Result<nlohmann::json> record_object(const nlohmann::json& v, std::initializer_list<const char*> members);

}  // namespace kavri::cloud::detail
