// The real object-store servers the tests run on loopback, each a child process with its own
// data folder: s3rver (S3 with Signature Version 4 checks), azurite (Azure Blob with Shared
// Key checks) and moto's threaded server (S3 multipart listings). Each reports why it cannot
// run here (not installed) so a test can skip with that reason.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavri::test_objstore {

// A child process that serves on 127.0.0.1:port while the object lives.
class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool ok() const { return port > 0; }
  std::uint16_t port = 0;
  std::string error;  // why it did not start
  std::string log;    // what it printed (for failures)

 protected:
  // Ends the process (and its children); the destructor does it too.
  void stop();
  // Starts argv in `cwd`; the server is up once 127.0.0.1:port accepts connections, or, when
  // `port_from_output` is set, once a line of its output ends with ":{port}".
  void start(std::vector<std::string> argv, const std::string& cwd, std::uint16_t want_port, bool port_from_output);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// A free TCP port on 127.0.0.1 at the time of asking.
std::uint16_t free_port();

// s3rver 4: access key and secret "S3RVER"; buckets named in `buckets` exist from the start.
class S3rver : public Child {
 public:
  static std::optional<std::string> missing();
  explicit S3rver(std::vector<std::string> buckets, std::string address = "127.0.0.1");
  // The command line it starts with (for a test that checks it stays on loopback).
  static std::vector<std::string> command(const std::string& data_dir, const std::string& address,
                                          const std::vector<std::string>& buckets);
  ~S3rver();
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }
  static constexpr const char* kKey = "S3RVER";
  static constexpr const char* kSecret = "S3RVER";

 private:
  std::filesystem::path dir_;
};

// azurite's blob service with its development account (devstoreaccount1) and key.
class Azurite : public Child {
 public:
  static std::optional<std::string> missing();
  // On a free port, or on `port` when given (the emulator's own 10000 for tools that know no other).
  explicit Azurite(std::uint16_t port = 0);
  // The command line it starts with: bound to 127.0.0.1, telemetry off, so it calls nothing
  // beyond loopback.
  static std::vector<std::string> command(std::uint16_t port, const std::string& data_dir);
  ~Azurite();
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port) + "/devstoreaccount1"; }

 private:
  std::filesystem::path dir_;
};

// moto's threaded server (any access key is accepted; buckets are made by the test).
class Moto : public Child {
 public:
  static std::optional<std::string> missing();
  Moto();
  ~Moto();
  // The command line it starts with (bound to 127.0.0.1).
  static std::vector<std::string> command(std::uint16_t port);
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port); }
};

}  // namespace kavri::test_objstore
