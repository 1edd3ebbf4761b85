// The filter definitions of the registry, for the registry table and the
// chain code. Not for use outside the codec layer.
#pragma once

#include "codec/bsf/bsf.h"

extern const AVBSFDef bsf_def_aac_adtstoasc;
extern const AVBSFDef bsf_def_chomp;
extern const AVBSFDef bsf_def_dump_extra;
extern const AVBSFDef bsf_def_extract_extradata;
extern const AVBSFDef bsf_def_h264_mp4toannexb;
extern const AVBSFDef bsf_def_hevc_mp4toannexb;
extern const AVBSFDef bsf_def_mov2textsub;
extern const AVBSFDef bsf_def_noise;
extern const AVBSFDef bsf_def_null;
extern const AVBSFDef bsf_def_pcm_rechunk;
extern const AVBSFDef bsf_def_remove_extra;
extern const AVBSFDef bsf_def_setts;
extern const AVBSFDef bsf_def_text2movsub;
// The chain filter; not in the registry.
extern const AVBSFDef bsf_def_list;
