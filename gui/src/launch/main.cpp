#include "launch/program_main.hpp"

// The allocator's policy is the runtime's alone (platform/runtime): a setting made here was
// overridden as soon as the first runtime started.
int main(int argc, char** argv) { return kavri::gui::program_main(argc, argv); }
