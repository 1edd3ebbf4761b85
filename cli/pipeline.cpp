// One run of the transcoder: the clean-up that every exit runs, parsing and
// opening the files, the transcoding loop and the exit status.
#include "cli/pipeline.h"

#include <sys/resource.h>

#include <cstdio>

#include "cli/banner.h"
#include "cli/clock.h"
#include "cli/cmdline.h"
#include "cli/decoder.h"
#include "cli/encoder.h"
#include "cli/encoder_stats.h"
#include "cli/exit.h"
#include "cli/filter_binding.h"
#include "cli/help.h"
#include "cli/input_file.h"
#include "cli/layer_classes.h"
#include "cli/mux_thread.h"
#include "cli/option_table.h"
#include "cli/output_file.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "cli/run_context.h"
#include "cli/scheduler.h"
#include "cli/settings.h"
#include "cli/signals.h"
#include "cli/terminal.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

// Frees every graph, output file and input file, in that order, and leaves
// the run record as new.
void free_run() {
  // The report must not walk files that are being freed.
  progress_set_outputs(nullptr, 0);
  progress_set_inputs(nullptr, 0);
  fg_free_all();
  enc_free_all();
  RunContext &run = run_context();
  for (int i = 0; i < run.nb_outputs; i++) mux_free_output_file(&run.outputs[i]);
  mem_free(run.outputs);
  run.outputs = nullptr;
  run.nb_outputs = 0;
  dec_free_all();
  ifile_free_all();
  run_context_clear();
}

void cleanup(int status) {
  if (global_settings.benchmark) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in kilobytes on Linux.
    log_message(nullptr, LOG_INFO, "bench: maxrss=%ikB\n", static_cast<int>(usage.ru_maxrss));
  }
  free_run();
  stats_files_close();
  cmd_option_sets_free(cmd_pending_sets());
  global_settings_reset();
  progress_reset();
  // One closing line, which the report gets too.
  if (!signals_report_exit() && status && transcode_init_done.load())
    log_message(nullptr, LOG_INFO, "Conversion failed!\n");
  transcode_init_done.store(0);
  report_close();
  terminal_restore();
}

// Splits the command line, applies the global options and opens every
// file; 0 or a negative code, after the fatal message.
int parse_and_open(int argc, char **argv) {
  CmdParseContext ctx;
  const char *failure = nullptr;
  int ret = cmd_split(&ctx, argc, argv, vidrax_options, vidrax_groups, VIDRAX_GROUP_COUNT);
  if (ret < 0) {
    failure = "Error splitting the argument list: ";
  } else if ((ret = cmd_apply_group(nullptr, &ctx.global_group)) < 0 || (ret = progress_open()) < 0) {
    failure = "Error parsing global options: ";
  } else if (terminal_setup(), (ret = cmd_open_files(&ctx.lists[GROUP_INFILE], "input", ifile_open)) < 0) {
    failure = "Error opening input files: ";
  } else if ((ifile_correct_start_times(), ifile_align_sync_offsets(), false)) {
  } else if ((ret = fg_complex_setup()) < 0) {
    failure = "Error initializing complex filters.\n";
  } else if ((ret = cmd_open_files(&ctx.lists[GROUP_OUTFILE], "output", ofile_open)) < 0) {
    failure = "Error opening output files: ";
  } else {
    fg_check_outputs();
  }
  cmd_parse_context_free(&ctx);
  if (ret < 0) {
    log_message(nullptr, LOG_FATAL, "%s", failure);
    log_message(nullptr, LOG_FATAL, "%s\n", error_text_64(ret).text);
  }
  return ret;
}

double seconds_of(const struct timeval &tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

double monotonic_seconds() { return static_cast<double>(clock_now_us()) / 1e6; }

}  // namespace

int run_main(int argc, char **argv) noexcept {
  cmd_set_cleanup(cleanup);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
  log_set_flags(LOG_FLAG_SKIP_REPEATED);

  cmd_early_scan(argc, argv, vidrax_options);
  // The device layer registers no formats in this build; the network layer
  // initialises here once it exists.
  cmd_register_layer_classes();

  if (!cmd_banner_hidden() && !cmd_locate(argc, argv, vidrax_options, "version")) cmd_print_banner("  ", true);

  if (parse_and_open(argc, argv) < 0) cmd_exit(1);

  if (run_context().nb_outputs <= 0 && run_context().nb_inputs == 0) {
    help_print_usage();
    log_message(nullptr, LOG_WARNING, "Use -h to get full help or, even better, run 'man %s'\n", "vidrax");
    cmd_exit(1);
  }
  if (run_context().nb_outputs <= 0) {
    log_message(nullptr, LOG_FATAL, "At least one output file must be specified\n");
    cmd_exit(1);
  }

  struct rusage before;
  getrusage(RUSAGE_SELF, &before);
  const double real_start = monotonic_seconds();
  if (run_transcode_loop() < 0) cmd_exit(1);
  if (global_settings.benchmark) {
    struct rusage after;
    getrusage(RUSAGE_SELF, &after);
    log_message(nullptr, LOG_INFO, "bench: utime=%0.3fs stime=%0.3fs rtime=%0.3fs\n",
                seconds_of(after.ru_utime) - seconds_of(before.ru_utime),
                seconds_of(after.ru_stime) - seconds_of(before.ru_stime), monotonic_seconds() - real_start);
  }
  const unsigned long long decoded = run_context().decoded_frames, errors = run_context().decode_errors;
  log_message(nullptr, LOG_DEBUG, "%llu frames successfully decoded, %llu decoding errors\n", decoded, errors);
  if (static_cast<double>(decoded + errors) * global_settings.max_error_rate < static_cast<double>(errors))
    cmd_exit(69);
  const int status = signals_exit_status(run_context().muxer_exit_code.load() & 0xFF);
  cmd_run_cleanup(status);
  return status;
}
