// The codec listings (-codecs, -decoders, -encoders) and the decoder and
// encoder help topics, printed to standard output.
#pragma once

struct AVCodec;

int list_codecs() noexcept;
int list_decoders() noexcept;
int list_encoders() noexcept;
// The detailed description of one decoder or encoder, private options
// included (these go through the logger like every option listing).
void print_codec_details(const AVCodec *codec) noexcept;
// "-h decoder=NAME" and "-h encoder=NAME"; name may be null.
int show_decoder_help(const char *name) noexcept;
int show_encoder_help(const char *name) noexcept;
