/*
 * Gives an option record its defaults and later frees what it owns. Release walks the option table
 * rather than naming the fields, so the texts and per-stream lists that have a row are found by
 * their offset, while the lists built by handlers are freed by hand.
 */
#include "cli/file_options.h"

#include <climits>
#include <cstring>

#include "cli/option_table.h"
#include "util/mem.h"
#include "util/rational.h"

// string_kind must match the row's type, as it decides whether u.str is an owned text. The list
// ends up empty and can be freed again.
void stream_opt_list_free(StreamOptList *list, bool string_kind) noexcept {
  for (int i = 0; i < list->count; i++) {
    mem_free(list->values[i].specifier);
    if (string_kind) mem_free(list->values[i].u.str);
  }
  mem_free_and_null(&list->values);
  list->count = 0;
}

void file_options_init(FileOptions *fo, CmdGroup *group) noexcept {
  // Zero serves as the default for the fields not set below.
  std::memset(static_cast<void *>(fo), 0, sizeof *fo);
  fo->group = group;
  fo->start_time = AV_TS_UNSET;
  fo->start_time_eof = AV_TS_UNSET;
  fo->accurate_seek = 1;
  fo->thread_queue_size = -1;
  fo->input_sync_ref = -1;
  fo->find_stream_info = 1;
  fo->chapters_input_file = INT_MAX;
  fo->recording_time = INT64_MAX;
  fo->stop_time = INT64_MAX;
  fo->limit_filesize = INT64_MAX;
  fo->mux_max_delay = 0.7f;
  fo->shortest_buf_duration = 10.0f;
}

void file_options_release(FileOptions *fo) noexcept {
  // Rows that share a list (-c and -codec) find it empty the second time.
  for (const CmdOption *row = vidrax_options; row->name; row++) {
    if (row->flags & CMDF_PERSTREAM) {
      stream_opt_list_free(file_options_list(fo, row), row->flags & CMDF_STRING);
    } else if ((row->flags & CMDF_FIELD) && (row->flags & CMDF_STRING)) {
      char **text = reinterpret_cast<char **>(reinterpret_cast<unsigned char *>(fo) + row->target.offset);
      mem_free_and_null(text);
    }
  }
  for (int i = 0; i < fo->nb_stream_maps; i++) mem_free(fo->stream_maps[i]);
  mem_free_and_null(&fo->stream_maps);
  fo->nb_stream_maps = 0;
  mem_free_and_null(&fo->channel_maps);
  fo->nb_channel_maps = 0;
  for (int i = 0; i < fo->nb_attachments; i++) mem_free(fo->attachments[i]);
  mem_free_and_null(&fo->attachments);
  fo->nb_attachments = 0;
  mem_free_and_null(&fo->streamid_map);
  fo->nb_streamid_map = 0;
}
