#include "launch/program_main.hpp"

int main(int argc, char** argv) { return kavri::gui::program_main(argc, argv); }
