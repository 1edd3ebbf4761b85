// The handler options of the option table.
#pragma once

#include "cli/cmdline.h"

// Applies a -loglevel argument (flag words "repeat"/"level", then a level).
int handle_loglevel(FileOptions *fo, const char *key, const char *arg) noexcept;
// The row for this handler has no ARG flag, unlike most of its neighbours, so the option is a bare
// switch and no value word belongs to it.
int handle_report(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_max_alloc(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_cpuflags(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_cpucount(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_timelimit(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_stats_period(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_progress(FileOptions *fo, const char *key, const char *arg) noexcept;
// One method for the whole run: the row carries neither PERFILE nor a direction bit. The
// per-stream counterpart is the fps_mode row, whose text goes through fps_mode_parse.
int handle_vsync(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_abort_on(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_filter_threads(FileOptions *fo, const char *key, const char *arg) noexcept;
// Two rows lead here, "filter_complex" and "zelfi", with equal flags, so a change in behaviour
// reaches both spellings.
int handle_filter_complex(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_filter_complex_script(FileOptions *fo, const char *key, const char *arg) noexcept;
// The row is marked OUTPUT but not PERFILE, so unlike the handlers below it is not declared as
// working on one file's options.
int handle_sdp_file(FileOptions *fo, const char *key, const char *arg) noexcept;
// The vstats row takes no value, while vstats_file requires one; that is why dumping the same
// statistics needs two entry points.
int handle_vstats(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_vstats_file(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_init_hw_device(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_filter_hw_device(FileOptions *fo, const char *key, const char *arg) noexcept;

// Per-file handlers.
int handle_map(FileOptions *fo, const char *key, const char *arg) noexcept;
// The argument has the shape file.stream.channel with an optional :syncfile.syncstream tail, so
// "0.1.0" means file 0, stream 1, channel 0.
int handle_map_channel(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_timestamp(FileOptions *fo, const char *key, const char *arg) noexcept;
// Of the per-file handlers this one alone is registered for input files only; the others accept
// output files, and some of them both.
int handle_itsoffset(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_target(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_qscale(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_profile(FileOptions *fo, const char *key, const char *arg) noexcept;
// Shared by the "b" and "ab" rows, which stand for video and audio bitrate. Only key can tell the
// two apart, so it must reach the handler as the user's option name.
int handle_bitrate(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_attach(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_timecode(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_streamid(FileOptions *fo, const char *key, const char *arg) noexcept;
// Serves "apre", "vpre", "spre" and "fpre". For the first three arg is a preset name, for "fpre"
// it is a file name, so the meaning of arg depends on key.
int handle_preset(FileOptions *fo, const char *key, const char *arg) noexcept;
// Aliases: -vcodec, -vframes, -vf, -aq, -vtag/-vbsf style, ...
int handle_video_codec(FileOptions *fo, const char *key, const char *arg) noexcept;
// Registered for input and output files alike, as are the video, subtitle and data variants, so fo
// may describe either side.
int handle_audio_codec(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_subtitle_codec(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_data_codec(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_video_frames(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_audio_frames(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_data_frames(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_video_filters(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_audio_filters(FileOptions *fo, const char *key, const char *arg) noexcept;
int handle_audio_qscale(FileOptions *fo, const char *key, const char *arg) noexcept;
// Serves "vtag", "atag", "stag", "absf" and "vbsf". The rows share this one function, so key
// carries both the media type and whether a tag or a bitstream filter list is meant.
int handle_old_to_new(FileOptions *fo, const char *key, const char *arg) noexcept;

// Information rows (each prints, then the program exits with status 0).
int info_version(FileOptions *fo, const char *key, const char *arg) noexcept;
int info_buildconf(FileOptions *fo, const char *key, const char *arg) noexcept;
int info_formats(FileOptions *fo, const char *key, const char *arg) noexcept;
int info_muxers(FileOptions *fo, const char *key, const char *arg) noexcept;
int info_demuxers(FileOptions *fo, const char *key, const char *arg) noexcept;
int info_devices(FileOptions *fo, const char *key, const char *arg) noexcept;
int info_codecs(FileOptions *fo, const char *key, const char *arg) noexcept;
int info_decoders(FileOptions *fo, const char *key, const char *arg) noexcept;
int info_encoders(FileOptions *fo, const char *key, const char *arg) noexcept;
int info_bsfs(FileOptions *fo, const char *key, const char *arg) noexcept;
int info_protocols(FileOptions *fo, const char *key, const char *arg) noexcept;
int info_filters(FileOptions *fo, const char *key, const char *arg) noexcept;
int info_pix_fmts(FileOptions *fo, const char *key, const char *arg) noexcept;
int info_layouts(FileOptions *fo, const char *key, const char *arg) noexcept;
int info_sample_fmts(FileOptions *fo, const char *key, const char *arg) noexcept;
int info_dispositions(FileOptions *fo, const char *key, const char *arg) noexcept;
int info_colors(FileOptions *fo, const char *key, const char *arg) noexcept;
// Unlike the plain listings above, this row and the one for sinks also carry ARG: the user names
// the device to be queried.
int info_sources(FileOptions *fo, const char *key, const char *arg) noexcept;
int info_sinks(FileOptions *fo, const char *key, const char *arg) noexcept;
int info_hwaccels(FileOptions *fo, const char *key, const char *arg) noexcept;

// -vsync / -fps_mode words: VSYNC_* value, or -2 for a word that is none of
// "cfr", "vfr", "passthrough", "drop" (and "auto" when allow_auto).
int vsync_method_from_word(const char *word, bool allow_auto) noexcept;

// A per-stream -fps_mode value (the -vsync words and "auto") of output
// stream #file_index:stream_index; any other text is fatal.
int fps_mode_parse(const char *value, int file_index, int stream_index) noexcept;

// -target's norm from the opened inputs' video time bases: 0 PAL, 1 NTSC,
// -1 undecided.
int target_guess_norm() noexcept;
