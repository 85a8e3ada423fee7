// The corvan server program; everything but this entry lives in the engine library.
#include "corvan/Corvan.hpp"

int main(int argc, char **argv) { return corvan::Corvan::main(argc, argv); }
