#include "launch/program_main.hpp"

#include <SDL.h>
#include <gnutls/gnutls.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <kavri/agent/transfer.hpp>
#include <kavri/core/keychain.hpp>
#include <kavri/runtime/fatal.hpp>
#include <kavri/runtime/runtime.hpp>
#include <kavri/s3/webseed_mirror.hpp>

#include "kavri/window/window.hpp"
#include "launch/exit_signals.hpp"
#include "launch/icon.hpp"
#include "launch/launch_args.hpp"
#include "s3_tab/profiles.hpp"
#include "shell/app.hpp"

namespace kavri::gui {

void install_tls_defaults() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Both TLS stacks with their library defaults: OpenSSL for the public-certificate links
    // (signalling, HTTPS), GnuTLS under QUIC and the pinned peer links, whose suites and
    // groups each connection sets from the cipher choice.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    gnutls_global_init();
  });
}

namespace {

void install_web_seed_mirror() {
  // A send whose web_seed_s3 names one of the user's storage integrations mirrors its files
  // into that integration's bucket.
  agent::set_web_seed_mirror([](std::string selector, std::vector<std::pair<std::string, std::string>> files) {
    s3::MirrorSources sources{[] { return load_profiles(); },
                              [](std::string_view id) { return read_profile_secret(id); }};
    return s3::mirror_web_seeds(std::move(sources), std::move(selector), std::move(files));
  });
}

}  // namespace

int program_main(int argc, char** argv) {
  runtime::install_fatal_handler();
  // A write to a closed socket or pipe fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT close the window as its close button does; a program that does not
  // end in time after that leaves anyway.
  install_exit_signals([] {
    SDL_Event e{};
    e.type = SDL_QUIT;
    return SDL_WasInit(SDL_INIT_EVENTS) != 0 && SDL_PushEvent(&e) == 1;
  });
  install_tls_defaults();
  core::keychain_interactive_init();
  install_web_seed_mirror();

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  LaunchArgs launch = walk_arguments(args);
  LaunchProblems problems = launch_problems(args);

  window::WindowOptions opt;
  opt.app_id = "kavri";
  opt.inner_size = {1280, 940};
  opt.min_inner_size = window::Vec2{900, 600};
  opt.icon = window::RgbaImage{kIconSize, kIconSize, make_window_icon()};

  auto creator = [launch = std::move(launch), problems = std::move(problems)](window::CreationContext& ctx) mutable
      -> std::unique_ptr<window::Application> { return app_new(ctx, std::move(launch), std::move(problems)); };
  auto r = window::run_window("kavri", std::move(opt), std::move(creator));
  const int status = r ? 0 : 1;
  if (!r) std::fprintf(stderr, "Error: %s\n", r.error().message.c_str());
  // The settings are saved by now. A step that never returned was left behind by the runtime;
  // it must not wake inside what the exit's destructors take down.
  if (runtime::threads_left_behind()) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
  }
  return status;
}

}  // namespace kavri::gui
