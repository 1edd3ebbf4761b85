// Element ids of EBML and Matroska, with their length marker bits kept, as
// they are stored in files. Shared by the reader and the writer.
#pragma once

#include <cstdint>

// EBML header
constexpr uint32_t EBML_ID_HEADER = 0x1A45DFA3;
// The first byte tells the length of an id by its highest set bit: 0x42 is 0100 0010, so two
// bytes, while the 0x1A above is 0001 1010, so four. Ids read from a file match these constants
// only if that marker bit isn't masked off.
constexpr uint32_t EBML_ID_VERSION = 0x4286;
constexpr uint32_t EBML_ID_READ_VERSION = 0x42F7;
constexpr uint32_t EBML_ID_MAX_ID_LENGTH = 0x42F2;
constexpr uint32_t EBML_ID_MAX_SIZE_LENGTH = 0x42F3;
constexpr uint32_t EBML_ID_DOCTYPE = 0x4282;
constexpr uint32_t EBML_ID_DOCTYPE_VERSION = 0x4287;
constexpr uint32_t EBML_ID_DOCTYPE_READ_VERSION = 0x4285;
// Void and CRC-32 are global elements: they may turn up inside other master elements too, not just
// in the EBML header, so a parser has to accept them at each level.
constexpr uint32_t EBML_ID_VOID = 0xEC;
constexpr uint32_t EBML_ID_CRC32 = 0xBF;

// Segment and its level-1 children
constexpr uint32_t MKV_ID_SEGMENT = 0x18538067;
// The level-1 ids take four bytes, which makes a chance match in other data unlikely and lets a
// reader find its place again by scanning for them.
constexpr uint32_t MKV_ID_CLUSTER = 0x1F43B675;
constexpr uint32_t MKV_ID_INFO = 0x1549A966;
constexpr uint32_t MKV_ID_TRACKS = 0x1654AE6B;
constexpr uint32_t MKV_ID_ATTACHMENTS = 0x1941A469;
constexpr uint32_t MKV_ID_CHAPTERS = 0x1043A770;
constexpr uint32_t MKV_ID_CUES = 0x1C53BB6B;
constexpr uint32_t MKV_ID_TAGS = 0x1254C367;
// Lists where other level-1 elements lie, so that cues stored behind the clusters can be found
// without reading through them.
constexpr uint32_t MKV_ID_SEEKHEAD = 0x114D9B74;

// Info
constexpr uint32_t MKV_ID_TIMESTAMP_SCALE = 0x2AD7B1;
// A float counted in timestamp scale units, not seconds: 5000.0 at a scale of 1000000 ns is 5
// seconds.
constexpr uint32_t MKV_ID_DURATION = 0x4489;
constexpr uint32_t MKV_ID_TITLE = 0x7BA9;
constexpr uint32_t MKV_ID_MUXING_APP = 0x4D80;
constexpr uint32_t MKV_ID_WRITING_APP = 0x5741;
// Signed nanoseconds from Matroska's own epoch, which isn't the Unix one, so converting needs an
// offset as well as a division.
constexpr uint32_t MKV_ID_DATE_UTC = 0x4461;
constexpr uint32_t MKV_ID_SEGMENT_UID = 0x73A4;

// Tracks
constexpr uint32_t MKV_ID_TRACK_ENTRY = 0xAE;
// Blocks and cues name a track by this number, whereas tags and track planes refer to the UID
// below. The two must not be mixed in lookups.
constexpr uint32_t MKV_ID_TRACK_NUMBER = 0xD7;
constexpr uint32_t MKV_ID_TRACK_UID = 0x73C5;
constexpr uint32_t MKV_ID_TRACK_TYPE = 0x83;
constexpr uint32_t MKV_ID_TRACK_NAME = 0x536E;
constexpr uint32_t MKV_ID_CODEC_ID = 0x86;
constexpr uint32_t MKV_ID_CODEC_PRIVATE = 0x63A2;
// In nanoseconds whatever the timestamp scale is: 6500000 is 6.5 ms, or 312 samples at 48 kHz. The
// seek preroll uses the same unit.
constexpr uint32_t MKV_ID_CODEC_DELAY = 0x56AA;
constexpr uint32_t MKV_ID_SEEK_PREROLL = 0x56BB;
constexpr uint32_t MKV_ID_LANGUAGE = 0x22B59C;
// Nanoseconds per frame: 40000000 means 25 frames per second.
constexpr uint32_t MKV_ID_DEFAULT_DURATION = 0x23E383;
// A float factor for one track, applied on top of the segment's integer scale in nanoseconds.
constexpr uint32_t MKV_ID_TRACK_TIMESTAMP_SCALE = 0x23314F;
constexpr uint32_t MKV_ID_FLAG_DEFAULT = 0x88;
constexpr uint32_t MKV_ID_FLAG_FORCED = 0x55AA;
constexpr uint32_t MKV_ID_FLAG_HEARING_IMPAIRED = 0x55AB;
constexpr uint32_t MKV_ID_FLAG_VISUAL_IMPAIRED = 0x55AC;
constexpr uint32_t MKV_ID_FLAG_TEXT_DESCRIPTIONS = 0x55AD;
constexpr uint32_t MKV_ID_FLAG_ORIGINAL = 0x55AE;
constexpr uint32_t MKV_ID_FLAG_COMMENTARY = 0x55AF;
constexpr uint32_t MKV_ID_MAX_BLOCK_ADDITION_ID = 0x55EE;
constexpr uint32_t MKV_ID_VIDEO = 0xE0;
constexpr uint32_t MKV_ID_AUDIO = 0xE1;
constexpr uint32_t MKV_ID_TRACK_OPERATION = 0xE2;
constexpr uint32_t MKV_ID_CONTENT_ENCODINGS = 0x6D80;
constexpr uint32_t MKV_ID_BLOCK_ADDITION_MAPPING = 0x41E4;
constexpr uint32_t MKV_ID_BLOCK_ADD_ID_VALUE = 0x41F0;
constexpr uint32_t MKV_ID_BLOCK_ADD_ID_NAME = 0x41A4;
constexpr uint32_t MKV_ID_BLOCK_ADD_ID_TYPE = 0x41E7;
constexpr uint32_t MKV_ID_BLOCK_ADD_ID_EXTRA_DATA = 0x41ED;
constexpr uint32_t MKV_ID_FLAG_ENABLED = 0xB9;
constexpr uint32_t MKV_ID_FLAG_LACING = 0x9C;
constexpr uint32_t MKV_ID_CODEC_NAME = 0x258688;
constexpr uint32_t MKV_ID_CODEC_DECODE_ALL = 0xAA;
constexpr uint32_t MKV_ID_CODEC_INFO_URL = 0x3B4040;
constexpr uint32_t MKV_ID_CODEC_DOWNLOAD_URL = 0x26B240;
constexpr uint32_t MKV_ID_MIN_CACHE = 0x6DE7;
constexpr uint32_t MKV_ID_MAX_CACHE = 0x6DF8;

// Video
constexpr uint32_t MKV_ID_FRAME_RATE = 0x2383E3;
// The size to show, as against the coded size in the pixel ids: 720x576 pixels with a display size
// of 1024x576 give a 16:9 picture. The display unit says whether the values are pixels or
// something else, such as a bare aspect ratio.
constexpr uint32_t MKV_ID_DISPLAY_WIDTH = 0x54B0;
constexpr uint32_t MKV_ID_DISPLAY_HEIGHT = 0x54BA;
constexpr uint32_t MKV_ID_PIXEL_WIDTH = 0xB0;
constexpr uint32_t MKV_ID_PIXEL_HEIGHT = 0xBA;
constexpr uint32_t MKV_ID_COLOUR_SPACE = 0x2EB524;
constexpr uint32_t MKV_ID_ALPHA_MODE = 0x53C0;
constexpr uint32_t MKV_ID_DISPLAY_UNIT = 0x54B2;
constexpr uint32_t MKV_ID_FLAG_INTERLACED = 0x9A;
constexpr uint32_t MKV_ID_FIELD_ORDER = 0x9D;
constexpr uint32_t MKV_ID_STEREO_MODE = 0x53B8;
constexpr uint32_t MKV_ID_COLOUR = 0x55B0;
constexpr uint32_t MKV_ID_PROJECTION = 0x7670;
// The crop values count coded pixels to cut from each edge; MkvVideo has no fields for them.
constexpr uint32_t MKV_ID_PIXEL_CROP_BOTTOM = 0x54AA;
constexpr uint32_t MKV_ID_PIXEL_CROP_TOP = 0x54BB;
constexpr uint32_t MKV_ID_PIXEL_CROP_LEFT = 0x54CC;
constexpr uint32_t MKV_ID_PIXEL_CROP_RIGHT = 0x54DD;
constexpr uint32_t MKV_ID_ASPECT_RATIO_TYPE = 0x54B3;

// Colour
constexpr uint32_t MKV_ID_MATRIX_COEFFICIENTS = 0x55B1;
constexpr uint32_t MKV_ID_BITS_PER_CHANNEL = 0x55B2;
constexpr uint32_t MKV_ID_CHROMA_SUBSAMPLING_HORZ = 0x55B3;
constexpr uint32_t MKV_ID_CHROMA_SUBSAMPLING_VERT = 0x55B4;
constexpr uint32_t MKV_ID_CB_SUBSAMPLING_HORZ = 0x55B5;
constexpr uint32_t MKV_ID_CB_SUBSAMPLING_VERT = 0x55B6;
constexpr uint32_t MKV_ID_CHROMA_SITING_HORZ = 0x55B7;
constexpr uint32_t MKV_ID_CHROMA_SITING_VERT = 0x55B8;
constexpr uint32_t MKV_ID_RANGE = 0x55B9;
constexpr uint32_t MKV_ID_TRANSFER_CHARACTERISTICS = 0x55BA;
constexpr uint32_t MKV_ID_PRIMARIES = 0x55BB;
constexpr uint32_t MKV_ID_MAX_CLL = 0x55BC;
constexpr uint32_t MKV_ID_MAX_FALL = 0x55BD;
constexpr uint32_t MKV_ID_MASTERING_METADATA = 0x55D0;
constexpr uint32_t MKV_ID_PRIMARY_R_X = 0x55D1;  // ... to 0x55D8: R, G, B and white point x/y
// Follows directly on the eight coordinates, which end at 0x55D1 + 7 = 0x55D8.
constexpr uint32_t MKV_ID_LUMINANCE_MAX = 0x55D9;
constexpr uint32_t MKV_ID_LUMINANCE_MIN = 0x55DA;

// Projection
constexpr uint32_t MKV_ID_PROJECTION_TYPE = 0x7671;
constexpr uint32_t MKV_ID_PROJECTION_PRIVATE = 0x7672;
constexpr uint32_t MKV_ID_PROJECTION_POSE_YAW = 0x7673;
constexpr uint32_t MKV_ID_PROJECTION_POSE_PITCH = 0x7674;
constexpr uint32_t MKV_ID_PROJECTION_POSE_ROLL = 0x7675;

// Audio
constexpr uint32_t MKV_ID_SAMPLING_FREQUENCY = 0xB5;
// Differs from the coded rate when the decoder doubles it, as with SBR audio: 24000 coded, 48000
// put out.
constexpr uint32_t MKV_ID_OUTPUT_SAMPLING_FREQUENCY = 0x78B5;
constexpr uint32_t MKV_ID_BIT_DEPTH = 0x6264;
constexpr uint32_t MKV_ID_CHANNELS = 0x9F;

// TrackOperation
constexpr uint32_t MKV_ID_TRACK_COMBINE_PLANES = 0xE3;
constexpr uint32_t MKV_ID_TRACK_PLANE = 0xE4;
constexpr uint32_t MKV_ID_TRACK_PLANE_UID = 0xE5;
constexpr uint32_t MKV_ID_TRACK_PLANE_TYPE = 0xE6;

// ContentEncodings
constexpr uint32_t MKV_ID_CONTENT_ENCODING = 0x6240;
constexpr uint32_t MKV_ID_CONTENT_ENCODING_ORDER = 0x5031;
constexpr uint32_t MKV_ID_CONTENT_ENCODING_SCOPE = 0x5032;
constexpr uint32_t MKV_ID_CONTENT_ENCODING_TYPE = 0x5033;
constexpr uint32_t MKV_ID_CONTENT_COMPRESSION = 0x5034;
// Values 0 to 3 select zlib, bzip2, LZO1X and header stripping in mkv_decode_content, which
// refuses others.
constexpr uint32_t MKV_ID_CONTENT_COMP_ALGO = 0x4254;
// With header stripping, these are the bytes removed from the front of the frames.
constexpr uint32_t MKV_ID_CONTENT_COMP_SETTINGS = 0x4255;
constexpr uint32_t MKV_ID_CONTENT_ENCRYPTION = 0x5035;
constexpr uint32_t MKV_ID_CONTENT_ENC_ALGO = 0x47E1;
constexpr uint32_t MKV_ID_CONTENT_ENC_KEY_ID = 0x47E2;
constexpr uint32_t MKV_ID_CONTENT_SIGNATURE = 0x47E3;
constexpr uint32_t MKV_ID_CONTENT_SIG_KEY_ID = 0x47E4;
constexpr uint32_t MKV_ID_CONTENT_SIG_ALGO = 0x47E5;
constexpr uint32_t MKV_ID_CONTENT_SIG_HASH_ALGO = 0x47E6;
constexpr uint32_t MKV_ID_CONTENT_ENC_AES_SETTINGS = 0x47E7;

// Attachments
constexpr uint32_t MKV_ID_ATTACHED_FILE = 0x61A7;
constexpr uint32_t MKV_ID_FILE_UID = 0x46AE;
constexpr uint32_t MKV_ID_FILE_NAME = 0x466E;
constexpr uint32_t MKV_ID_FILE_MEDIA_TYPE = 0x4660;
constexpr uint32_t MKV_ID_FILE_DATA = 0x465C;
constexpr uint32_t MKV_ID_FILE_DESCRIPTION = 0x467E;

// Chapters
constexpr uint32_t MKV_ID_EDITION_ENTRY = 0x45B9;
constexpr uint32_t MKV_ID_EDITION_UID = 0x45BC;
constexpr uint32_t MKV_ID_EDITION_FLAG_HIDDEN = 0x45BD;
// Easily confused with the hidden flag, 0x45BD: the last two digits are swapped, and both are
// well-formed ids, so a mix-up raises no error.
constexpr uint32_t MKV_ID_EDITION_FLAG_DEFAULT = 0x45DB;
constexpr uint32_t MKV_ID_EDITION_FLAG_ORDERED = 0x45DD;
constexpr uint32_t MKV_ID_CHAPTER_ATOM = 0xB6;
// Chapter times are in nanoseconds and ignore the segment's timestamp scale, which is why
// mkv_setup_chapters passes a time base of 1/1000000000.
constexpr uint32_t MKV_ID_CHAPTER_TIME_START = 0x91;
constexpr uint32_t MKV_ID_CHAPTER_TIME_END = 0x92;
constexpr uint32_t MKV_ID_CHAPTER_UID = 0x73C4;
constexpr uint32_t MKV_ID_CHAPTER_DISPLAY = 0x80;
constexpr uint32_t MKV_ID_CHAP_STRING = 0x85;
constexpr uint32_t MKV_ID_CHAP_LANGUAGE = 0x437C;
constexpr uint32_t MKV_ID_CHAP_COUNTRY = 0x437E;
constexpr uint32_t MKV_ID_CHAPTER_FLAG_HIDDEN = 0x98;
constexpr uint32_t MKV_ID_CHAPTER_FLAG_ENABLED = 0x4598;
constexpr uint32_t MKV_ID_CHAPTER_PHYSICAL_EQUIV = 0x63C3;

// Cues
constexpr uint32_t MKV_ID_CUE_POINT = 0xBB;
// Unlike chapter times, counted in units of the segment's timestamp scale.
constexpr uint32_t MKV_ID_CUE_TIME = 0xB3;
constexpr uint32_t MKV_ID_CUE_TRACK_POSITIONS = 0xB7;
constexpr uint32_t MKV_ID_CUE_TRACK = 0xF7;
// Counted from the first data byte of the Segment, not from the start of the file: with data
// beginning at 52, position 1000 is file offset 1052. Seek positions work the same way.
constexpr uint32_t MKV_ID_CUE_CLUSTER_POSITION = 0xF1;
constexpr uint32_t MKV_ID_CUE_RELATIVE_POSITION = 0xF0;
constexpr uint32_t MKV_ID_CUE_DURATION = 0xB2;
constexpr uint32_t MKV_ID_CUE_BLOCK_NUMBER = 0x5378;

// Tags
constexpr uint32_t MKV_ID_TAG = 0x7373;
constexpr uint32_t MKV_ID_SIMPLE_TAG = 0x67C8;
constexpr uint32_t MKV_ID_TAG_NAME = 0x45A3;
constexpr uint32_t MKV_ID_TAG_STRING = 0x4487;
constexpr uint32_t MKV_ID_TAG_LANGUAGE = 0x447A;
constexpr uint32_t MKV_ID_TAG_DEFAULT = 0x4484;
// A variant of the default flag, one digit away from the regular 0x4484, that a reader can meet in
// files.
constexpr uint32_t MKV_ID_TAG_DEFAULT_BUG = 0x44B4;
constexpr uint32_t MKV_ID_TARGETS = 0x63C0;
// Text such as ALBUM. mkv_apply_tags uses it as a key prefix for tags without a UID target.
constexpr uint32_t MKV_ID_TARGET_TYPE = 0x63CA;
constexpr uint32_t MKV_ID_TARGET_TYPE_VALUE = 0x68CA;
constexpr uint32_t MKV_ID_TAG_TRACK_UID = 0x63C5;
constexpr uint32_t MKV_ID_TAG_CHAPTER_UID = 0x63C4;
constexpr uint32_t MKV_ID_TAG_ATTACHMENT_UID = 0x63C6;

// SeekHead
constexpr uint32_t MKV_ID_SEEK = 0x4DBB;
// Its payload is itself an element id with the marker bits kept, so it compares directly with the
// constants here.
constexpr uint32_t MKV_ID_SEEK_ID = 0x53AB;
constexpr uint32_t MKV_ID_SEEK_POSITION = 0x53AC;

// Cluster
constexpr uint32_t MKV_ID_CLUSTER_TIMESTAMP = 0xE7;
constexpr uint32_t MKV_ID_CLUSTER_POSITION = 0xA7;
constexpr uint32_t MKV_ID_CLUSTER_PREV_SIZE = 0xAB;
// Carries its own keyframe flag. A Block inside a BlockGroup has none, and counts as a keyframe
// when the group holds no ReferenceBlock.
constexpr uint32_t MKV_ID_SIMPLE_BLOCK = 0xA3;
constexpr uint32_t MKV_ID_BLOCK_GROUP = 0xA0;
constexpr uint32_t MKV_ID_BLOCK = 0xA1;
constexpr uint32_t MKV_ID_BLOCK_ADDITIONS = 0x75A1;
constexpr uint32_t MKV_ID_BLOCK_MORE = 0xA6;
constexpr uint32_t MKV_ID_BLOCK_ADD_ID = 0xEE;
constexpr uint32_t MKV_ID_BLOCK_ADDITIONAL = 0xA5;
constexpr uint32_t MKV_ID_BLOCK_DURATION = 0x9B;
// Signed nanoseconds, independent of the timestamp scale; a positive value trims the end of the
// block.
constexpr uint32_t MKV_ID_DISCARD_PADDING = 0x75A2;
constexpr uint32_t MKV_ID_REFERENCE_BLOCK = 0xFB;
constexpr uint32_t MKV_ID_CODEC_STATE = 0xA4;

// Track types
constexpr uint64_t MKV_TRACK_VIDEO = 1;
// 64 bits wide like the type field of MkvDemuxTrack, unlike the 32-bit ids. The values have gaps,
// so they don't suit indexing a table.
constexpr uint64_t MKV_TRACK_AUDIO = 2;
constexpr uint64_t MKV_TRACK_SUBTITLE = 17;
constexpr uint64_t MKV_TRACK_METADATA = 33;
