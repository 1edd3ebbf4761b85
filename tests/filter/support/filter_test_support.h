// Shared pieces of the filter tests: log capture, registry extras, frame
// generators and checksums, and stand-in conversion filters.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "support/log_capture.h"

struct AVFrame;

// Definitions the registry walks after its own (null-terminated, or null).
void filter_test_set_extras(const AVFilter *const *list);

// Stand-ins for the conversion filters: any format in, any format out;
// frames leave as new frames of the output edge's parameters (video
// zero-filled, audio silent) with the input's timestamps.
extern const AVFilter test_fake_scale;
extern const AVFilter test_fake_aresample;
// { &test_fake_scale, &test_fake_aresample, nullptr }
const AVFilter *const *fake_conversions();

// Deterministic content derived from seed; every byte of every plane row
// within the visible picture is set.
AVFrame *make_video_frame(int width, int height, AVPixFmt fmt, int64_t pts, uint32_t seed);
// The layout is copied; samples are a deterministic ramp per channel.
AVFrame *make_audio_frame(AVSampleFmt fmt, const AVSpeakerLayout &layout, int sample_rate, int samples,
                          int64_t pts, uint32_t seed);

// Bytes of one row of plane p and the plane's row count for a picture.
int plane_row_bytes(AVPixFmt fmt, int width, int plane);
int plane_rows(AVPixFmt fmt, int height, int plane);
int image_plane_count(AVPixFmt fmt);

// CRC-free checksum (FNV-1a) over the visible bytes of every image plane
// (and the palette), honouring negative line sizes.
uint32_t video_checksum(const AVFrame *frame);
uint32_t audio_checksum(const AVFrame *frame);

// Reads one byte of plane p at row y, byte x.
uint8_t plane_byte(const AVFrame *frame, int plane, int x, int y);

// Creates and initialises an instance of a registered (or given) filter;
// null on failure.
AVFilterInstance *add_filter(AVFilterGraph *graph, const char *filter, const char *name, const char *args);
AVFilterInstance *add_filter(AVFilterGraph *graph, const AVFilter *definition, const char *name, const char *args);
