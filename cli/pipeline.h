// One run of the transcoder, from the argument vector to the exit status.
#pragma once

#include "cli/run_context.h"
#include "cli/stream_spec.h"  // the facts that opened_input_register takes

// Registers the clean-up, parses the arguments, opens the files, transcodes
// and returns the exit status after the clean-up has run. Errors before the
// end exit the process through cmd_exit as a failed run does. A process may
// call it again for another run.
[[nodiscard]] int run_main(int argc, char **argv) noexcept;
