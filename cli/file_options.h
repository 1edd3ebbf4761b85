// FileOptions: the options of one input or output file, filled by applying
// its group, and released once the file is open (or failed to open).
#pragma once

#include <cstdint>
#include <type_traits>

#include "cli/cmdline.h"

// -map_channel entry; -1 means "any" or "muted".
struct ChannelMapEntry {
  int file_index;
  int stream_index;
  int channel_index;
  int out_file_index;
  int out_stream_index;
};

struct FileOptions {
  CmdGroup *group;  // the group applied; handlers write its option sets

  // Scalar fields.
  int64_t start_time;      // -ss, AV_TS_UNSET
  int64_t start_time_eof;  // -sseof, AV_TS_UNSET
  int seek_timestamp;      // -seek_timestamp
  char *format;            // -f
  int64_t input_ts_offset; // -itsoffset
  int stream_loop;         // -stream_loop
  int rate_emu;            // -re
  float readrate;          // -readrate
  int accurate_seek;       // -accurate_seek, 1
  int thread_queue_size;   // -thread_queue_size, -1 = automatic
  int input_sync_ref;      // -isync, -1 = none
  int find_stream_info;    // -find_stream_info, 1
  int chapters_input_file; // -map_chapters, INT_MAX = automatic
  int64_t recording_time;  // -t, INT64_MAX = no limit
  int64_t stop_time;       // -to, INT64_MAX = no limit
  int64_t limit_filesize;  // -fs, INT64_MAX = no limit
  float mux_preload;       // -muxpreload
  float mux_max_delay;     // -muxdelay, 0.7
  float shortest_buf_duration;  // -shortest_buf_duration, 10.0
  int shortest;            // -shortest
  int bitexact;            // -bitexact
  int video_disable;       // -vn
  int audio_disable;       // -an
  int subtitle_disable;    // -sn
  int data_disable;        // -dn

  // Per-stream lists, in record order.
  StreamOptList codec_names;          // -c, -codec
  StreamOptList channel_layouts;      // -channel_layout, -ch_layout
  StreamOptList audio_channels;       // -ac
  StreamOptList audio_sample_rate;    // -ar
  StreamOptList frame_rates;          // -r
  StreamOptList max_frame_rates;      // -fpsmax
  StreamOptList frame_sizes;          // -s
  StreamOptList frame_pix_fmts;       // -pix_fmt
  StreamOptList ts_scale;             // -itsscale
  StreamOptList dump_attachment;      // -dump_attachment
  StreamOptList hwaccels;             // -hwaccel
  StreamOptList hwaccel_devices;      // -hwaccel_device
  StreamOptList hwaccel_output_formats;  // -hwaccel_output_format
  StreamOptList autorotate;           // -autorotate
  StreamOptList metadata;             // -metadata
  StreamOptList max_frames;           // -frames
  StreamOptList bitstream_filters;    // -bsf
  StreamOptList codec_tags;           // -tag
  StreamOptList sample_fmts;          // -sample_fmt
  StreamOptList qscale;               // -q
  StreamOptList forced_key_frames;    // -force_key_frames
  StreamOptList fps_mode;             // -fps_mode
  StreamOptList force_fps;            // -force_fps
  StreamOptList frame_aspect_ratios;  // -aspect
  StreamOptList display_rotations;    // -display_rotation
  StreamOptList display_hflips;       // -display_hflip
  StreamOptList display_vflips;       // -display_vflip
  StreamOptList rc_overrides;         // -rc_override
  StreamOptList intra_matrices;       // -intra_matrix
  StreamOptList inter_matrices;       // -inter_matrix
  StreamOptList chroma_intra_matrices;  // -chroma_intra_matrix
  StreamOptList top_field_first;      // -top
  StreamOptList metadata_map;         // -map_metadata
  StreamOptList presets;              // -pre
  StreamOptList copy_initial_nonkeyframes;  // -copyinkf
  StreamOptList copy_prior_start;     // -copypriorss
  StreamOptList filters;              // -filter
  StreamOptList filter_scripts;       // -filter_script
  StreamOptList reinit_filters;       // -reinit_filter
  StreamOptList fix_sub_duration;     // -fix_sub_duration
  StreamOptList fix_sub_duration_heartbeat;  // -fix_sub_duration_heartbeat
  StreamOptList canvas_sizes;         // -canvas_size
  StreamOptList passes;               // -pass
  StreamOptList passlogfiles;         // -passlogfile
  StreamOptList max_muxing_queue_size;  // -max_muxing_queue_size
  StreamOptList muxing_queue_data_threshold;  // -muxing_queue_data_threshold
  StreamOptList guess_layout_max;     // -guess_layout_max
  StreamOptList apad;                 // -apad
  StreamOptList discard;              // -discard
  StreamOptList disposition;          // -disposition
  StreamOptList program;              // -program
  StreamOptList time_bases;           // -time_base
  StreamOptList enc_time_bases;       // -enc_time_base
  StreamOptList autoscale;            // -autoscale
  StreamOptList bits_per_raw_sample;  // -bits_per_raw_sample
  StreamOptList enc_stats_pre;        // -stats_enc_pre
  StreamOptList enc_stats_post;       // -stats_enc_post
  StreamOptList mux_stats;            // -stats_mux_pre
  StreamOptList enc_stats_pre_fmt;    // -stats_enc_pre_fmt
  StreamOptList enc_stats_post_fmt;   // -stats_enc_post_fmt
  StreamOptList mux_stats_fmt;        // -stats_mux_pre_fmt

  // Lists built by handlers.
  char **stream_maps;  // -map arguments in order, resolved when the output opens
  int nb_stream_maps;
  ChannelMapEntry *channel_maps;  // -map_channel
  int nb_channel_maps;
  char **attachments;  // -attach file names
  int nb_attachments;
  int *streamid_map;   // -streamid: container-level id by output stream index
  int nb_streamid_map;
};

static_assert(std::is_standard_layout_v<FileOptions>, "rows address FileOptions fields by offset");

// A fresh record with the defaults; group may be null.
void file_options_init(FileOptions *fo, CmdGroup *group) noexcept;
// Frees every text and list the record owns (through the option table).
void file_options_release(FileOptions *fo) noexcept;

// The per-stream list a row stores into.
inline StreamOptList *file_options_list(FileOptions *fo, const CmdOption *row) noexcept {
  return reinterpret_cast<StreamOptList *>(reinterpret_cast<unsigned char *>(fo) + row->target.offset);
}
