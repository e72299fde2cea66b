// An object store in memory behind the common store interface. It keeps S3's rules for
// multipart writes: part numbers from 1 to 10,000 (a higher one is refused, as S3 refuses it),
// every part but the last at least 5 MiB, and a completion that names every part it sent.
// Without `keep_bytes` only sizes are kept and reads give zeros, so that very large sparse
// uploads cost no memory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <kavri/objstore/store.hpp>

namespace kavri::test_mem {

struct MemStoreOptions {
  bool keep_bytes = true;
  std::uint32_t max_parts = 10'000;
  std::uint64_t min_part_size = 5ull << 20;  // every part but the last
  std::uint32_t page_size = 1000;            // listing entries per page
};

struct PartStats {
  std::uint64_t parts_received = 0;
  std::uint32_t highest_part_number = 0;
  std::uint32_t refused_parts = 0;
  std::uint64_t completed_parts = 0;  // parts of the last completed upload
};

class MemStore : public objstore::Store {
 public:
  explicit MemStore(MemStoreOptions o) : opt_(o) {}
  std::string_view kind() const override { return "mem"; }

  runtime::Task<Result<objstore::ObjectMeta>> head(objstore::Path path) override;
  runtime::Task<Result<std::string>> get_range(objstore::Path path, objstore::GetRange range,
                                               std::optional<std::string> if_match = {}) override;
  runtime::Task<Result<objstore::ObjectMeta>> put(objstore::Path path, std::string body) override;
  runtime::Task<Result<std::unique_ptr<objstore::PartSink>>> start_parts(objstore::Path path) override;
  runtime::Task<Result<objstore::ListPage>> list_page(objstore::Path prefix, bool delimited,
                                                      std::optional<std::string> token) override;
  runtime::Task<Result<void>> remove(objstore::Path path) override;
  runtime::Task<Result<void>> copy(objstore::Path from, objstore::Path to) override;

  PartStats part_stats() const;
  std::size_t open_uploads() const;

  struct Object {
    std::string bytes;
    std::uint64_t size = 0;
    std::string etag;
  };
  struct Upload {
    std::string key;
    std::map<std::uint32_t, Object> parts;
  };

 private:
  friend class MemSink;
  objstore::ObjectMeta store_locked(const std::string& key, std::string bytes, std::uint64_t size);

  MemStoreOptions opt_;
  mutable std::mutex m_;
  std::map<std::string, Object> objects_;
  std::map<std::uint64_t, Upload> uploads_;
  std::uint64_t next_upload_ = 1;
  std::uint64_t generation_ = 0;
  PartStats stats_;
};

std::shared_ptr<MemStore> make_mem_store(MemStoreOptions o = {});

}  // namespace kavri::test_mem
