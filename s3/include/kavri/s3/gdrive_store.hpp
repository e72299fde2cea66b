// Google Drive as an object store: the Store interface of the object-store client over one
// Drive session, so that Drive goes through the same listing, download road and multipart
// writer as every other storage kind.
//
// Drive has ids, not paths: a key "a/b/c" names the folder "a" in the store's root folder,
// the folder "b" in it and the file "c" in that. Drive allows several items of one name in
// one folder; of those, a key names the one created first (the smaller id where two were
// created at the same instant), files and folders apart, since a file "a" and a folder "a"
// may both be there. The listing shows each name once, and head, get, put (which gives that
// file new bytes), delete, copy and rename (a move by id, which takes folders too) all act on
// that item; the others stay as they are, and the next of them takes the name once it is
// gone. Names holding "/" have no key and are not listed. Google-native documents are listed
// with size 0; reading them fails.
//
// The version the store reports (ObjectMeta::etag) is the file's id with its head revision,
// or with its MD5 checksum or modification time where Drive gives no revision, so another
// file that takes the name is another version too. Drive's media reads take no If-Match: a
// read pinned to a version asks the file's metadata once its bytes are in and fails when the
// version moved, so no read hands on bytes of two versions; the later ranges of a pinned
// read go to the file the first one found.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavri/objstore/download.hpp"
#include "kavri/objstore/store.hpp"
#include "kavri/s3/gdrive_client.hpp"

namespace kavri::s3::gdrive {

struct DriveStoreConfig {
  // The folder that holds the store's keys; Drive's root when empty ("a/b" from the root).
  std::string root;
  std::uint32_t page_size = 1000;  // files.list entries per request (Drive takes 1 to 1000)
  // One whole request; zero sets none, so a large read that moves is never cut.
  std::chrono::milliseconds request_timeout{0};
};

objstore::StorePtr make_drive_store(DriveSession session, DriveStoreConfig cfg = {});

// The version the store reports for a file's metadata.
std::string drive_version(const FileMeta& m);

// The item id a listed version names: a file's version (drive_version) or a folder's id as
// drive_list_level gives it.
std::string drive_version_id(std::string_view version);

// One file below a folder, as a walk by ids finds it. `key` is its path of names, which two
// items of one name share; `id` is its own, and `folder_ids` the ids of the folders from the
// walked folder down to it, one per folder segment of the key below that folder.
struct DriveItem {
  std::string key;
  std::string id;
  std::vector<std::string> folder_ids;
  std::uint64_t size = 0;
  std::string version;
};

// The folder at `folder` of a Drive store, made with every missing folder above it (one at a
// time in a session, so two makers at once make it once); its id. The store's root when root.
Task<Result<std::string>> drive_make_folder(objstore::StorePtr store, objstore::Path folder);

// One level of the folder at `folder` of a Drive store, as list_with_delimiter lists it, with
// the id of each folder: folder_ids[i] is the id of page.prefixes[i]. The files' versions are
// the page's etags.
struct DriveLevel {
  objstore::ListPage page;
  std::vector<std::string> folder_ids;
};
Task<Result<DriveLevel>> drive_list_level(objstore::StorePtr store, objstore::Path folder);

// The changes below act on the item at their path as Drive holds it now. Given `listed`, the
// version a listing gave the item (a file's etag, a folder's id), they change only that
// item: another one at the path now (the listed one moved, renamed or deleted and another
// put in its place) is refused with "{path} changed in Google Drive since it was listed —
// list the folder again", and nothing changes. Ids are compared, not revisions, so a file
// edited since the listing is still the listed file.

// The folder at `folder` of a Drive store deleted in one call, with everything in it; the
// number of files it held, none when there is no such folder. The Drive root is refused
// ("refusing to delete the Drive root").
Task<Result<std::optional<std::size_t>>> drive_remove_folder(objstore::StorePtr store, objstore::Path folder,
                                                             std::optional<std::string> listed = std::nullopt);

// The file at `path` of a Drive store deleted; false when there is no such file.
Task<Result<bool>> drive_remove_file(objstore::StorePtr store, objstore::Path path,
                                     std::optional<std::string> listed = std::nullopt);

// The file or folder at `from` renamed or moved to `to`, as the store's rename.
Task<Result<void>> drive_rename_item(objstore::StorePtr store, objstore::Path from, objstore::Path to,
                                     std::optional<std::string> listed = std::nullopt);

// Every file below the folder at `folder` of a Drive store (`store` made by make_drive_store),
// each once however many items share a name: the folders are walked by id, not by name. A
// folder's files come before its sub-folders, and items of one name in the order they were
// made, each folder's whole tree before the next folder's. Names holding "/" are left out, as
// the listing leaves them out. Bounded as a listing is.
Task<Result<std::vector<DriveItem>>> drive_walk_items(objstore::StorePtr store, objstore::Path folder);

// The file of id `id` of a Drive store as a source of the download road: its size and
// version read once, every range read of that version only (as a pinned read by key is).
Task<Result<objstore::RangeSource>> drive_item_source(objstore::StorePtr store, std::string id);

}  // namespace kavri::s3::gdrive
