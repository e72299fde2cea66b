// The rendezvous of the two test processes in a shared folder: the receiver writes its
// certificate fingerprint to "recv.fp"; each sending process writes "send.addr" with its
// loopback port and fingerprint. Files are replaced whole (written aside, then renamed).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace kavri::receive_test {

inline void write_whole(const std::filesystem::path& p, const std::string& text) {
  const auto tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(tmp, p);
}

inline std::optional<std::string> read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits up to `limit` for the file to exist with a text other than `not_this`.
inline std::optional<std::string> wait_for_file(const std::filesystem::path& p, std::chrono::seconds limit,
                                                const std::string& not_this = {}) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (auto t = read_whole(p); t && !t->empty() && *t != not_this) return t;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

}  // namespace kavri::receive_test
