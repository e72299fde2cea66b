// The process entry: TLS and keychain set-up, the command line, the window.
#pragma once

namespace kavri::gui {

// Returns the exit status: 0, or 1 after "Error: ..." on standard error.
int program_main(int argc, char** argv);

// Process-wide TLS library defaults, installed once; later calls change nothing.
void install_tls_defaults();

}  // namespace kavri::gui
