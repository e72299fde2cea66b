// The messages that the request page's tasks post on its result channel, one per task. They
// hold cloud records only, so the tasks and the page both reach them from here.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <kavri/cloud/error.hpp>
#include <kavri/cloud/ops.hpp>
#include <kavri/cloud/portals.hpp>

namespace kavri::cloud {

namespace request_msg {

struct Status {
  CloudResult<CloudStatus> result;
};
struct Portals {
  CloudResult<std::vector<Portal>> result;
};
// A create or a duplicate.
struct Created {
  CloudResult<PortalCreated> result;
};
// An update, enable or disable, or portal delete; the success text is already translated.
struct PortalChanged {
  CloudResult<std::string> result;
};
// The full package load.
struct Packages {
  CloudResult<PackagesSince> result;
};
// The background poll; `first`: it was sent without a cursor.
struct PackagePoll {
  CloudResult<PackagesSince> result;
  bool first = false;
};
struct PackageDeleted {
  CloudResult<PackageDeleteOutcome> result;
};
// A folder listing of the destination picker, with the path that was listed.
struct Folders {
  std::string path;
  CloudResult<std::vector<Entry>> result;
};

}  // namespace request_msg

using RequestTabMsg = std::variant<request_msg::Status, request_msg::Portals, request_msg::Created,
                                   request_msg::PortalChanged, request_msg::Packages, request_msg::PackagePoll,
                                   request_msg::PackageDeleted, request_msg::Folders>;

}  // namespace kavri::cloud
