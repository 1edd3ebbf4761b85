// Information listings of the media tables: pixel formats, colours, sample
// formats and channel layouts. Each prints to standard output and returns 0.
#pragma once

int list_pix_fmts();
int list_colors();
int list_layouts();
int list_sample_fmts();
