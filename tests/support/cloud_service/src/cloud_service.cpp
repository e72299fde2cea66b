// Starts the Node double with the certificate in its environment, reads its port, and speaks
// its line protocol: one JSON command a line on its stdin, one answer a line on its stdout.
#include "kavri/test/cloud_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <span>
#include <cstring>

#include <fmt/format.h>

#include <kavri/core/base64.hpp>
#include <kavri/runtime/text.hpp>
#include <kavri/support/signal_server.hpp>

extern char** environ;

namespace kavri::test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string b64(std::string_view s) {
  return core::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::string unb64(const Json& v) {
  if (!v.is_string()) return {};
  auto d = core::base64_decode_canonical(v.get<std::string>());
  if (!d) return {};
  return std::string(d->begin(), d->end());
}

// Reads one line within the limit; false when the program closed its output or time ran out.
bool read_line(int fd, std::string& buf, std::string& line, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[65536];
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

}  // namespace

CloudReply CloudReply::json(int status, const Json& body) {
  CloudReply r;
  r.status = status;
  r.headers.emplace_back("content-type", "application/json");
  r.body = body.dump();
  return r;
}

std::optional<std::string> CloudRecord::header(std::string_view name) const {
  auto want = runtime::ascii_lower(name);
  for (const auto& [k, v] : headers)
    if (k == want) return v;
  return std::nullopt;
}

std::optional<std::string> CloudService::missing() {
  if (std::system("node --version >/dev/null 2>&1") != 0) return "node is not installed";
  return std::nullopt;
}

Result<std::unique_ptr<CloudService>> CloudService::start(Options options) {
  std::unique_ptr<CloudService> s(new CloudService());
  s->plain_ = options.plain_http;
  s->token_ = options.token;
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  if (!options.plain_http) {
    auto cert = KAVRI_TRY(support::make_test_certificate());
    s->root_pem_ = cert.root_pem;
    envs.push_back("KAVRI_CS_CERT=" + cert.cert_pem);
    envs.push_back("KAVRI_CS_KEY=" + cert.key_pem);
  } else {
    envs.push_back("KAVRI_CS_PLAIN=1");
  }
  envs.push_back("KAVRI_CS_TOKEN=" + options.token);
  envs.push_back(fmt::format("KAVRI_CS_RECORD_LIMIT={}", options.record_limit));
  if (options.sink) envs.push_back("KAVRI_CS_SINK=1");
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail("cloud service: pipe: {}", std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return fail("cloud service: pipe: {}", std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string node = "node", script = KAVRI_CLOUD_SERVICE_SCRIPT;
  char* argv[] = {node.data(), script.data(), nullptr};
  int rc = posix_spawnp(&s->pid_, "node", &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  s->in_ = in[1];
  s->out_ = out[0];
  if (rc != 0) {
    s->pid_ = -1;
    return fail("cloud service: cannot start node: {}", std::strerror(rc));
  }
  std::string line;
  if (!read_line(s->out_, s->buf_, line, 30s)) return fail("cloud service: no port announced");
  auto j = Json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains("port")) return fail("cloud service: unexpected first line {}", line);
  s->port_ = j["port"].get<std::uint16_t>();
  return s;
}

CloudService::~CloudService() {
  if (in_ >= 0) ::close(in_);  // the program exits when its input ends
  if (pid_ > 0) {
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) gone = true;
      else ::usleep(20'000);
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (out_ >= 0) ::close(out_);
}

std::string CloudService::base_url() const {
  return fmt::format("{}://127.0.0.1:{}/storage", plain_ ? "http" : "https", port_);
}

Result<Json> CloudService::command(Json c) {
  std::lock_guard lk(m_);
  std::uint64_t id = next_id_++;
  c["id"] = id;
  std::string text = c.dump() + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(in_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cloud service: write: {}", std::strerror(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  while (true) {
    std::string line;
    if (!read_line(out_, buf_, line, 30s)) return fail("cloud service: no answer to {}", c.value("op", ""));
    auto j = Json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("id", std::uint64_t{0}) != id) continue;
    if (!j.value("ok", false)) return fail("cloud service: {}", j.value("error", std::string("failed")));
    return j;
  }
}

namespace {
void must(const Result<Json>& r) {
  if (!r) std::fprintf(stderr, "[cloud-service] %s\n", r.error().message.c_str());
}
}  // namespace

void CloudService::script(CloudRule rule) {
  Json reply = {{"status", rule.reply.status}, {"body_base64", b64(rule.reply.body)}, {"chunked", rule.reply.chunked}};
  Json headers = Json::object();
  for (auto& [k, v] : rule.reply.headers) headers[runtime::ascii_lower(k)] = v;
  reply["headers"] = headers;
  if (rule.reply.declared_length) reply["declared_length"] = *rule.reply.declared_length;
  if (rule.reply.cut_after) reply["cut_after"] = *rule.reply.cut_after;
  if (rule.reply.close_delimited) reply["close_delimited"] = true;
  if (rule.reply.rate) reply["rate"] = *rule.reply.rate;
  if (rule.reply.stall_after) reply["stall_after"] = *rule.reply.stall_after;
  if (rule.reply.hold) reply["hold"] = *rule.reply.hold;
  if (rule.reply.own) reply["own"] = true;
  if (rule.reply.drop) reply["drop"] = true;
  must(command({{"op", "script"}, {"method", rule.method}, {"path", rule.path}, {"prefix", rule.prefix},
                {"query", rule.query}, {"times", rule.times}, {"reply", reply}}));
}

void CloudService::release(std::string_view name) { must(command({{"op", "release"}, {"name", std::string(name)}})); }

void CloudService::clear_scripts() { must(command({{"op", "clear_scripts"}})); }

std::vector<CloudRecord> CloudService::requests() {
  std::vector<CloudRecord> out;
  auto r = command({{"op", "requests"}});
  must(r);
  if (!r) return out;
  for (const auto& j : (*r)["requests"]) {
    CloudRecord rec;
    rec.method = j.value("method", "");
    rec.target = j.value("target", "");
    rec.path = j.value("path", "");
    rec.query = j.value("query", "");
    rec.http_version = j.value("http_version", "");
    for (const auto& h : j["headers"]) rec.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    rec.body = unb64(j["body"]);
    rec.body_size = j.value("body_size", std::uint64_t{0});
    out.push_back(std::move(rec));
  }
  return out;
}

void CloudService::clear_requests() { must(command({{"op", "clear_requests"}})); }

void CloudService::set_record_limit(std::uint64_t bytes) { must(command({{"op", "set_record_limit"}, {"limit", bytes}})); }

void CloudService::set_token(std::string token) {
  token_ = token;
  must(command({{"op", "set_token"}, {"token", std::move(token)}}));
}

std::string CloudService::issuer() const {
  return fmt::format("{}://127.0.0.1:{}/idp", plain_ ? "http" : "https", port_);
}

void CloudService::set_idp_refresh_token(std::string refresh_token) {
  must(command({{"op", "set_idp_refresh_token"}, {"refresh_token", std::move(refresh_token)}}));
}

void CloudService::put_file(std::string_view path, std::string_view bytes) {
  must(command({{"op", "put_file"}, {"path", std::string(path)}, {"data_base64", b64(bytes)}}));
}

void CloudService::put_zeros(std::string_view path, std::uint64_t size) {
  must(command({{"op", "put_zeros"}, {"path", std::string(path)}, {"size", size}}));
}

void CloudService::make_folder(std::string_view path) {
  must(command({{"op", "make_folder"}, {"path", std::string(path)}}));
}

std::optional<CloudService::Node> CloudService::stat(std::string_view path) {
  auto r = command({{"op", "stat"}, {"path", std::string(path)}});
  must(r);
  if (!r || !(*r).value("exists", false)) return std::nullopt;
  return Node{(*r).value("dir", false), unb64((*r)["data_base64"]), (*r).value("size", std::uint64_t{0})};
}

Json CloudService::shares() {
  auto r = command({{"op", "shares"}});
  must(r);
  return r ? (*r)["shares"] : Json::array();
}

Json CloudService::uploads() {
  auto r = command({{"op", "uploads"}});
  must(r);
  return r ? (*r)["uploads"] : Json::array();
}

void CloudService::set_part_size(std::optional<std::uint64_t> bytes) {
  must(command({{"op", "set_part_size"}, {"part_size", bytes ? Json(*bytes) : Json(nullptr)}}));
}

void CloudService::set_status(Json body) { must(command({{"op", "set_status"}, {"status", std::move(body)}})); }

}  // namespace kavri::test
