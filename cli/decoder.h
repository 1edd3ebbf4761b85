// Decoding of input streams: opening the decoders, decoding audio and video
// with timestamp prediction, error accounting and draining.
#pragma once

#include <cstdint>

struct AVPacket;
struct SourceStream;

// Opens the stream's decoder; on failure writes the message into text and
// returns an error.
[[nodiscard]] int dec_open(SourceStream *ist, char *text, int text_size) noexcept;
// The decoding steps of one packet (null: drain). *eof_reached becomes true
// once the decoder has given everything. A negative result is an error after
// decoding (the run must end).
[[nodiscard]] int dec_packet(SourceStream *ist, const AVPacket *pkt, bool no_eof, bool *eof_reached) noexcept;
// Frees the per-stream decoding state.
void dec_free_all() noexcept;
