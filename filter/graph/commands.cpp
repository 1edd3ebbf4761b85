// Run-time commands (immediate and timed) and the timeline "enable"
// expression.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "filter/graph/internal.h"
#include "util/expr.h"
#include "util/frame.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Runs commands on filter instances, either at once through graph_send_command or later from a
// per-instance queue that graph_queue_command keeps sorted by time. Both paths end in
// instance_process_command, which answers "ping", swaps the "enable" expression or hands over to
// the filter's own handler. When a frame is consumed, edge_process_commands runs what is due and
// edge_evaluate_timeline then decides whether the destination is enabled. AVERR_NOSYS means that
// nobody handled the command, and the search in graph_send_command relies on that.
const char *const kTimelineVarNames[] = {"t", "n", "pos", "w", "h", nullptr};

bool instance_matches(const AVFilterInstance *instance, const char *target) {
  if (std::strcmp(target, "all") == 0) return true;
  if (instance->instance_name && std::strcmp(instance->instance_name, target) == 0) return true;
  return std::strcmp(instance->definition->name, target) == 0;
}

void free_command(FilterCommand *cmd) {
  mem_free(cmd->command);
  mem_free(cmd->argument);
  mem_free(cmd);
}

double frame_time(const AVFrame *frame, AVFraction time_base) {
  if (frame->pts == AV_TS_UNSET) return NAN;
  return static_cast<double>(frame->pts) * fraction_to_double(time_base);
}

}  // namespace

int instance_set_enable(AVFilterInstance *instance, const char *expression) noexcept {
  if (!(instance->definition->flags & FILTER_TIMELINE)) {
    log_message(instance, LOG_ERROR, "Timeline ('enable' option) not supported with filter '%s'\n",
                instance->definition->name);
    return AVERR_PATCHWELCOME;
  }
  char *text = mem_strdup(expression);
  if (!text) return AVERR_NOMEM;
  void *log_ctx = instance->definition->private_class && instance->priv ? instance->priv : instance;
  AVExpression *expr = nullptr;
  int ret = expression_compile(&expr, text, {.const_names = kTimelineVarNames, .log_ctx = log_ctx});
  if (ret < 0) {
    log_message(log_ctx, LOG_ERROR,
                "Error when evaluating the expression '%s' for enable\n", text);
    mem_free(text);
    return ret;
  }
  // Replaced only after the new text has compiled, so a bad expression leaves the previous one in
  // force.
  expression_release(&instance->enable_expr);
  instance->enable_expr = expr;
  mem_free(instance->enable_text);
  instance->enable_text = text;
  return 0;
}

int edge_evaluate_timeline(AVFilterEdge *edge, const AVFrame *frame) noexcept {
  AVFilterInstance *dst = edge->destination;
  if (!dst->enable_expr) return 1;
  // The TIMELINE_VAR_* positions must match the order of kTimelineVarNames, the names the
  // expression was compiled with.
  double *v = dst->var_values;
  v[TIMELINE_VAR_T] = frame_time(frame, edge->time_base);
  v[TIMELINE_VAR_N] = static_cast<double>(edge->frames_out);
  v[TIMELINE_VAR_POS] = frame->packet_pos == -1 ? NAN : static_cast<double>(frame->packet_pos);
  v[TIMELINE_VAR_W] = edge->width;
  v[TIMELINE_VAR_H] = edge->height;
  // The sign is ignored: -1 enables, 0.4 disables, and a NAN result compares false and disables
  // too.
  return std::fabs(expression_evaluate(dst->enable_expr, v, nullptr)) >= 0.5;
}

void edge_process_commands(AVFilterEdge *edge, const AVFrame *frame) noexcept {
  AVFilterInstance *dst = edge->destination;
  const double t = frame_time(frame, edge->time_base);
  while (FilterCommand *cmd = dst->command_queue) {
    // The queue is sorted, so the first command that lies ahead ends the loop. The negated <= also
    // stops on a NAN time, so a frame without pts runs nothing.
    if (!(cmd->time <= t)) break;
    log_message(dst, LOG_DEBUG, "Processing command time:%f command:%s arg:%s\n", cmd->time, cmd->command,
                cmd->argument);
    (void)instance_process_command(dst, cmd->command, cmd->argument, nullptr, 0, cmd->flags);
    dst->command_queue = cmd->next;
    free_command(cmd);
  }
}

void instance_free_commands(AVFilterInstance *instance) noexcept {
  while (FilterCommand *cmd = instance->command_queue) {
    instance->command_queue = cmd->next;
    free_command(cmd);
  }
}

int instance_process_command(AVFilterInstance *instance, const char *command, const char *argument, char *reply,
                             int reply_size, int flags) noexcept {
  if (std::strcmp(command, "ping") == 0) {
    char text[256];
    std::snprintf(text, sizeof text, "pong from:%s %s\n", instance->definition->name,
                  instance->instance_name ? instance->instance_name : "");
    if (reply && reply_size > 0) {
      // Appended, so that a command sent to "all" collects every answer.
      const size_t used = strnlen(reply, static_cast<size_t>(reply_size));
      if (used < static_cast<size_t>(reply_size))
        std::snprintf(reply + used, static_cast<size_t>(reply_size) - used, "%s", text);
    } else
      log_message(instance, LOG_INFO, "%s", text);
    return 0;
  }
  if (std::strcmp(command, "enable") == 0) return instance_set_enable(instance, argument ? argument : "");
  if (instance->definition->process_command)
    return instance->definition->process_command(instance, command, argument, reply, reply_size, flags);
  return AVERR_NOSYS;
}

int instance_process_option_command(AVFilterInstance *instance, const char *command, const char *argument,
                                    char *, int, int) noexcept {
  // Without a private class there is nothing the command could change.
  if (!instance->definition->private_class || !instance->priv) return AVERR_NOSYS;
  // An option that is not found reports AVERR_NOSYS, which lets graph_send_command go on to the
  // next match.
  const AVOption *o = option_find(instance->priv, command, nullptr, OPTF_RUNTIME | OPTF_FILTERING, 0);
  if (!o) return AVERR_NOSYS;
  return option_set(instance->priv, command, argument ? argument : "", 0);
}

int graph_send_command(AVFilterGraph *graph, const char *target, const char *command, const char *argument,
                       char *reply, int reply_size, int flags) noexcept {
  if (!graph || !target || !command) return AVERR_NOSYS;
  // With COMMAND_ONE a first pass adds COMMAND_FAST, which handlers receive in flags; the second
  // pass without it runs only if the first found no taker. Adding the flag also ends the recursion
  // after one level.
  if ((flags & COMMAND_ONE) && !(flags & COMMAND_FAST)) {
    int ret = graph_send_command(graph, target, command, argument, reply, reply_size, flags | COMMAND_FAST);
    if (ret != AVERR_NOSYS) return ret;
  }
  if (reply && reply_size > 0) reply[0] = '\0';
  int ret = AVERR_NOSYS;
  for (unsigned i = 0; i < graph->instance_count; i++) {
    AVFilterInstance *instance = graph->instances[i];
    if (!instance_matches(instance, target)) continue;
    ret = instance_process_command(instance, command, argument, reply, reply_size, flags);
    // AVERR_NOSYS moves on to the next instance. Otherwise COMMAND_ONE stops at the first taker,
    // while a broadcast stops only at an error.
    if (ret != AVERR_NOSYS && ((flags & COMMAND_ONE) || ret < 0)) return ret;
  }
  return ret;
}

int graph_queue_command(AVFilterGraph *graph, const char *target, const char *command, const char *argument,
                        int flags, double time) noexcept {
  if (!graph || !target || !command) return 0;
  for (unsigned i = 0; i < graph->instance_count; i++) {
    AVFilterInstance *instance = graph->instances[i];
    if (!instance_matches(instance, target)) continue;
    auto *cmd = static_cast<FilterCommand *>(mem_alloc_zeroed(sizeof(FilterCommand)));
    if (!cmd) return AVERR_NOMEM;
    // Each match gets its own copies, since free_command releases them per instance. Commands
    // already queued on earlier instances stay there if a later allocation fails.
    cmd->command = mem_strdup(command);
    cmd->argument = mem_strdup(argument ? argument : "");
    if (!cmd->command || !cmd->argument) {
      free_command(cmd);
      return AVERR_NOMEM;
    }
    cmd->time = time;
    cmd->flags = flags;
    // Insert behind the commands of the same or an earlier time, so equal times run in the order
    // they were queued: adding 2.0 to 1.0, 2.0, 3.0 puts it just before 3.0.
    FilterCommand **pos = &instance->command_queue;
    while (*pos && (*pos)->time <= time) pos = &(*pos)->next;
    cmd->next = *pos;
    *pos = cmd;
    if (flags & COMMAND_ONE) return 0;
  }
  return 0;
}
