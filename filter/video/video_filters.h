// The video filters and sources of filter/video/ and the concat filter, for
// the registry table.
#pragma once

#include "filter/filter.h"

// Declares the filter definitions so that a table elsewhere can take their addresses without
// knowing the filters' private types. The source file that defines a filter has to include this
// header too: in C++ a const object at namespace scope is local to its file unless an extern
// declaration comes before it, and without that the table would not link.
extern const AVFilter filter_def_color;
extern const AVFilter filter_def_nullsrc;
extern const AVFilter filter_def_smptebars;
extern const AVFilter filter_def_testsrc;
extern const AVFilter filter_def_testsrc2;
extern const AVFilter filter_def_crop;
extern const AVFilter filter_def_pad;
extern const AVFilter filter_def_setdar;
extern const AVFilter filter_def_setsar;
extern const AVFilter filter_def_fps;
extern const AVFilter filter_def_framestep;
extern const AVFilter filter_def_overlay;
extern const AVFilter filter_def_hstack;
extern const AVFilter filter_def_vstack;
extern const AVFilter filter_def_concat;
extern const AVFilter filter_def_eq;
extern const AVFilter filter_def_lut;
extern const AVFilter filter_def_lutrgb;
extern const AVFilter filter_def_lutyuv;
extern const AVFilter filter_def_fade;
extern const AVFilter filter_def_drawbox;
extern const AVFilter filter_def_showinfo;
extern const AVFilter filter_def_select;
extern const AVFilter filter_def_boxblur;
extern const AVFilter filter_def_yadif;
extern const AVFilter filter_def_fieldorder;
extern const AVFilter filter_def_setfield;
extern const AVFilter filter_def_reverse;
extern const AVFilter filter_def_hue;
// The names must match the definitions exactly, as with filter_def_tile in tile.cpp; a mismatch
// shows up only when the program is linked.
extern const AVFilter filter_def_tile;
extern const AVFilter filter_def_loop;
extern const AVFilter filter_def_xstack;
extern const AVFilter filter_def_interlace;
extern const AVFilter filter_def_unsharp;
extern const AVFilter filter_def_thumbnail;
extern const AVFilter filter_def_telecine;
extern const AVFilter filter_def_gblur;
