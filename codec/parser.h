// Parsers: cut a raw byte stream of one codec into whole frames, read each
// frame's kind, key-frame status, duration and size from its header, and
// carry the container's timestamps from the input bytes to the frame they
// belong to.
#pragma once

#include <cstdint>

#include "codec/codec_id.h"
#include "codec/codec_par.h"

struct AVCodecContext;
struct AVParserState;

// AVParserState::flags
constexpr int32_t PARSER_COMPLETE_FRAMES = 1;  // every input is one whole frame
constexpr int32_t PARSER_ONCE = 2;             // parse only the first frame
constexpr int32_t PARSER_FETCHED_OFFSET = 4;   // internal: offsets initialised
constexpr int32_t PARSER_USE_CODEC_TS = 0x1000;  // trust the parser's own timestamps

// parser_combine_frame: no frame end found in this input.
constexpr int FRAME_END_UNKNOWN = -100;
// Input descriptors remembered for timestamp attribution.
constexpr int PARSER_RING_SIZE = 4;

enum AVPictureStructure : int32_t {
  PICTURE_STRUCTURE_UNKNOWN = 0,
  PICTURE_STRUCTURE_TOP_FIELD = 1,
  PICTURE_STRUCTURE_BOTTOM_FIELD = 2,
  PICTURE_STRUCTURE_FRAME = 3,
};

// A parser definition; unset members are null or zero.
struct AVParserDef {
  AVCodecID codec_ids[7]{};  // unused slots CODEC_ID_NONE
  int32_t priv_data_size = 0;  // allocated zeroed with each instance
  int (*init)(AVParserState *s) = nullptr;  // optional; non-zero refuses the instance
  // Returns the bytes of buf consumed; *out_size 0 when no frame is complete.
  int (*parse)(AVParserState *s, AVCodecContext *avctx, const uint8_t **out, int *out_size, const uint8_t *buf,
               int buf_size) = nullptr;
  void (*close)(AVParserState *s) = nullptr;  // optional
};

struct AVParserState {
  void *priv_data;  // splitting parsers begin it with a ParseBuffer
  const AVParserDef *parser;
  int64_t frame_pos;       // byte position of the frame just returned
  int64_t input_pos;       // byte position of the next input byte
  int64_t next_frame_pos;  // where the next frame starts
  int32_t pict_type;       // AVPictureType
  int32_t repeat_pict;     // extra fields to display
  int64_t pts;
  int64_t dts;
  int64_t prev_pts;
  int64_t prev_dts;
  int32_t fetch_pending;  // attribute timestamps before the next parse call
  int32_t ring_index;     // slot of the newest input descriptor
  int64_t ring_offset[PARSER_RING_SIZE];
  int64_t ring_pts[PARSER_RING_SIZE];
  int64_t ring_dts[PARSER_RING_SIZE];
  int32_t flags;  // PARSER_*
  int64_t packet_offset;  // frame start relative to the input that carried its timestamp
  int64_t ring_end[PARSER_RING_SIZE];  // 0: slot unused
  int32_t key_frame;  // 1, 0, -1 unknown
  int32_t dts_sync_point;     // INT32_MIN unknown
  int32_t dts_ref_dts_delta;  // INT32_MIN unknown
  int32_t pts_dts_delta;      // INT32_MIN unknown
  int64_t ring_pos[PARSER_RING_SIZE];
  int64_t pos;  // -1 unknown
  int64_t prev_pos;
  int32_t duration;  // codec units (samples for audio), 0 unknown
  AVFieldOrder field_order;
  AVPictureStructure picture_structure;
  int32_t output_picture_number;
  int32_t width;
  int32_t height;
  int32_t coded_width;
  int32_t coded_height;
  int32_t format;  // pixel or sample format, -1 unknown
};

// The frame-combining state at the start of a splitting parser's private
// record.
struct ParseBuffer {
  uint8_t *buffer;  // owned
  int32_t index;       // bytes held
  int32_t last_index;  // index when the current call began
  uint32_t buffer_size;
  uint32_t state;  // last four bytes seen, newest lowest
  int32_t frame_start_found;
  int32_t overread;        // bytes read past the frame end, to re-feed
  int32_t overread_index;  // where they start in buffer
  uint64_t state64;        // last eight bytes seen
};

// Registration order; *cursor starts at 0.
const AVParserDef *parser_iterate(uintptr_t *cursor) noexcept;
// Null for CODEC_ID_NONE, a codec without parser, or no memory.
[[nodiscard]] AVParserState *parser_create(AVCodecID codec_id) noexcept;
// Returns the bytes consumed; *out_size 0 (and *out null) when no frame is
// complete yet. buf_size 0 signals the end of the stream.
int parser_parse(AVParserState *s, AVCodecContext *avctx, const uint8_t **out, int *out_size, const uint8_t *buf,
                 int buf_size, int64_t pts, int64_t dts, int64_t pos) noexcept;
// Null is ignored.
void parser_close(AVParserState *s) noexcept;

// next: end of the current frame relative to this input (FRAME_END_UNKNOWN,
// >= 0 inside it, < 0 inside the bytes already held). Returns 0 when a frame
// is in *buf / *buf_size, -1 when the input was absorbed, or an error.
[[nodiscard]] int parser_combine_frame(ParseBuffer *pb, int next, const uint8_t **buf, int *buf_size) noexcept;
void parser_fetch_timestamp(AVParserState *s, int off, int remove, int fuzzy) noexcept;
// Frees the ParseBuffer's buffer (private record begins with it).
void parser_default_close(AVParserState *s) noexcept;
