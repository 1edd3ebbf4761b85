// vidrax: the command-line transcoder's entry point.
#include "cli/pipeline.h"

int main(int argc, char **argv) { return run_main(argc, argv); }
