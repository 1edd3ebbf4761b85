/*
 * Defines the program's command line as data: one table of options, the two file groups they can
 * apply to, and sets of interchangeable option names. A row either calls a handler, writes to an
 * address inside global_settings, or writes at an offset inside a FileOptions, and its flag bits
 * state the value type, the file direction and the media type. The table stores no type beside
 * those bits, so flags and target have to be changed together. The name sets at the end let a
 * caller find every spelling of an option, since different spellings may be recorded by different
 * rows.
 */
#include "cli/option_table.h"

#include <cstddef>
#include <cstring>

#include "cli/file_options.h"
#include "cli/help.h"
#include "cli/opt_handlers.h"
#include "cli/settings.h"

namespace {

// Marks an option that is followed by a value. Switches go without it, but autorotate and
// autoscale combine it with BOOL, so their on or off state is written out as a value. The help
// rows also go without it although they name a "topic", because -h on its own is valid.
constexpr uint32_t ARG = CMDF_ARG;
// An on/off target, used for global settings, for single fields and for per-stream lists. It says
// nothing about whether a value word follows; that depends on ARG alone, so test the two bits
// separately.
constexpr uint32_t BOOL = CMDF_BOOL;
// Combined freely with any kind of row, since it describes the audience of an option and not how
// its value is stored. When two rows are spellings of one option, such as channel_layout and
// ch_layout, keep this bit equal in both.
constexpr uint32_t EXPERT = CMDF_EXPERT;
// The value is kept as text. Apart from "f", which fills a single field, the rows with this bit
// are per-stream lists, and no global row uses it. Values such as frame rates, sizes and pixel
// formats are stored this way, so a malformed one has to be noticed by the code that later reads
// the list.
constexpr uint32_t STRING = CMDF_STRING;
// A media-type label that may be joined with another one: the "s" row carries both VIDEO and
// SUBTITLE, because a frame size can apply to either. Test it as a bit and do not compare the
// flags for equality.
constexpr uint32_t VIDEO = CMDF_VIDEO;
// The audio counterpart of VIDEO. General options such as "c" or "filter" carry no media label at
// all, whereas their audio spellings "acodec" and "af" do, so a missing label means that the
// option is not tied to one type.
constexpr uint32_t AUDIO = CMDF_AUDIO;
// An integer target, found on global, single-field and per-stream rows. Negative numbers must
// survive parsing: "top" documents -1 as its automatic setting, next to 1 for top and 0 for bottom
// field first.
constexpr uint32_t INT = CMDF_INT;
// Used for global settings and single fields such as readrate or muxdelay. Per-stream numbers with
// a fraction use DOUBLE instead, so copying a row from one group to the other means changing this
// bit as well as the storage bit.
constexpr uint32_t FLOAT = CMDF_FLOAT;
// The subtitle label. It stands alone on rows such as "sn" and "canvas_size", and beside VIDEO on
// "s".
constexpr uint32_t SUBTITLE = CMDF_SUBTITLE;
// Needed where 32 bits are too few: "fs" counts bytes, and a limit of 3000000000 already exceeds
// the 32-bit signed maximum of 2147483647. The "frames" row uses it too, there with a per-stream
// list instead of a single field.
constexpr uint32_t INT64 = CMDF_INT64;
// For rows that print something and end the program. Each of them is a handler row, because there
// is no value to store. Most need no ARG, but "sources" and "sinks" have both bits, as they must
// know which device to ask.
constexpr uint32_t EXIT = CMDF_EXIT;
// The label for data streams, carried by the "dcodec" row next to its INPUT and OUTPUT bits.
constexpr uint32_t DATA = CMDF_DATA;
// Set on handler rows that act on one file's options, and there it comes with INPUT, OUTPUT or
// both. Handler rows without it, such as "loglevel" or "filter_complex", concern the whole run. A
// new handler that writes to its FileOptions argument needs this bit plus a direction.
constexpr uint32_t PERFILE = CMDF_PERFILE;
// The offset names one plain value in FileOptions. A cmd_field row has either this bit or
// PERSTREAM and not both, since the same offset would otherwise be read as two different kinds of
// storage.
constexpr uint32_t FIELD = CMDF_FIELD;
// The offset names a list in FileOptions whose entries can be aimed at particular streams, as in
// -c:v and -c:a. Several rows may feed one list: "c" and "codec" both add to codec_names, so their
// entries end up together.
constexpr uint32_t PERSTREAM = CMDF_PERSTREAM;
// A duration or position in time, used by "t", "to", "ss" and "sseof", each time with FIELD. No
// number type is given beside it, because this bit itself selects the conversion. Options like
// "itsoffset" and "stats_period" also take a time but go through a handler.
constexpr uint32_t TIME = CMDF_TIME;
// Fractional numbers in per-stream lists: "itsscale", "q" and "display_rotation". The list entry
// has to be of the matching width, so this bit cannot be swapped for FLOAT on its own.
constexpr uint32_t DOUBLE = CMDF_DOUBLE;
// Says that an option is meaningful for input files. The same bit labels the input entry of
// vidrax_groups, which is what links a row to its group. A row like "ss" sets both directions and
// keeps a separate value for each file, since it is stored in that file's FileOptions.
constexpr uint32_t INPUT = CMDF_INPUT;
// Says that an option is meaningful for output files. Rows with neither this bit nor INPUT belong
// to no file, which holds for every cmd_global row. A cmd_field row needs at least one of the two,
// because its offset has no meaning without a file's FileOptions.
constexpr uint32_t OUTPUT = CMDF_OUTPUT;

}  // namespace

// Gives a byte offset and not an address, so one row serves every FileOptions object: the base is
// added when an option is applied to a particular file. Renaming a member breaks the build here,
// but changing its type does not, because the offset carries no type. After such a change the
// row's INT, FLOAT, STRING or similar bit must be adjusted by hand.
#define F(field) offsetof(FileOptions, field)
// Gives the address of a member in the one shared settings object, so a repeated option writes to
// the same place again. The cast to void pointer drops the type, and the row's BOOL, INT or FLOAT
// bit is then the only record of it. Both short macros are undefined right after the table so that
// they cannot clash with later code.
#define G(var) static_cast<void *>(&global_settings.var)

// Order matters: look-up takes the first row whose name fits, and help lists
// the rows in this order.
const CmdOption vidrax_options[] = {
    cmd_handler("h", EXIT, help_show, "show help", "topic"),
    cmd_handler("?", EXIT, help_show, "show help", "topic"),
    cmd_handler("help", EXIT, help_show, "show help", "topic"),
    cmd_handler("-help", EXIT, help_show, "show help", "topic"),
    cmd_handler("version", EXIT, info_version, "show version"),
    cmd_handler("buildconf", EXIT, info_buildconf, "show build configuration"),
    cmd_handler("formats", EXIT, info_formats, "show available formats"),
    cmd_handler("muxers", EXIT, info_muxers, "show available muxers"),
    cmd_handler("demuxers", EXIT, info_demuxers, "show available demuxers"),
    cmd_handler("devices", EXIT, info_devices, "show available devices"),
    cmd_handler("codecs", EXIT, info_codecs, "show available codecs"),
    cmd_handler("decoders", EXIT, info_decoders, "show available decoders"),
    cmd_handler("encoders", EXIT, info_encoders, "show available encoders"),
    cmd_handler("bsfs", EXIT, info_bsfs, "show available bit stream filters"),
    cmd_handler("protocols", EXIT, info_protocols, "show available protocols"),
    cmd_handler("filters", EXIT, info_filters, "show available filters"),
    cmd_handler("pix_fmts", EXIT, info_pix_fmts, "show available pixel formats"),
    cmd_handler("layouts", EXIT, info_layouts, "show standard channel layouts"),
    cmd_handler("sample_fmts", EXIT, info_sample_fmts, "show available audio sample formats"),
    cmd_handler("dispositions", EXIT, info_dispositions, "show available stream dispositions"),
    cmd_handler("colors", EXIT, info_colors, "show available color names"),
    cmd_handler("loglevel", ARG, handle_loglevel, "set logging level", "loglevel"),
    cmd_handler("v", ARG, handle_loglevel, "set logging level", "loglevel"),
    cmd_handler("report", 0, handle_report, "generate a report"),
    cmd_handler("max_alloc", ARG, handle_max_alloc, "set maximum size of a single allocated block", "bytes"),
    cmd_handler("cpuflags", ARG | EXPERT, handle_cpuflags, "force specific cpu flags", "flags"),
    cmd_handler("cpucount", ARG | EXPERT, handle_cpucount, "force specific cpu count", "count"),
    cmd_global("hide_banner", BOOL | EXPERT, G(hide_banner), "do not show program banner", "hide_banner"),
    cmd_handler("sources", ARG | EXIT, info_sources, "list sources of the input device", "device"),
    cmd_handler("sinks", ARG | EXIT, info_sinks, "list sinks of the output device", "device"),
    cmd_field("f", ARG | STRING | FIELD | INPUT | OUTPUT, F(format), "force format", "fmt"),
    cmd_global("y", BOOL, G(overwrite_yes), "overwrite output files"),
    cmd_global("n", BOOL, G(overwrite_no), "never overwrite output files"),
    cmd_global("ignore_unknown", BOOL, G(ignore_unknown), "Ignore unknown stream types"),
    cmd_global("copy_unknown", BOOL | EXPERT, G(copy_unknown), "Copy unknown stream types"),
    cmd_global("recast_media", BOOL | EXPERT, G(recast_media), "allow recasting stream type in order to force a decoder of different media type"),
    cmd_field("c", ARG | STRING | PERSTREAM | INPUT | OUTPUT, F(codec_names), "codec name", "codec"),
    cmd_field("codec", ARG | STRING | PERSTREAM | INPUT | OUTPUT, F(codec_names), "codec name", "codec"),
    cmd_field("pre", ARG | STRING | PERSTREAM | OUTPUT, F(presets), "preset name", "preset"),
    cmd_handler("map", ARG | EXPERT | PERFILE | OUTPUT, handle_map, "set input stream mapping", "[-]input_file_id[:stream_specifier][,sync_file_id[:stream_specifier]]"),
    cmd_handler("map_channel", ARG | EXPERT | PERFILE | OUTPUT, handle_map_channel, "map an audio channel from one stream to another (deprecated)", "file.stream.channel[:syncfile.syncstream]"),
    cmd_field("map_metadata", ARG | STRING | PERSTREAM | OUTPUT, F(metadata_map), "set metadata information of outfile from infile", "outfile[,metadata]:infile[,metadata]"),
    cmd_field("map_chapters", ARG | EXPERT | INT | FIELD | OUTPUT, F(chapters_input_file), "set chapters mapping", "input_file_index"),
    cmd_field("t", ARG | FIELD | TIME | INPUT | OUTPUT, F(recording_time), "record or transcode \"duration\" seconds of audio/video", "duration"),
    cmd_field("to", ARG | FIELD | TIME | INPUT | OUTPUT, F(stop_time), "record or transcode stop time", "time_stop"),
    cmd_field("fs", ARG | INT64 | FIELD | OUTPUT, F(limit_filesize), "set the limit file size in bytes", "limit_size"),
    cmd_field("ss", ARG | FIELD | TIME | INPUT | OUTPUT, F(start_time), "set the start time offset", "time_off"),
    cmd_field("sseof", ARG | FIELD | TIME | INPUT, F(start_time_eof), "set the start time offset relative to EOF", "time_off"),
    cmd_field("seek_timestamp", ARG | INT | FIELD | INPUT, F(seek_timestamp), "enable/disable seeking by timestamp with -ss"),
    cmd_field("accurate_seek", BOOL | EXPERT | FIELD | INPUT, F(accurate_seek), "enable/disable accurate seeking with -ss"),
    cmd_field("isync", ARG | EXPERT | INT | FIELD | INPUT, F(input_sync_ref), "Indicate the input index for sync reference", "sync ref"),
    cmd_handler("itsoffset", ARG | EXPERT | PERFILE | INPUT, handle_itsoffset, "set the input ts offset", "time_off"),
    cmd_field("itsscale", ARG | EXPERT | PERSTREAM | DOUBLE | INPUT, F(ts_scale), "set the input ts scale", "scale"),
    cmd_handler("timestamp", ARG | PERFILE | OUTPUT, handle_timestamp, "set the recording timestamp ('now' to set the current time)", "time"),
    cmd_field("metadata", ARG | STRING | PERSTREAM | OUTPUT, F(metadata), "add metadata", "string=string"),
    cmd_field("program", ARG | STRING | PERSTREAM | OUTPUT, F(program), "add program with specified streams", "title=string:st=number..."),
    cmd_handler("dframes", ARG | EXPERT | PERFILE | OUTPUT, handle_data_frames, "set the number of data frames to output", "number"),
    cmd_global("benchmark", BOOL | EXPERT, G(benchmark), "add timings for benchmarking"),
    cmd_global("benchmark_all", BOOL | EXPERT, G(benchmark_all), "add timings for each task"),
    cmd_global("no_cvt_hw", BOOL | EXPERT, G(no_cvt_hw), "do not auto-convert hw frames to sw"),
    cmd_handler("progress", ARG | EXPERT, handle_progress, "write program-readable progress information", "url"),
    cmd_global("stdin", BOOL | EXPERT, G(stdin_interaction), "enable or disable interaction on standard input"),
    cmd_handler("timelimit", ARG | EXPERT, handle_timelimit, "set max runtime in seconds in CPU user time", "limit"),
    cmd_global("dump", BOOL | EXPERT, G(dump), "dump each input packet"),
    cmd_global("hex", BOOL | EXPERT, G(hex), "when dumping packets, also dump the payload"),
    cmd_field("re", BOOL | EXPERT | FIELD | INPUT, F(rate_emu), "read input at native frame rate; equivalent to -readrate 1", ""),
    cmd_field("readrate", ARG | EXPERT | FLOAT | FIELD | INPUT, F(readrate), "read input at specified rate", "speed"),
    cmd_handler("target", ARG | PERFILE | OUTPUT, handle_target, "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\" or \"dv50\" with optional prefixes \"pal-\", \"ntsc-\" or \"film-\")", "type"),
    cmd_handler("vsync", ARG | EXPERT, handle_vsync, "set video sync method globally; deprecated, use -fps_mode", ""),
    cmd_global("frame_drop_threshold", ARG | EXPERT | FLOAT, G(frame_drop_threshold), "frame drop threshold", ""),
    cmd_global("adrift_threshold", ARG | EXPERT | FLOAT, G(audio_drift_threshold), "audio drift threshold", "threshold"),
    cmd_global("copyts", BOOL | EXPERT, G(copy_ts), "copy timestamps"),
    cmd_global("start_at_zero", BOOL | EXPERT, G(start_at_zero), "shift input timestamps to start at 0 when using copyts"),
    cmd_global("copytb", ARG | EXPERT | INT, G(copy_tb), "copy input stream time base when stream copying", "mode"),
    cmd_field("shortest", BOOL | EXPERT | FIELD | OUTPUT, F(shortest), "finish encoding within shortest input"),
    cmd_field("shortest_buf_duration", ARG | EXPERT | FLOAT | FIELD | OUTPUT, F(shortest_buf_duration), "maximum buffering duration (in seconds) for the -shortest option"),
    cmd_field("bitexact", BOOL | EXPERT | FIELD | INPUT | OUTPUT, F(bitexact), "bitexact mode"),
    cmd_field("apad", ARG | STRING | PERSTREAM | OUTPUT, F(apad), "audio pad", ""),
    cmd_global("dts_delta_threshold", ARG | EXPERT | FLOAT, G(dts_delta_threshold), "timestamp discontinuity delta threshold", "threshold"),
    cmd_global("dts_error_threshold", ARG | EXPERT | FLOAT, G(dts_error_threshold), "timestamp error delta threshold", "threshold"),
    cmd_global("xerror", BOOL | EXPERT, G(exit_on_error), "exit on error", "error"),
    cmd_handler("abort_on", ARG | EXPERT, handle_abort_on, "abort on the specified condition flags", "flags"),
    cmd_field("copyinkf", BOOL | EXPERT | PERSTREAM | OUTPUT, F(copy_initial_nonkeyframes), "copy initial non-keyframes"),
    cmd_field("copypriorss", ARG | EXPERT | INT | PERSTREAM | OUTPUT, F(copy_prior_start), "copy or discard frames before start time"),
    cmd_field("frames", ARG | INT64 | PERSTREAM | OUTPUT, F(max_frames), "set the number of frames to output", "number"),
    cmd_field("tag", ARG | EXPERT | STRING | PERSTREAM | INPUT | OUTPUT, F(codec_tags), "force codec tag/fourcc", "fourcc/tag"),
    cmd_field("q", ARG | EXPERT | PERSTREAM | DOUBLE | OUTPUT, F(qscale), "use fixed quality scale (VBR)", "q"),
    cmd_handler("qscale", ARG | EXPERT | PERFILE | OUTPUT, handle_qscale, "use fixed quality scale (VBR)", "q"),
    cmd_handler("profile", ARG | EXPERT | PERFILE | OUTPUT, handle_profile, "set profile", "profile"),
    cmd_field("filter", ARG | STRING | PERSTREAM | OUTPUT, F(filters), "set stream filtergraph", "filter_graph"),
    cmd_handler("filter_threads", ARG, handle_filter_threads, "number of non-complex filter threads"),
    cmd_field("filter_script", ARG | STRING | PERSTREAM | OUTPUT, F(filter_scripts), "read stream filtergraph description from a file", "filename"),
    cmd_field("reinit_filter", ARG | INT | PERSTREAM | INPUT, F(reinit_filters), "reinit filtergraph on input parameter changes", ""),
    cmd_handler("filter_complex", ARG | EXPERT, handle_filter_complex, "create a complex filtergraph", "graph_description"),
    cmd_global("filter_complex_threads", ARG | INT, G(filter_complex_threads), "number of threads for -filter_complex"),
    cmd_handler("zelfi", ARG | EXPERT, handle_filter_complex, "create a complex filtergraph", "graph_description"),
    cmd_handler("filter_complex_script", ARG | EXPERT, handle_filter_complex_script, "read complex filtergraph description from a file", "filename"),
    cmd_global("auto_conversion_filters", BOOL | EXPERT, G(auto_conversion_filters), "enable automatic conversion filters globally"),
    cmd_global("stats", BOOL, G(print_stats), "print progress report during encoding"),
    cmd_handler("stats_period", ARG | EXPERT, handle_stats_period, "set the period at which vidrax updates stats and -progress output", "time"),
    cmd_handler("attach", ARG | EXPERT | PERFILE | OUTPUT, handle_attach, "add an attachment to the output file", "filename"),
    cmd_field("dump_attachment", ARG | EXPERT | STRING | PERSTREAM | INPUT, F(dump_attachment), "extract an attachment into a file", "filename"),
    cmd_field("stream_loop", ARG | EXPERT | INT | FIELD | INPUT, F(stream_loop), "set number of times input stream shall be looped", "loop count"),
    cmd_global("debug_ts", BOOL | EXPERT, G(debug_ts), "print timestamp debugging info"),
    cmd_global("max_error_rate", ARG | FLOAT, G(max_error_rate), "ratio of decoding errors (0.0: no errors, 1.0: 100% errors) above which vidrax returns an error instead of success.", "maximum error rate"),
    cmd_field("discard", ARG | STRING | PERSTREAM | INPUT, F(discard), "discard", ""),
    cmd_field("disposition", ARG | STRING | PERSTREAM | OUTPUT, F(disposition), "disposition", ""),
    cmd_field("thread_queue_size", ARG | EXPERT | INT | FIELD | INPUT | OUTPUT, F(thread_queue_size), "set the maximum number of queued packets from the demuxer"),
    cmd_field("find_stream_info", BOOL | EXPERT | FIELD | INPUT, F(find_stream_info), "read and decode the streams to fill missing information with heuristics"),
    cmd_field("bits_per_raw_sample", ARG | EXPERT | INT | PERSTREAM | OUTPUT, F(bits_per_raw_sample), "set the number of bits per raw sample", "number"),
    cmd_field("stats_enc_pre", ARG | EXPERT | STRING | PERSTREAM | OUTPUT, F(enc_stats_pre), "write encoding stats before encoding"),
    cmd_field("stats_enc_post", ARG | EXPERT | STRING | PERSTREAM | OUTPUT, F(enc_stats_post), "write encoding stats after encoding"),
    cmd_field("stats_mux_pre", ARG | EXPERT | STRING | PERSTREAM | OUTPUT, F(mux_stats), "write packets stats before muxing"),
    cmd_field("stats_enc_pre_fmt", ARG | EXPERT | STRING | PERSTREAM | OUTPUT, F(enc_stats_pre_fmt), "format of the stats written with -stats_enc_pre"),
    cmd_field("stats_enc_post_fmt", ARG | EXPERT | STRING | PERSTREAM | OUTPUT, F(enc_stats_post_fmt), "format of the stats written with -stats_enc_post"),
    cmd_field("stats_mux_pre_fmt", ARG | EXPERT | STRING | PERSTREAM | OUTPUT, F(mux_stats_fmt), "format of the stats written with -stats_mux_pre"),
    cmd_handler("vframes", ARG | VIDEO | PERFILE | OUTPUT, handle_video_frames, "set the number of video frames to output", "number"),
    cmd_field("r", ARG | STRING | VIDEO | PERSTREAM | INPUT | OUTPUT, F(frame_rates), "set frame rate (Hz value, fraction or abbreviation)", "rate"),
    cmd_field("fpsmax", ARG | STRING | VIDEO | PERSTREAM | OUTPUT, F(max_frame_rates), "set max frame rate (Hz value, fraction or abbreviation)", "rate"),
    cmd_field("s", ARG | STRING | VIDEO | SUBTITLE | PERSTREAM | INPUT | OUTPUT, F(frame_sizes), "set frame size (WxH or abbreviation)", "size"),
    cmd_field("aspect", ARG | STRING | VIDEO | PERSTREAM | OUTPUT, F(frame_aspect_ratios), "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)", "aspect"),
    cmd_field("pix_fmt", ARG | EXPERT | STRING | VIDEO | PERSTREAM | INPUT | OUTPUT, F(frame_pix_fmts), "set pixel format", "format"),
    cmd_field("display_rotation", ARG | VIDEO | PERSTREAM | DOUBLE | INPUT, F(display_rotations), "set pure counter-clockwise rotation in degrees for stream(s)", "angle"),
    cmd_field("display_hflip", BOOL | VIDEO | PERSTREAM | INPUT, F(display_hflips), "set display horizontal flip for stream(s) (overrides any display rotation if it is not set)"),
    cmd_field("display_vflip", BOOL | VIDEO | PERSTREAM | INPUT, F(display_vflips), "set display vertical flip for stream(s) (overrides any display rotation if it is not set)"),
    cmd_field("vn", BOOL | VIDEO | FIELD | INPUT | OUTPUT, F(video_disable), "disable video"),
    cmd_field("rc_override", ARG | EXPERT | STRING | VIDEO | PERSTREAM | OUTPUT, F(rc_overrides), "rate control override for specific intervals", "override"),
    cmd_handler("vcodec", ARG | VIDEO | PERFILE | INPUT | OUTPUT, handle_video_codec, "force video codec ('copy' to copy stream)", "codec"),
    cmd_handler("timecode", ARG | VIDEO | PERFILE | OUTPUT, handle_timecode, "set initial TimeCode value.", "hh:mm:ss[:;.]ff"),
    cmd_field("pass", ARG | VIDEO | INT | PERSTREAM | OUTPUT, F(passes), "select the pass number (1 to 3)", "n"),
    cmd_field("passlogfile", ARG | EXPERT | STRING | VIDEO | PERSTREAM | OUTPUT, F(passlogfiles), "select two pass log file name prefix", "prefix"),
    cmd_global("psnr", BOOL | EXPERT | VIDEO, G(do_psnr), "calculate PSNR of compressed frames (deprecated, use -flags +psnr)"),
    cmd_handler("vstats", EXPERT | VIDEO, handle_vstats, "dump video coding statistics to file"),
    cmd_handler("vstats_file", ARG | EXPERT | VIDEO, handle_vstats_file, "dump video coding statistics to file", "file"),
    cmd_global("vstats_version", ARG | EXPERT | VIDEO | INT, G(vstats_version), "Version of the vstats format to use."),
    cmd_handler("vf", ARG | VIDEO | PERFILE | OUTPUT, handle_video_filters, "set video filters", "filter_graph"),
    cmd_field("intra_matrix", ARG | EXPERT | STRING | VIDEO | PERSTREAM | OUTPUT, F(intra_matrices), "specify intra matrix coeffs", "matrix"),
    cmd_field("inter_matrix", ARG | EXPERT | STRING | VIDEO | PERSTREAM | OUTPUT, F(inter_matrices), "specify inter matrix coeffs", "matrix"),
    cmd_field("chroma_intra_matrix", ARG | EXPERT | STRING | VIDEO | PERSTREAM | OUTPUT, F(chroma_intra_matrices), "specify intra matrix coeffs", "matrix"),
    cmd_field("top", ARG | EXPERT | VIDEO | INT | PERSTREAM | INPUT | OUTPUT, F(top_field_first), "top=1/bottom=0/auto=-1 field first", ""),
    cmd_handler("vtag", ARG | EXPERT | VIDEO | PERFILE | INPUT | OUTPUT, handle_old_to_new, "force video tag/fourcc", "fourcc/tag"),
    cmd_global("qphist", BOOL | EXPERT | VIDEO, G(qp_hist), "show QP histogram"),
    cmd_field("fps_mode", ARG | EXPERT | STRING | VIDEO | PERSTREAM | OUTPUT, F(fps_mode), "set framerate mode for matching video streams; overrides vsync"),
    cmd_field("force_fps", BOOL | EXPERT | VIDEO | PERSTREAM | OUTPUT, F(force_fps), "force the selected framerate, disable the best supported framerate selection"),
    cmd_handler("streamid", ARG | EXPERT | VIDEO | PERFILE | OUTPUT, handle_streamid, "set the value of an outfile streamid", "streamIndex:value"),
    cmd_field("force_key_frames", ARG | EXPERT | STRING | VIDEO | PERSTREAM | OUTPUT, F(forced_key_frames), "force key frames at specified timestamps", "timestamps"),
    cmd_handler("b", ARG | VIDEO | PERFILE | OUTPUT, handle_bitrate, "video bitrate (please use -b:v)", "bitrate"),
    cmd_field("hwaccel", ARG | EXPERT | STRING | VIDEO | PERSTREAM | INPUT, F(hwaccels), "use HW accelerated decoding", "hwaccel name"),
    cmd_field("hwaccel_device", ARG | EXPERT | STRING | VIDEO | PERSTREAM | INPUT, F(hwaccel_devices), "select a device for HW acceleration", "devicename"),
    cmd_field("hwaccel_output_format", ARG | EXPERT | STRING | VIDEO | PERSTREAM | INPUT, F(hwaccel_output_formats), "select output format used with HW accelerated decoding", "format"),
    cmd_handler("hwaccels", EXIT, info_hwaccels, "show available HW acceleration methods"),
    cmd_field("autorotate", ARG | BOOL | EXPERT | PERSTREAM | INPUT, F(autorotate), "automatically insert correct rotate filters"),
    cmd_field("autoscale", ARG | BOOL | EXPERT | PERSTREAM | OUTPUT, F(autoscale), "automatically insert a scale filter at the end of the filter graph"),
    cmd_field("fix_sub_duration_heartbeat", BOOL | EXPERT | VIDEO | PERSTREAM | OUTPUT, F(fix_sub_duration_heartbeat), "set this video output stream to be a heartbeat stream for fix_sub_duration, according to which subtitles should be split at random access points"),
    cmd_handler("aframes", ARG | AUDIO | PERFILE | OUTPUT, handle_audio_frames, "set the number of audio frames to output", "number"),
    cmd_handler("aq", ARG | AUDIO | PERFILE | OUTPUT, handle_audio_qscale, "set audio quality (codec-specific)", "quality"),
    cmd_field("ar", ARG | AUDIO | INT | PERSTREAM | INPUT | OUTPUT, F(audio_sample_rate), "set audio sampling rate (in Hz)", "rate"),
    cmd_field("ac", ARG | AUDIO | INT | PERSTREAM | INPUT | OUTPUT, F(audio_channels), "set number of audio channels", "channels"),
    cmd_field("an", BOOL | AUDIO | FIELD | INPUT | OUTPUT, F(audio_disable), "disable audio"),
    cmd_handler("acodec", ARG | AUDIO | PERFILE | INPUT | OUTPUT, handle_audio_codec, "force audio codec ('copy' to copy stream)", "codec"),
    cmd_handler("ab", ARG | AUDIO | PERFILE | OUTPUT, handle_bitrate, "audio bitrate (please use -b:a)", "bitrate"),
    cmd_handler("atag", ARG | EXPERT | AUDIO | PERFILE | OUTPUT, handle_old_to_new, "force audio tag/fourcc", "fourcc/tag"),
    cmd_field("sample_fmt", ARG | EXPERT | STRING | AUDIO | PERSTREAM | INPUT | OUTPUT, F(sample_fmts), "set sample format", "format"),
    cmd_field("channel_layout", ARG | EXPERT | STRING | AUDIO | PERSTREAM | INPUT | OUTPUT, F(channel_layouts), "set channel layout", "layout"),
    cmd_field("ch_layout", ARG | EXPERT | STRING | AUDIO | PERSTREAM | INPUT | OUTPUT, F(channel_layouts), "set channel layout", "layout"),
    cmd_handler("af", ARG | AUDIO | PERFILE | OUTPUT, handle_audio_filters, "set audio filters", "filter_graph"),
    cmd_field("guess_layout_max", ARG | EXPERT | AUDIO | INT | PERSTREAM | INPUT, F(guess_layout_max), "set the maximum number of channels to try to guess the channel layout"),
    cmd_field("sn", BOOL | SUBTITLE | FIELD | INPUT | OUTPUT, F(subtitle_disable), "disable subtitle"),
    cmd_handler("scodec", ARG | SUBTITLE | PERFILE | INPUT | OUTPUT, handle_subtitle_codec, "force subtitle codec ('copy' to copy stream)", "codec"),
    cmd_handler("stag", ARG | EXPERT | SUBTITLE | PERFILE | OUTPUT, handle_old_to_new, "force subtitle tag/fourcc", "fourcc/tag"),
    cmd_field("fix_sub_duration", BOOL | EXPERT | SUBTITLE | PERSTREAM | INPUT, F(fix_sub_duration), "fix subtitles duration"),
    cmd_field("canvas_size", ARG | STRING | SUBTITLE | PERSTREAM | INPUT, F(canvas_sizes), "set canvas size (WxH or abbreviation)", "size"),
    cmd_field("muxdelay", ARG | EXPERT | FLOAT | FIELD | OUTPUT, F(mux_max_delay), "set the maximum demux-decode delay", "seconds"),
    cmd_field("muxpreload", ARG | EXPERT | FLOAT | FIELD | OUTPUT, F(mux_preload), "set the initial demux-decode delay", "seconds"),
    cmd_handler("sdp_file", ARG | EXPERT | OUTPUT, handle_sdp_file, "specify a file in which to print sdp information", "file"),
    cmd_field("time_base", ARG | EXPERT | STRING | PERSTREAM | OUTPUT, F(time_bases), "set the desired time base hint for output stream (1:24, 1:48000 or 0.04166, 2.0833e-5)", "ratio"),
    cmd_field("enc_time_base", ARG | EXPERT | STRING | PERSTREAM | OUTPUT, F(enc_time_bases), "set the desired time base for the encoder (1:24, 1:48000 or 0.04166, 2.0833e-5). two special values are defined - 0 = use frame rate (video) or sample rate (audio),-1 = match source time base", "ratio"),
    cmd_field("bsf", ARG | EXPERT | STRING | PERSTREAM | OUTPUT, F(bitstream_filters), "A comma-separated list of bitstream filters", "bitstream_filters"),
    cmd_handler("absf", ARG | EXPERT | AUDIO | PERFILE | OUTPUT, handle_old_to_new, "deprecated", "audio bitstream_filters"),
    cmd_handler("vbsf", ARG | EXPERT | VIDEO | PERFILE | OUTPUT, handle_old_to_new, "deprecated", "video bitstream_filters"),
    cmd_handler("apre", ARG | EXPERT | AUDIO | PERFILE | OUTPUT, handle_preset, "set the audio options to the indicated preset", "preset"),
    cmd_handler("vpre", ARG | EXPERT | VIDEO | PERFILE | OUTPUT, handle_preset, "set the video options to the indicated preset", "preset"),
    cmd_handler("spre", ARG | EXPERT | SUBTITLE | PERFILE | OUTPUT, handle_preset, "set the subtitle options to the indicated preset", "preset"),
    cmd_handler("fpre", ARG | EXPERT | PERFILE | OUTPUT, handle_preset, "set options from indicated preset file", "filename"),
    cmd_field("max_muxing_queue_size", ARG | EXPERT | INT | PERSTREAM | OUTPUT, F(max_muxing_queue_size), "maximum number of packets that can be buffered while waiting for all streams to initialize", "packets"),
    cmd_field("muxing_queue_data_threshold", ARG | EXPERT | INT | PERSTREAM | OUTPUT, F(muxing_queue_data_threshold), "set the threshold after which max_muxing_queue_size is taken into account", "bytes"),
    cmd_handler("dcodec", ARG | EXPERT | DATA | PERFILE | INPUT | OUTPUT, handle_data_codec, "force data codec ('copy' to copy stream)", "codec"),
    cmd_field("dn", BOOL | VIDEO | FIELD | INPUT | OUTPUT, F(data_disable), "disable data"),
    cmd_handler("init_hw_device", ARG | EXPERT, handle_init_hw_device, "initialise hardware device", "args"),
    cmd_handler("filter_hw_device", ARG | EXPERT, handle_filter_hw_device, "set hardware device used when filtering", "device"),
    cmd_table_end(),
};

#undef F
#undef G

// The position in this array is the group's index: output is 0 and input is 1, so reordering the
// entries would change what an index means. Input files are introduced by the option word "i",
// which is why the option table has no row of that name. The output entry has a null word, as no
// option introduces an output url. The last member is the direction bit that a row must share to
// fit the group.
const CmdGroupDef vidrax_groups[VIDRAX_GROUP_COUNT] = {
    {"output url", nullptr, CMDF_OUTPUT},
    {"input url", "i", CMDF_INPUT},
};

namespace {

// The general spelling comes first, then those tied to a media type. "c" and "codec" write to
// codec_names directly, while the other four run handlers, so checking one spelling alone can miss
// what the user typed. The closing null ends the walk in option_family_names and has to stay last.
const char *const kCodecFamily[] = {"c", "codec", "acodec", "vcodec", "scodec", "dcodec", nullptr};
// Only "frames" is a field row; the other three are handler rows that also limit a frame count.
// "frames" has no media label, so it covers streams of any type through its stream specifier.
const char *const kFramesFamily[] = {"frames", "aframes", "vframes", "dframes", nullptr};
// Holds the options that give a filtergraph as text for a stream. "filter_script", which names a
// file, and "filter_complex", which is not per-stream, are left out, so a look-up of either finds
// no family.
const char *const kFilterFamily[] = {"filter", "af", "vf", nullptr};
// "tag" stores its value directly, whereas the three prefixed names share handle_old_to_new. There
// is no data variant here because the option table has no such row.
const char *const kTagFamily[] = {"tag", "atag", "vtag", "stag", nullptr};
// The two prefixed names are the deprecated spellings and again share handle_old_to_new. No
// subtitle spelling exists in the option table, so none is listed.
const char *const kBsfFamily[] = {"bsf", "absf", "vbsf", nullptr};
// "fpre" runs the same handler as the three prefixed names but takes a file name instead of a
// preset name, and it is not a member. A look-up of "fpre" therefore yields null.
const char *const kPresetFamily[] = {"pre", "apre", "vpre", "spre", nullptr};
// Two equal names for one list: both rows write to channel_layouts with the same flags. Here
// "ch_layout" leads, although the option table lists "channel_layout" first, so do not derive one
// order from the other.
const char *const kLayoutFamily[] = {"ch_layout", "channel_layout", nullptr};

// This outer array needs no closing null, since the loop over it knows its size; only the inner
// lists depend on one. No name occurs in two families, so their order does not affect a result.
// Keep it that way when adding names, because the search stops at the first hit. A new family has
// to be entered here or it will not be found.
const char *const *const kFamilies[] = {kCodecFamily, kFramesFamily, kFilterFamily, kTagFamily,
                                        kBsfFamily,   kPresetFamily, kLayoutFamily};

}  // namespace

// Returns the whole null-terminated family that contains name, beginning with its first member and
// not with the name that matched: "vf" gives filter, af, vf. The lists are static, so the result
// stays valid for the whole run and must not be freed. name must not be null, as it goes straight
// to strcmp. The comparison is exact, so a stream specifier has to be removed first: "c:v" does
// not match "c".
const char *const *option_family_names(const char *name) noexcept {
  // A plain linear search, which is enough for so few names. Looking up "vf" compares six codec
  // names, four frame names and then "filter", "af" and "vf", so it succeeds on the thirteenth
  // comparison. The inner loop stops at the null entry, and returning family instead of n is what
  // hands back the start of the list.
  for (const char *const *family : kFamilies)
    for (const char *const *n = family; *n; n++)
      if (std::strcmp(*n, name) == 0) return family;
  // Null means that the option has no alternative spellings recorded here, as with "ss", and not
  // that the option is unknown. Callers have to check for it before walking the result, and can
  // then treat the name as its own only spelling.
  return nullptr;
}
