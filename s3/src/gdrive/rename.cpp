// Rename and move of one Drive item addressed by path: one files.update on the item (its
// new name, and for a move the parents to add and remove), then the folder-id cache follows.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal.hpp"
#include "kavri/s3/gdrive_client.hpp"

namespace kavri::s3::gdrive {

Task<Result<void>> drive_rename(const DriveSession& s, std::string from, std::string to) {
  std::string f = trim_slashes(from);
  std::string t = trim_slashes(to);
  // The item is looked up afresh from the root: a cached id may name an item that has
  // since been moved or renamed elsewhere.
  auto found = co_await detail::resolve_fresh(s, f, KindFilter::kAny);
  if (!found) co_return fail(found.error());
  if (!*found) co_return fail("no such file in Drive: {}", f);
  const std::string id = (*found)->meta.id;
  auto [old_parent, old_name] = detail::split_last(f);
  auto [new_parent, new_name] = detail::split_last(t);
  std::string url = s.options->endpoints.api_base + "/files/" + detail::path_segment(id) + "?fields=id";
  if (old_parent != new_parent) {
    // The folder the fresh lookup found the item in, not a cached id of its path.
    std::string old_folder = (*found)->parent_id;
    auto new_id = co_await drive_ensure_folder(s, new_parent, true);
    if (!new_id) co_return fail(new_id.error());
    if (!*new_id) co_return fail("could not create the destination folder");
    url += "&" + detail::form_encode({{"addParents", **new_id}, {"removeParents", old_folder}});
  }
  std::string body = nlohmann::json{{"name", new_name}}.dump();
  BuildRequest build = [&] {
    auto r = detail::base_request(*s.http, "PATCH", url);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body;
    return r;
  };
  auto resp = co_await drive_authorized_request(s, "files.update (rename)", s.options->timings.request_limit, build);
  if (!resp) co_return fail(resp.error());
  if (resp->status < 200 || resp->status > 299) co_return fail("{}", detail::http_error("rename", *resp));
  bool is_folder = (*found)->meta.is_folder();
  forget_folder_ids(*s.folder_ids, f);
  remember_folder_id(*s.folder_ids, t, id, is_folder);
  co_return Result<void>{};
}

}  // namespace kavri::s3::gdrive
