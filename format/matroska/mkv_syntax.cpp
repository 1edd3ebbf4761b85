// The element tables of Matroska: which element goes where in the demuxer's
// records, with each element's type and default. A table's last record
// names its parent table.
#include <cstddef>

#include "format/matroska/mkv_demux.h"
#include "util/rational.h"

namespace mkv_syntax {

// These names are declared ahead because the tables point at each other both ways: a master record
// names its child table and a table's last record names its parent. The extern is also needed for
// const arrays, which would otherwise have internal linkage and could not be declared without
// their contents. A new table that is used above its definition belongs in this list;
// ebml_header_fields does without, as its one user comes after it.
extern const EbmlSyntax info[], tracks[], track_entry[], video[], colour[],
    mastering[], projection[], audio[], track_operation[], combine_planes[], track_plane[], content_encodings[],
    content_encoding[], compression[], encryption[], block_addition_mapping[], attachments[], attached_file[],
    chapters[], edition[], chapter_atom[], chapter_display[], cues[], cue_point[], cue_track_positions[], tags[],
    tag[], simple_tag[], tag_targets[], seekhead[], seek[], cluster_header[], block_group[], block_additions[],
    block_more[];

// The offset counts from the record being filled, not from MkvDemuxState. A master with an offset
// moves that base to the member, so its child table uses offsets of the member's type. A master
// without one keeps the base, so its child table uses offsets of the same type as the master's own
// table.
#define OFF(type, member) static_cast<uint32_t>(offsetof(type, member))
// Marks a member as a growing list and gives the size of one element; the child table's offsets
// then count from the start of that element. The size is kept in 16 bits, so a listed record type
// must stay below 65536 bytes or the cast cuts it short.
#define LIST(type) static_cast<uint16_t>(sizeof(type))

// Default for numbers where 0 is a real value, such as a chapter that starts at 0 or a cluster at
// timestamp 0. Readers compare with UINT64_MAX to see that the element was absent, as setup_track
// does for the display size.
constexpr uint64_t kUnset = UINT64_MAX;
// A record id that no file can hold (a first byte of 0x01 would announce an
// 8-byte id); it only carries a default.
constexpr uint32_t kDefaultOnly = 1;

// The defaults matter because a header may leave these elements out: it then counts as read
// version 1 with sizes of up to 8 bytes and ids of up to 4. The two read versions, which say what
// a reader must support, are stored, while the versions of the writer are skipped.
const EbmlSyntax ebml_header_fields[] = {
    {.id = EBML_ID_READ_VERSION, .type = EBML_UINT, .offset = OFF(MkvEbmlHeader, version), .def_uint = 1},
    {.id = EBML_ID_MAX_SIZE_LENGTH, .type = EBML_UINT, .offset = OFF(MkvEbmlHeader, max_size), .def_uint = 8},
    {.id = EBML_ID_MAX_ID_LENGTH, .type = EBML_UINT, .offset = OFF(MkvEbmlHeader, id_length), .def_uint = 4},
    {.id = EBML_ID_DOCTYPE, .type = EBML_STR, .offset = OFF(MkvEbmlHeader, doctype), .def_str = "(none)"},
    {.id = EBML_ID_DOCTYPE_READ_VERSION, .type = EBML_UINT, .offset = OFF(MkvEbmlHeader, doctype_version),
     .def_uint = 1},
    {.id = EBML_ID_VERSION, .type = EBML_SKIP},
    {.id = EBML_ID_DOCTYPE_VERSION, .type = EBML_SKIP},
    {.child = ::mkv_ebml_header},
};

// The Info record in mkv_segment_level has no offset, so these fields land directly in
// MkvDemuxState. The default scale of 1000000 ns makes a tick one millisecond: setup_track divides
// it by 1000000000 and gets a time base of 1/1000. The muxing application is kept because set-up
// looks at it to correct field orders.
const EbmlSyntax info[] = {
    {.id = MKV_ID_TIMESTAMP_SCALE, .type = EBML_UINT, .offset = OFF(MkvDemuxState, time_scale), .def_uint = 1000000},
    {.id = MKV_ID_DURATION, .type = EBML_FLOAT, .offset = OFF(MkvDemuxState, duration)},
    {.id = MKV_ID_TITLE, .type = EBML_UTF8, .offset = OFF(MkvDemuxState, title)},
    {.id = MKV_ID_MUXING_APP, .type = EBML_UTF8, .offset = OFF(MkvDemuxState, muxingapp)},
    {.id = MKV_ID_DATE_UTC, .type = EBML_BIN, .offset = OFF(MkvDemuxState, date_utc)},
    {.id = MKV_ID_WRITING_APP, .type = EBML_SKIP},
    {.id = MKV_ID_SEGMENT_UID, .type = EBML_SKIP},
    {.child = ::mkv_segment_level},
};

// The eight chromaticity ids are consecutive, x before y, in the order red, green, blue, white, so
// the number added to the first id must match the member beside it. The luminances are counted,
// which keeps a stored minimum of 0 apart from a missing one.
const EbmlSyntax mastering[] = {
    {.id = MKV_ID_PRIMARY_R_X, .type = EBML_FLOAT, .offset = OFF(MkvMastering, r_x)},
    {.id = MKV_ID_PRIMARY_R_X + 1, .type = EBML_FLOAT, .offset = OFF(MkvMastering, r_y)},
    {.id = MKV_ID_PRIMARY_R_X + 2, .type = EBML_FLOAT, .offset = OFF(MkvMastering, g_x)},
    {.id = MKV_ID_PRIMARY_R_X + 3, .type = EBML_FLOAT, .offset = OFF(MkvMastering, g_y)},
    {.id = MKV_ID_PRIMARY_R_X + 4, .type = EBML_FLOAT, .offset = OFF(MkvMastering, b_x)},
    {.id = MKV_ID_PRIMARY_R_X + 5, .type = EBML_FLOAT, .offset = OFF(MkvMastering, b_y)},
    {.id = MKV_ID_PRIMARY_R_X + 6, .type = EBML_FLOAT, .offset = OFF(MkvMastering, white_x)},
    {.id = MKV_ID_PRIMARY_R_X + 7, .type = EBML_FLOAT, .offset = OFF(MkvMastering, white_y)},
    {.id = MKV_ID_LUMINANCE_MAX, .type = EBML_FLOAT, .counted = 1, .offset = OFF(MkvMastering, max_luminance)},
    {.id = MKV_ID_LUMINANCE_MIN, .type = EBML_FLOAT, .counted = 1, .offset = OFF(MkvMastering, min_luminance)},
    {.child = colour},
};

// The default 2 means unspecified for matrix, transfer and primaries, and apply_colour passes over
// it. A plain 0 would not do there, since apply_colour accepts 0 as a real code. Range and siting
// have no default record value because their 0 already stands for unspecified. The mastering data
// is a single embedded record, so its table writes inside MkvColour.
const EbmlSyntax colour[] = {
    {.id = MKV_ID_MATRIX_COEFFICIENTS, .type = EBML_UINT, .offset = OFF(MkvColour, matrix), .def_uint = 2},
    {.id = MKV_ID_BITS_PER_CHANNEL, .type = EBML_UINT, .offset = OFF(MkvColour, bits_per_channel)},
    {.id = MKV_ID_CHROMA_SUBSAMPLING_HORZ, .type = EBML_UINT, .offset = OFF(MkvColour, chroma_sub_horz)},
    {.id = MKV_ID_CHROMA_SUBSAMPLING_VERT, .type = EBML_UINT, .offset = OFF(MkvColour, chroma_sub_vert)},
    {.id = MKV_ID_CB_SUBSAMPLING_HORZ, .type = EBML_UINT, .offset = OFF(MkvColour, cb_sub_horz)},
    {.id = MKV_ID_CB_SUBSAMPLING_VERT, .type = EBML_UINT, .offset = OFF(MkvColour, cb_sub_vert)},
    {.id = MKV_ID_CHROMA_SITING_HORZ, .type = EBML_UINT, .offset = OFF(MkvColour, chroma_siting_horz)},
    {.id = MKV_ID_CHROMA_SITING_VERT, .type = EBML_UINT, .offset = OFF(MkvColour, chroma_siting_vert)},
    {.id = MKV_ID_RANGE, .type = EBML_UINT, .offset = OFF(MkvColour, range)},
    {.id = MKV_ID_TRANSFER_CHARACTERISTICS, .type = EBML_UINT, .offset = OFF(MkvColour, transfer), .def_uint = 2},
    {.id = MKV_ID_PRIMARIES, .type = EBML_UINT, .offset = OFF(MkvColour, primaries), .def_uint = 2},
    {.id = MKV_ID_MAX_CLL, .type = EBML_UINT, .offset = OFF(MkvColour, max_cll)},
    {.id = MKV_ID_MAX_FALL, .type = EBML_UINT, .offset = OFF(MkvColour, max_fall)},
    {.id = MKV_ID_MASTERING_METADATA, .type = EBML_MASTER, .offset = OFF(MkvColour, mastering), .child = mastering},
    {.child = video},
};

// The private bytes are stored unread, as their layout depends on the projection type. The record
// sits inside MkvVideo, so these offsets count from MkvVideo::projection.
const EbmlSyntax projection[] = {
    {.id = MKV_ID_PROJECTION_TYPE, .type = EBML_UINT, .offset = OFF(MkvProjection, type)},
    {.id = MKV_ID_PROJECTION_PRIVATE, .type = EBML_BIN, .offset = OFF(MkvProjection, priv)},
    {.id = MKV_ID_PROJECTION_POSE_YAW, .type = EBML_FLOAT, .offset = OFF(MkvProjection, yaw)},
    {.id = MKV_ID_PROJECTION_POSE_PITCH, .type = EBML_FLOAT, .offset = OFF(MkvProjection, pitch)},
    {.id = MKV_ID_PROJECTION_POSE_ROLL, .type = EBML_FLOAT, .offset = OFF(MkvProjection, roll)},
    {.child = video},
};

// An absent display size stays kUnset until setup_track replaces it by the pixel size. The default
// field order 2 matches no case in set_field_order, and stereo mode 15 matches none of the packed
// modes in setup_video, so both defaults change nothing there. Colour is a list although
// apply_colour reads just its first element: the list's count is what tells an absent Colour from
// one with default values. Cropping is skipped, so pixel sizes are the uncropped ones.
const EbmlSyntax video[] = {
    {.id = MKV_ID_FRAME_RATE, .type = EBML_FLOAT, .offset = OFF(MkvVideo, frame_rate)},
    {.id = MKV_ID_DISPLAY_WIDTH, .type = EBML_UINT, .offset = OFF(MkvVideo, display_width), .def_uint = kUnset},
    {.id = MKV_ID_DISPLAY_HEIGHT, .type = EBML_UINT, .offset = OFF(MkvVideo, display_height), .def_uint = kUnset},
    {.id = MKV_ID_PIXEL_WIDTH, .type = EBML_UINT, .offset = OFF(MkvVideo, pixel_width)},
    {.id = MKV_ID_PIXEL_HEIGHT, .type = EBML_UINT, .offset = OFF(MkvVideo, pixel_height)},
    {.id = MKV_ID_COLOUR_SPACE, .type = EBML_BIN, .offset = OFF(MkvVideo, colour_space)},
    {.id = MKV_ID_ALPHA_MODE, .type = EBML_UINT, .offset = OFF(MkvVideo, alpha_mode)},
    {.id = MKV_ID_DISPLAY_UNIT, .type = EBML_UINT, .offset = OFF(MkvVideo, display_unit)},
    {.id = MKV_ID_FLAG_INTERLACED, .type = EBML_UINT, .offset = OFF(MkvVideo, interlaced)},
    {.id = MKV_ID_FIELD_ORDER, .type = EBML_UINT, .offset = OFF(MkvVideo, field_order), .def_uint = 2},
    {.id = MKV_ID_STEREO_MODE, .type = EBML_UINT, .offset = OFF(MkvVideo, stereo_mode), .def_uint = 15},
    {.id = MKV_ID_COLOUR, .type = EBML_MASTER, .list_elem_size = LIST(MkvColour), .offset = OFF(MkvVideo, colour),
     .child = colour},
    {.id = MKV_ID_PROJECTION, .type = EBML_MASTER, .offset = OFF(MkvVideo, projection), .child = projection},
    {.id = MKV_ID_PIXEL_CROP_BOTTOM, .type = EBML_SKIP},
    {.id = MKV_ID_PIXEL_CROP_TOP, .type = EBML_SKIP},
    {.id = MKV_ID_PIXEL_CROP_LEFT, .type = EBML_SKIP},
    {.id = MKV_ID_PIXEL_CROP_RIGHT, .type = EBML_SKIP},
    {.id = MKV_ID_ASPECT_RATIO_TYPE, .type = EBML_SKIP},
    {.child = track_entry},
};

// The output rate has no default here, because its fallback is another element: setup_track copies
// the sampling rate when the output rate is not a positive number. A track with an empty Audio
// element thus comes out as 8000 Hz mono.
const EbmlSyntax audio[] = {
    {.id = MKV_ID_SAMPLING_FREQUENCY, .type = EBML_FLOAT, .offset = OFF(MkvAudio, sample_rate), .def_float = 8000},
    {.id = MKV_ID_OUTPUT_SAMPLING_FREQUENCY, .type = EBML_FLOAT, .offset = OFF(MkvAudio, out_sample_rate)},
    {.id = MKV_ID_BIT_DEPTH, .type = EBML_UINT, .offset = OFF(MkvAudio, bit_depth)},
    {.id = MKV_ID_CHANNELS, .type = EBML_UINT, .offset = OFF(MkvAudio, channels), .def_uint = 1},
    {.child = track_entry},
};

// The uid refers to another track's TrackUID, not to its number. The type selects the plane name
// in mkv_setup_tracks, which accepts 0 to 2.
const EbmlSyntax track_plane[] = {
    {.id = MKV_ID_TRACK_PLANE_UID, .type = EBML_UINT, .offset = OFF(MkvTrackPlane, uid)},
    {.id = MKV_ID_TRACK_PLANE_TYPE, .type = EBML_UINT, .offset = OFF(MkvTrackPlane, type)},
    {.child = combine_planes},
};

// Planes are a list because a combined track names at least two other tracks, typically a left and
// a right view.
const EbmlSyntax combine_planes[] = {
    {.id = MKV_ID_TRACK_PLANE, .type = EBML_MASTER, .list_elem_size = LIST(MkvTrackPlane),
     .offset = OFF(MkvTrackOperation, planes), .child = track_plane},
    {.child = track_operation},
};

// TrackCombinePlanes has no offset and therefore adds no level of storage: combine_planes writes
// into the same MkvTrackOperation, which track_entry places at MkvDemuxTrack::operation.
const EbmlSyntax track_operation[] = {
    {.id = MKV_ID_TRACK_COMBINE_PLANES, .type = EBML_MASTER, .child = combine_planes},
    {.child = track_entry},
};

// A missing algorithm reads as 0, which is a valid choice. The settings matter for algorithm 3,
// where they hold the bytes taken off the front of the data; setup_encodings sees empty settings
// there as nothing to undo.
const EbmlSyntax compression[] = {
    {.id = MKV_ID_CONTENT_COMP_ALGO, .type = EBML_UINT, .offset = OFF(MkvCompression, algo)},
    {.id = MKV_ID_CONTENT_COMP_SETTINGS, .type = EBML_BIN, .offset = OFF(MkvCompression, settings)},
    {.child = content_encoding},
};

// Algorithm and key id are kept, and setup_encodings uses the presence of a key id to decide
// whether an encrypted track is supported. The signature elements and the AES settings are named
// so that they are known ids, but their contents are dropped.
const EbmlSyntax encryption[] = {
    {.id = MKV_ID_CONTENT_ENC_ALGO, .type = EBML_UINT, .offset = OFF(MkvEncryption, algo)},
    {.id = MKV_ID_CONTENT_ENC_KEY_ID, .type = EBML_BIN, .offset = OFF(MkvEncryption, key_id)},
    {.id = MKV_ID_CONTENT_SIGNATURE, .type = EBML_SKIP},
    {.id = MKV_ID_CONTENT_SIG_KEY_ID, .type = EBML_SKIP},
    {.id = MKV_ID_CONTENT_SIG_ALGO, .type = EBML_SKIP},
    {.id = MKV_ID_CONTENT_SIG_HASH_ALGO, .type = EBML_SKIP},
    {.id = MKV_ID_CONTENT_ENC_AES_SETTINGS, .type = EBML_SKIP},
    {.child = content_encoding},
};

// Scope is a set of bits: 1 covers the frames, 2 the CodecPrivate. The default 1 means that an
// encoding without a scope leaves CodecPrivate alone. The order element can be skipped because
// setup_encodings acts on a track with exactly one encoding. Either sub-record may be filled, and
// type tells which of them counts.
const EbmlSyntax content_encoding[] = {
    {.id = MKV_ID_CONTENT_ENCODING_SCOPE, .type = EBML_UINT, .offset = OFF(MkvEncoding, scope), .def_uint = 1},
    {.id = MKV_ID_CONTENT_ENCODING_TYPE, .type = EBML_UINT, .offset = OFF(MkvEncoding, type)},
    {.id = MKV_ID_CONTENT_COMPRESSION, .type = EBML_MASTER, .offset = OFF(MkvEncoding, compression),
     .child = compression},
    {.id = MKV_ID_CONTENT_ENCRYPTION, .type = EBML_MASTER, .offset = OFF(MkvEncoding, encryption),
     .child = encryption},
    {.id = MKV_ID_CONTENT_ENCODING_ORDER, .type = EBML_SKIP},
    {.child = content_encodings},
};

// The ContentEncodings master in track_entry has no offset, so the list is a member of
// MkvDemuxTrack itself. The offset here must therefore name the track type and not a type of its
// own.
const EbmlSyntax content_encodings[] = {
    {.id = MKV_ID_CONTENT_ENCODING, .type = EBML_MASTER, .list_elem_size = LIST(MkvEncoding),
     .offset = OFF(MkvDemuxTrack, encodings), .child = content_encoding},
    {.child = track_entry},
};

// One mapping describes one kind of block addition; the list in the track collects them. The extra
// data is kept as raw bytes, since its form depends on the mapping type.
const EbmlSyntax block_addition_mapping[] = {
    {.id = MKV_ID_BLOCK_ADD_ID_VALUE, .type = EBML_UINT, .offset = OFF(MkvBlockAdditionMapping, value)},
    {.id = MKV_ID_BLOCK_ADD_ID_NAME, .type = EBML_STR, .offset = OFF(MkvBlockAdditionMapping, name)},
    {.id = MKV_ID_BLOCK_ADD_ID_TYPE, .type = EBML_UINT, .offset = OFF(MkvBlockAdditionMapping, type)},
    {.id = MKV_ID_BLOCK_ADD_ID_EXTRA_DATA, .type = EBML_BIN, .offset = OFF(MkvBlockAdditionMapping, extradata)},
    {.child = track_entry},
};

// Offsets count from a fresh MkvDemuxTrack per TrackEntry. Some defaults have visible effects in
// setup_track: a track without a language is tagged "eng", and one without FlagDefault gets the
// default disposition. FlagOriginal is counted because it has three outcomes: absent sets nothing,
// 1 means original and 0 means dub. DefaultDuration, the codec delay and the seek preroll are in
// nanoseconds, not in segment ticks. The skipped elements at the end leave no trace in the track.
const EbmlSyntax track_entry[] = {
    {.id = MKV_ID_TRACK_NUMBER, .type = EBML_UINT, .offset = OFF(MkvDemuxTrack, num)},
    {.id = MKV_ID_TRACK_UID, .type = EBML_UINT, .offset = OFF(MkvDemuxTrack, uid)},
    {.id = MKV_ID_TRACK_TYPE, .type = EBML_UINT, .offset = OFF(MkvDemuxTrack, type)},
    {.id = MKV_ID_TRACK_NAME, .type = EBML_UTF8, .offset = OFF(MkvDemuxTrack, name)},
    {.id = MKV_ID_CODEC_ID, .type = EBML_STR, .offset = OFF(MkvDemuxTrack, codec_id)},
    {.id = MKV_ID_CODEC_PRIVATE, .type = EBML_BIN, .offset = OFF(MkvDemuxTrack, codec_priv)},
    {.id = MKV_ID_CODEC_DELAY, .type = EBML_UINT, .offset = OFF(MkvDemuxTrack, codec_delay)},
    {.id = MKV_ID_SEEK_PREROLL, .type = EBML_UINT, .offset = OFF(MkvDemuxTrack, seek_preroll)},
    {.id = MKV_ID_LANGUAGE, .type = EBML_STR, .offset = OFF(MkvDemuxTrack, language), .def_str = "eng"},
    {.id = MKV_ID_DEFAULT_DURATION, .type = EBML_UINT, .offset = OFF(MkvDemuxTrack, default_duration)},
    {.id = MKV_ID_TRACK_TIMESTAMP_SCALE, .type = EBML_FLOAT, .offset = OFF(MkvDemuxTrack, time_scale),
     .def_float = 1.0},
    {.id = MKV_ID_FLAG_DEFAULT, .type = EBML_UINT, .offset = OFF(MkvDemuxTrack, flag_default), .def_uint = 1},
    {.id = MKV_ID_FLAG_FORCED, .type = EBML_UINT, .offset = OFF(MkvDemuxTrack, flag_forced)},
    {.id = MKV_ID_FLAG_HEARING_IMPAIRED, .type = EBML_UINT, .offset = OFF(MkvDemuxTrack, flag_hearing_impaired)},
    {.id = MKV_ID_FLAG_VISUAL_IMPAIRED, .type = EBML_UINT, .offset = OFF(MkvDemuxTrack, flag_visual_impaired)},
    {.id = MKV_ID_FLAG_TEXT_DESCRIPTIONS, .type = EBML_UINT, .offset = OFF(MkvDemuxTrack, flag_text_descriptions)},
    {.id = MKV_ID_FLAG_COMMENTARY, .type = EBML_UINT, .offset = OFF(MkvDemuxTrack, flag_comment)},
    {.id = MKV_ID_FLAG_ORIGINAL, .type = EBML_UINT, .counted = 1, .offset = OFF(MkvDemuxTrack, flag_original)},
    {.id = MKV_ID_MAX_BLOCK_ADDITION_ID, .type = EBML_UINT, .offset = OFF(MkvDemuxTrack, max_block_addition_id)},
    {.id = MKV_ID_VIDEO, .type = EBML_MASTER, .offset = OFF(MkvDemuxTrack, video), .child = video},
    {.id = MKV_ID_AUDIO, .type = EBML_MASTER, .offset = OFF(MkvDemuxTrack, audio), .child = audio},
    {.id = MKV_ID_TRACK_OPERATION, .type = EBML_MASTER, .offset = OFF(MkvDemuxTrack, operation),
     .child = track_operation},
    {.id = MKV_ID_CONTENT_ENCODINGS, .type = EBML_MASTER, .child = content_encodings},
    {.id = MKV_ID_BLOCK_ADDITION_MAPPING, .type = EBML_MASTER, .list_elem_size = LIST(MkvBlockAdditionMapping),
     .offset = OFF(MkvDemuxTrack, block_addition_mappings), .child = block_addition_mapping},
    {.id = MKV_ID_FLAG_ENABLED, .type = EBML_SKIP},
    {.id = MKV_ID_FLAG_LACING, .type = EBML_SKIP},
    {.id = MKV_ID_CODEC_NAME, .type = EBML_SKIP},
    {.id = MKV_ID_CODEC_DECODE_ALL, .type = EBML_SKIP},
    {.id = MKV_ID_CODEC_INFO_URL, .type = EBML_SKIP},
    {.id = MKV_ID_CODEC_DOWNLOAD_URL, .type = EBML_SKIP},
    {.id = MKV_ID_MIN_CACHE, .type = EBML_SKIP},
    {.id = MKV_ID_MAX_CACHE, .type = EBML_SKIP},
    {.child = tracks},
};

// Adds one MkvDemuxTrack per entry, including entries that set-up later passes over; such a track
// stays in the list with a null stream. Code walking the list has to check for that.
const EbmlSyntax tracks[] = {
    {.id = MKV_ID_TRACK_ENTRY, .type = EBML_MASTER, .list_elem_size = LIST(MkvDemuxTrack),
     .offset = OFF(MkvDemuxState, tracks), .child = track_entry},
    {.child = ::mkv_segment_level},
};

// The file contents are read as one binary value, so an attachment is held whole in its record.
// The uid is what tags refer to through their attachment target.
const EbmlSyntax attached_file[] = {
    {.id = MKV_ID_FILE_UID, .type = EBML_UINT, .offset = OFF(MkvAttachment, uid)},
    {.id = MKV_ID_FILE_NAME, .type = EBML_UTF8, .offset = OFF(MkvAttachment, filename)},
    {.id = MKV_ID_FILE_MEDIA_TYPE, .type = EBML_STR, .offset = OFF(MkvAttachment, mime)},
    {.id = MKV_ID_FILE_DATA, .type = EBML_BIN, .offset = OFF(MkvAttachment, bin)},
    {.id = MKV_ID_FILE_DESCRIPTION, .type = EBML_UTF8, .offset = OFF(MkvAttachment, description)},
    {.child = attachments},
};

// The Attachments level adds no record of its own; the files go straight into the list in
// MkvDemuxState.
const EbmlSyntax attachments[] = {
    {.id = MKV_ID_ATTACHED_FILE, .type = EBML_MASTER, .list_elem_size = LIST(MkvAttachment),
     .offset = OFF(MkvDemuxState, attachments), .child = attached_file},
    {.child = ::mkv_segment_level},
};

// The display has no record of its own: its string goes to MkvChapter::title. A chapter with
// displays in several languages therefore has a single title field for them, and the language,
// which is skipped, cannot be used to choose.
const EbmlSyntax chapter_display[] = {
    {.id = MKV_ID_CHAP_STRING, .type = EBML_UTF8, .offset = OFF(MkvChapter, title)},
    {.id = MKV_ID_CHAP_LANGUAGE, .type = EBML_SKIP},
    {.id = MKV_ID_CHAP_COUNTRY, .type = EBML_SKIP},
    {.child = chapter_atom},
};

// Start and end default to kUnset because 0 is a valid time. ChapterAtom appears here as a skipped
// element, while edition stores it: nested chapters are left out and just the atoms directly below
// an edition become chapters.
const EbmlSyntax chapter_atom[] = {
    {.id = MKV_ID_CHAPTER_TIME_START, .type = EBML_UINT, .offset = OFF(MkvChapter, start), .def_uint = kUnset},
    {.id = MKV_ID_CHAPTER_TIME_END, .type = EBML_UINT, .offset = OFF(MkvChapter, end), .def_uint = kUnset},
    {.id = MKV_ID_CHAPTER_UID, .type = EBML_UINT, .offset = OFF(MkvChapter, uid)},
    {.id = MKV_ID_CHAPTER_DISPLAY, .type = EBML_MASTER, .child = chapter_display},
    {.id = MKV_ID_CHAPTER_ATOM, .type = EBML_SKIP},
    {.id = MKV_ID_CHAPTER_FLAG_HIDDEN, .type = EBML_SKIP},
    {.id = MKV_ID_CHAPTER_FLAG_ENABLED, .type = EBML_SKIP},
    {.id = MKV_ID_CHAPTER_PHYSICAL_EQUIV, .type = EBML_SKIP},
    {.child = edition},
};

// EditionEntry in the chapters table has no offset, so the atoms of different editions end up in
// the one list MkvDemuxState::chapters, in file order. The edition's uid and flags are skipped,
// which means that the list does not say which edition a chapter came from.
const EbmlSyntax edition[] = {
    {.id = MKV_ID_CHAPTER_ATOM, .type = EBML_MASTER, .list_elem_size = LIST(MkvChapter),
     .offset = OFF(MkvDemuxState, chapters), .child = chapter_atom},
    {.id = MKV_ID_EDITION_UID, .type = EBML_SKIP},
    {.id = MKV_ID_EDITION_FLAG_HIDDEN, .type = EBML_SKIP},
    {.id = MKV_ID_EDITION_FLAG_DEFAULT, .type = EBML_SKIP},
    {.id = MKV_ID_EDITION_FLAG_ORDERED, .type = EBML_SKIP},
    {.child = chapters},
};

// This level stores nothing; it exists to lead from Chapters to the editions.
const EbmlSyntax chapters[] = {
    {.id = MKV_ID_EDITION_ENTRY, .type = EBML_MASTER, .child = edition},
    {.child = ::mkv_segment_level},
};

// The position is that of the cluster, counted from the start of the segment's data and not from
// the start of the file. Relative position and block number are skipped, so an index entry leads
// to a cluster and the wanted block has to be found inside it.
const EbmlSyntax cue_track_positions[] = {
    {.id = MKV_ID_CUE_TRACK, .type = EBML_UINT, .offset = OFF(MkvIndexPos, track)},
    {.id = MKV_ID_CUE_CLUSTER_POSITION, .type = EBML_UINT, .offset = OFF(MkvIndexPos, pos)},
    {.id = MKV_ID_CUE_RELATIVE_POSITION, .type = EBML_SKIP},
    {.id = MKV_ID_CUE_DURATION, .type = EBML_SKIP},
    {.id = MKV_ID_CUE_BLOCK_NUMBER, .type = EBML_SKIP},
    {.child = cue_point},
};

// One cue time can hold positions for several tracks, hence the inner list. The time is in segment
// ticks, so it needs the TimestampScale from Info before it means anything in seconds.
const EbmlSyntax cue_point[] = {
    {.id = MKV_ID_CUE_TIME, .type = EBML_UINT, .offset = OFF(MkvIndex, time)},
    {.id = MKV_ID_CUE_TRACK_POSITIONS, .type = EBML_MASTER, .list_elem_size = LIST(MkvIndexPos),
     .offset = OFF(MkvIndex, pos), .child = cue_track_positions},
    {.child = cues},
};

// Builds a two-level list: a list of times in MkvDemuxState::index, and in each element a list of
// track positions.
const EbmlSyntax cues[] = {
    {.id = MKV_ID_CUE_POINT, .type = EBML_MASTER, .list_elem_size = LIST(MkvIndex),
     .offset = OFF(MkvDemuxState, index), .child = cue_point},
    {.child = ::mkv_segment_level},
};

// The table names itself as child, so a SimpleTag inside a SimpleTag goes to the sub list of the
// enclosing MkvTag, to whatever depth the file nests them. Two ids write the same default flag,
// since files exist with either of them; if both occur in one tag, they share the field.
const EbmlSyntax simple_tag[] = {
    {.id = MKV_ID_TAG_NAME, .type = EBML_UTF8, .offset = OFF(MkvTag, name)},
    {.id = MKV_ID_TAG_STRING, .type = EBML_UTF8, .offset = OFF(MkvTag, string)},
    {.id = MKV_ID_TAG_LANGUAGE, .type = EBML_STR, .offset = OFF(MkvTag, lang), .def_str = "und"},
    {.id = MKV_ID_TAG_DEFAULT, .type = EBML_UINT, .offset = OFF(MkvTag, def)},
    {.id = MKV_ID_TAG_DEFAULT_BUG, .type = EBML_UINT, .offset = OFF(MkvTag, def)},
    {.id = MKV_ID_SIMPLE_TAG, .type = EBML_MASTER, .list_elem_size = LIST(MkvTag), .offset = OFF(MkvTag, sub),
     .child = simple_tag},
    {.child = tag},
};

// A uid left at 0 means that the tag is not bound to a track, chapter or attachment. Each kind of
// target has one field rather than a list. These offsets count from MkvTags::target.
const EbmlSyntax tag_targets[] = {
    {.id = MKV_ID_TARGET_TYPE, .type = EBML_STR, .offset = OFF(MkvTagTargets, type)},
    {.id = MKV_ID_TARGET_TYPE_VALUE, .type = EBML_UINT, .offset = OFF(MkvTagTargets, typevalue), .def_uint = 50},
    {.id = MKV_ID_TAG_TRACK_UID, .type = EBML_UINT, .offset = OFF(MkvTagTargets, trackuid)},
    {.id = MKV_ID_TAG_CHAPTER_UID, .type = EBML_UINT, .offset = OFF(MkvTagTargets, chapteruid)},
    {.id = MKV_ID_TAG_ATTACHMENT_UID, .type = EBML_UINT, .offset = OFF(MkvTagTargets, attachuid)},
    {.child = tag},
};

// One MkvTags holds the simple tags together with the target they apply to. Targets may come
// before or after the simple tags, so the target is complete once the whole Tag has been read.
const EbmlSyntax tag[] = {
    {.id = MKV_ID_SIMPLE_TAG, .type = EBML_MASTER, .list_elem_size = LIST(MkvTag), .offset = OFF(MkvTags, tag),
     .child = simple_tag},
    {.id = MKV_ID_TARGETS, .type = EBML_MASTER, .offset = OFF(MkvTags, target), .child = tag_targets},
    {.child = tags},
};

// Keeps the Tag elements apart as separate list entries, because their targets differ.
const EbmlSyntax tags[] = {
    {.id = MKV_ID_TAG, .type = EBML_MASTER, .list_elem_size = LIST(MkvTags), .offset = OFF(MkvDemuxState, tags),
     .child = tag},
    {.child = ::mkv_segment_level},
};

// SeekID holds the raw id bytes of another element. Reading them as a big-endian number gives the
// id as an integer: the bytes 1C 53 BB 6B become 0x1C53BB6B. The position defaults to kUnset
// because 0, the first byte of the segment's data, is a valid place.
const EbmlSyntax seek[] = {
    {.id = MKV_ID_SEEK_ID, .type = EBML_UINT, .offset = OFF(MkvSeekEntry, id)},
    {.id = MKV_ID_SEEK_POSITION, .type = EBML_UINT, .offset = OFF(MkvSeekEntry, pos), .def_uint = kUnset},
    {.child = seekhead},
};

// Entries are appended, so a second SeekHead adds to the same list as the first.
const EbmlSyntax seekhead[] = {
    {.id = MKV_ID_SEEK, .type = EBML_MASTER, .list_elem_size = LIST(MkvSeekEntry),
     .offset = OFF(MkvDemuxState, seekhead), .child = seek},
    {.child = ::mkv_segment_level},
};

// Reads a cluster as far as its first block and stops there, leaving the blocks to
// mkv_cluster_blocks. The timestamp defaults to kUnset so that a cluster without one differs from
// a cluster at 0.
const EbmlSyntax cluster_header[] = {
    {.id = MKV_ID_CLUSTER_TIMESTAMP, .type = EBML_UINT, .offset = OFF(MkvCluster, timestamp), .def_uint = kUnset},
    {.id = MKV_ID_SIMPLE_BLOCK, .type = EBML_STOP},
    {.id = MKV_ID_BLOCK_GROUP, .type = EBML_STOP},
    {.id = MKV_ID_CLUSTER_POSITION, .type = EBML_SKIP},
    {.id = MKV_ID_CLUSTER_PREV_SIZE, .type = EBML_SKIP},
    {.child = ::mkv_cluster_start},
};

// An addition without an id counts as id 1.
const EbmlSyntax block_more[] = {
    {.id = MKV_ID_BLOCK_ADD_ID, .type = EBML_UINT, .offset = OFF(MkvBlockMore, additional_id), .def_uint = 1},
    {.id = MKV_ID_BLOCK_ADDITIONAL, .type = EBML_BIN, .offset = OFF(MkvBlockMore, additional)},
    {.child = block_additions},
};

// BlockAdditions is opened by block_group without an offset, so the list belongs to MkvBlock
// directly.
const EbmlSyntax block_additions[] = {
    {.id = MKV_ID_BLOCK_MORE, .type = EBML_MASTER, .list_elem_size = LIST(MkvBlockMore),
     .offset = OFF(MkvBlock, more), .child = block_more},
    {.child = block_group},
};

// The duration defaults to kUnset, since a stored 0 is a statement of its own. ReferenceBlock is
// counted because its presence matters as well as its value: a group without any reference is a
// keyframe. The kDefaultOnly record matches no element, so its default sets non_simple to 1 for a
// block read through this table; a SimpleBlock does not pass through it.
const EbmlSyntax block_group[] = {
    {.id = MKV_ID_BLOCK, .type = EBML_BIN, .offset = OFF(MkvBlock, bin)},
    {.id = MKV_ID_BLOCK_ADDITIONS, .type = EBML_MASTER, .child = block_additions},
    {.id = MKV_ID_BLOCK_DURATION, .type = EBML_UINT, .offset = OFF(MkvBlock, duration), .def_uint = kUnset},
    {.id = MKV_ID_DISCARD_PADDING, .type = EBML_SINT, .offset = OFF(MkvBlock, discard_padding)},
    {.id = MKV_ID_REFERENCE_BLOCK, .type = EBML_SINT, .counted = 1, .offset = OFF(MkvBlock, reference)},
    {.id = MKV_ID_CODEC_STATE, .type = EBML_SKIP},
    {.id = kDefaultOnly, .type = EBML_UINT, .offset = OFF(MkvBlock, non_simple), .def_uint = 1},
    {.child = ::mkv_cluster_blocks},
};

}  // namespace mkv_syntax

using namespace mkv_syntax;

// The header stands outside the segment and has no enclosing table, hence the empty last record in
// place of a parent.
const EbmlSyntax mkv_ebml_header[] = {
    {.id = EBML_ID_HEADER, .type = EBML_MASTER, .child = ebml_header_fields},
    {},
};

// The Segment record has no offset, so the level below starts with MkvDemuxState as its base.
const EbmlSyntax mkv_top_segment[] = {
    {.id = MKV_ID_SEGMENT, .type = EBML_MASTER, .child = mkv_segment_level},
    {},
};

// None of these masters has an offset, which is why the tables they lead to use offsets of
// MkvDemuxState. Cluster is a stop and not a master: the file header ends where the media data
// begins, and the clusters are read through mkv_cluster_start.
const EbmlSyntax mkv_segment_level[] = {
    {.id = MKV_ID_INFO, .type = EBML_LEVEL1, .child = info},
    {.id = MKV_ID_TRACKS, .type = EBML_LEVEL1, .child = tracks},
    {.id = MKV_ID_ATTACHMENTS, .type = EBML_LEVEL1, .child = attachments},
    {.id = MKV_ID_CHAPTERS, .type = EBML_LEVEL1, .child = chapters},
    {.id = MKV_ID_CUES, .type = EBML_LEVEL1, .child = cues},
    {.id = MKV_ID_TAGS, .type = EBML_LEVEL1, .child = tags},
    {.id = MKV_ID_SEEKHEAD, .type = EBML_LEVEL1, .child = seekhead},
    {.id = MKV_ID_CLUSTER, .type = EBML_STOP},
    {.child = ::mkv_top_segment},
};

// Used between clusters. The level-1 elements are skipped here and not parsed, because many of the
// tables fill lists in MkvDemuxState and a second reading would append to them again. The cluster
// is a single embedded record that is reused from one cluster to the next.
const EbmlSyntax mkv_cluster_start[] = {
    {.id = MKV_ID_CLUSTER, .type = EBML_MASTER, .offset = OFF(MkvDemuxState, cluster), .child = cluster_header},
    {.id = MKV_ID_INFO, .type = EBML_SKIP},
    {.id = MKV_ID_TRACKS, .type = EBML_SKIP},
    {.id = MKV_ID_ATTACHMENTS, .type = EBML_SKIP},
    {.id = MKV_ID_CHAPTERS, .type = EBML_SKIP},
    {.id = MKV_ID_CUES, .type = EBML_SKIP},
    {.id = MKV_ID_TAGS, .type = EBML_SKIP},
    {.id = MKV_ID_SEEKHEAD, .type = EBML_SKIP},
    {.child = ::mkv_top_segment},
};

// Both kinds of block end up in the same MkvBlock. A SimpleBlock is bare data, so its record adds
// the two offsets to reach the bin member directly; a BlockGroup sets the base to the block, and
// block_group then adds the offset of bin itself. If MkvBlock moves within MkvCluster, both
// records follow.
const EbmlSyntax mkv_cluster_blocks[] = {
    {.id = MKV_ID_SIMPLE_BLOCK, .type = EBML_BIN, .offset = OFF(MkvCluster, block) + OFF(MkvBlock, bin)},
    {.id = MKV_ID_BLOCK_GROUP, .type = EBML_MASTER, .offset = OFF(MkvCluster, block), .child = block_group},
    {.id = MKV_ID_CLUSTER_TIMESTAMP, .type = EBML_UINT, .offset = OFF(MkvCluster, timestamp)},
    {.id = MKV_ID_CLUSTER_POSITION, .type = EBML_SKIP},
    {.id = MKV_ID_CLUSTER_PREV_SIZE, .type = EBML_SKIP},
    {.child = mkv_cluster_start},
};
