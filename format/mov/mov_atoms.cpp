// The atom dispatcher: walks the children of a container atom, clips each
// child to its parent, hands it to the handler of its type and puts the
// reader at the child's end whatever the handler consumed.
#include <cinttypes>

#include "format/io/ioctx.h"
#include "format/mov/mov.h"
#include "util/log.h"

namespace {

// Turns a stream of nested atoms into calls of per-type handlers. mov_read_container guards the
// nesting depth and runs dispatch_children, which reads a header with read_atom_header, finds a
// handler by the atom's type or its parent's, and calls it; container types map back to
// mov_read_container, so the walk recurses. The MovContext passed along carries the depth, the
// parent type and the found_moov and found_mdat marks that can end the walk at the root. Its
// destructor frees the tracks and metadata keys.
struct MovAtomRow {
  uint32_t type;
  MovAtomHandler handler;
};

int mov_read_free(MovContext *, AVIOContext *, MovAtom) { return 0; }

// Searched from the top, so a type must appear once: a second row for it would never be reached.
// Rows that name mov_read_container are atoms whose payload is just more atoms.
const MovAtomRow kAtoms[] = {
    {mov_tag('b', 't', 'r', 't'), mov_read_btrt},
    {mov_tag('c', 'h', 'a', 'p'), mov_read_tref_child},
    {mov_tag('c', 'o', '6', '4'), mov_read_stco},
    {mov_tag('c', 't', 't', 's'), mov_read_ctts},
    {mov_tag('d', 'a', 'c', '3'), mov_read_dac3},
    {mov_tag('d', 'e', 'c', '3'), mov_read_dec3},
    {mov_tag('d', 'f', 'L', 'a'), mov_read_dfla},
    {mov_tag('d', 'i', 'n', 'f'), mov_read_container},
    {mov_tag('d', 'r', 'e', 'f'), mov_read_dref},
    {mov_tag('d', 'O', 'p', 's'), mov_read_dops},
    {mov_tag('e', 'd', 't', 's'), mov_read_container},
    {mov_tag('e', 'l', 's', 't'), mov_read_elst},
    {mov_tag('e', 'n', 'd', 'a'), mov_read_enda},
    {mov_tag('e', 's', 'd', 's'), mov_read_esds},
    {mov_tag('f', 'r', 'e', 'e'), mov_read_free},
    {mov_tag('f', 't', 'y', 'p'), mov_read_ftyp},
    {mov_tag('g', 'l', 'b', 'l'), mov_read_extradata_atom},
    {mov_tag('h', 'd', 'l', 'r'), mov_read_hdlr},
    {mov_tag('i', 'l', 's', 't'), mov_read_container},
    {mov_tag('a', 'v', 'c', 'C'), mov_read_extradata_atom},
    {mov_tag('h', 'v', 'c', 'C'), mov_read_extradata_atom},
    {mov_tag('a', 'v', '1', 'C'), mov_read_extradata_atom},
    {mov_tag('k', 'e', 'y', 's'), mov_read_keys},
    {mov_tag('m', 'd', 'a', 't'), mov_read_mdat},
    {mov_tag('m', 'd', 'h', 'd'), mov_read_mdhd},
    {mov_tag('m', 'e', 'h', 'd'), mov_read_mehd},
    {mov_tag('m', 'd', 'i', 'a'), mov_read_container},
    {mov_tag('m', 'e', 't', 'a'), mov_read_meta},
    {mov_tag('m', 'i', 'n', 'f'), mov_read_container},
    {mov_tag('m', 'o', 'o', 'f'), mov_read_moof},
    {mov_tag('m', 'o', 'o', 'v'), mov_read_moov},
    {mov_tag('m', 'v', 'e', 'x'), mov_read_container},
    {mov_tag('m', 'v', 'h', 'd'), mov_read_mvhd},
    {mov_tag('p', 'a', 's', 'p'), mov_read_pasp},
    {mov_tag('s', 'b', 'g', 'p'), mov_read_sbgp},
    {mov_tag('s', 'd', 't', 'p'), mov_read_sdtp},
    {mov_tag('s', 'i', 'd', 'x'), mov_read_sidx},
    {mov_tag('s', 't', 'b', 'l'), mov_read_container},
    {mov_tag('s', 't', 'c', 'o'), mov_read_stco},
    {mov_tag('s', 't', 'p', 's'), mov_read_stps},
    {mov_tag('s', 't', 's', 'c'), mov_read_stsc},
    {mov_tag('s', 't', 's', 'd'), mov_read_stsd},
    {mov_tag('s', 't', 's', 's'), mov_read_stss},
    {mov_tag('s', 't', 's', 'z'), mov_read_stsz},
    {mov_tag('s', 't', 't', 's'), mov_read_stts},
    {mov_tag('s', 't', 'z', '2'), mov_read_stsz},
    {mov_tag('t', 'f', 'd', 't'), mov_read_tfdt},
    {mov_tag('t', 'f', 'h', 'd'), mov_read_tfhd},
    {mov_tag('t', 'k', 'h', 'd'), mov_read_tkhd},
    {mov_tag('t', 'm', 'c', 'd'), mov_read_tref_child},
    {mov_tag('t', 'r', 'a', 'f'), mov_read_container},
    {mov_tag('t', 'r', 'a', 'k'), mov_read_trak},
    {mov_tag('t', 'r', 'e', 'f'), mov_read_container},
    {mov_tag('t', 'r', 'e', 'x'), mov_read_trex},
    {mov_tag('t', 'r', 'u', 'n'), mov_read_trun},
    {mov_tag('u', 'd', 't', 'a'), mov_read_container},
    {mov_tag('w', 'a', 'v', 'e'), mov_read_wave},
    {mov_tag('w', 'i', 'd', 'e'), mov_read_free},
};

// The handler of an atom type inside parent, or null to skip it.
MovAtomHandler atom_handler(uint32_t type, uint32_t parent) {
  // The table wins over the parent rules: a "free" atom inside udta goes to mov_read_free, not to
  // mov_read_udta_entry.
  for (const MovAtomRow &row : kAtoms)
    if (row.type == type) return row.handler;
  // Inside ilst and udta the other children are metadata entries.
  if (parent == mov_tag('i', 'l', 's', 't')) return mov_read_ilst_entry;
  if (parent == mov_tag('u', 'd', 't', 'a')) return mov_read_udta_entry;
  return nullptr;
}

// Reads an atom header inside a container with `left` bytes remaining.
// Returns false when no further atom can be read.
bool read_atom_header(AVIOContext *pb, int64_t left, MovAtom *a, int64_t *header_size) {
  const uint32_t size32 = ioctx_get_be32(pb);
  a->type = ioctx_get_be32(pb);
  if (ioctx_at_eof(pb)) return false;
  *header_size = 8;
  int64_t size = size32;
  // A 32-bit size of 1 means that the real size follows in 64 bits, which makes the header 16
  // bytes. That size counts the header too, so less than 16 is invalid, and more than INT64_MAX
  // would turn negative in the cast.
  if (size32 == 1) {
    if (left < 16) return false;
    const uint64_t size64 = ioctx_get_be64(pb);
    *header_size = 16;
    if (size64 < 16 || size64 > static_cast<uint64_t>(INT64_MAX)) return false;
    size = static_cast<int64_t>(size64);
  } else if (size32 == 0) {
    size = left;  // up to the end of the container
  } else if (size32 < 8) {
    return false;
  }
  // From here the size is the payload alone. With left = 100 and a stored size of 200, the payload
  // is first 192 and then clipped to 92.
  a->size = size - *header_size;
  if (a->size < 0) return false;
  if (a->size > left - *header_size) a->size = left - *header_size;  // clipped to the parent
  return true;
}

// A "free" or "hoov" atom that holds a movie header, as some editors write.
bool is_hidden_moov(MovContext *c, AVIOContext *pb, const MovAtom &a) {
  if ((a.type != mov_tag('f', 'r', 'e', 'e') && a.type != mov_tag('h', 'o', 'o', 'v')) || c->fc->stream_count ||
      a.size < 8)
    return false;
  // Peeks at the first child: 4 bytes of size, 4 of type. Stepping back 8 matters because the
  // handler must start at the first byte of the payload.
  ioctx_skip(pb, 4);
  const uint32_t child = ioctx_get_be32(pb);
  ioctx_skip(pb, -8);
  return child == mov_tag('c', 'm', 'o', 'v') || child == mov_tag('m', 'v', 'h', 'd');
}

int dispatch_children(MovContext *c, AVIOContext *pb, MovAtom atom) {
  AVFormatContext *s = c->fc;
  const bool is_root = atom.type == 0;
  int64_t total = 0;
  while (atom.size - total >= 8) {
    if (s->interrupt.callback && s->interrupt.callback(s->interrupt.opaque)) return AVERR_EXIT;
    MovAtom a{};
    int64_t header_size = 0;
    if (!read_atom_header(pb, atom.size - total, &a, &header_size)) break;
    total += header_size;
    const int64_t start = ioctx_tell(pb);
    log_message(s, LOG_TRACE, "type:'%s' parent:'%s' sz: %" PRId64 " %" PRId64 " %" PRId64 "\n",
                mov_tag_text(a.type).text, mov_tag_text(atom.type).text, a.size, total, atom.size);

    if (is_hidden_moov(c, pb, a)) {
      log_message(s, LOG_WARNING, "Detected moov in a free or hoov atom.\n");
      a.type = mov_tag('m', 'o', 'o', 'v');
    }
    // The reader goes back to the child's header and this container's walk ends without an error,
    // so what was parsed before is kept.
    if ((a.type == mov_tag('t', 'r', 'a', 'k') || a.type == mov_tag('m', 'd', 'a', 't')) && !is_root &&
        atom.type != mov_tag('m', 'o', 'o', 'v')) {
      log_message(s, LOG_ERROR, "Broken file, trak/mdat not at top-level\n");
      ioctx_skip(pb, -header_size);
      return 0;
    }

    MovAtomHandler handler = atom_handler(a.type, atom.type);
    if (handler) {
      // A handler can walk children of its own, which changes parent_type. It is put back before
      // the error check, so the enclosing container's handler sees its own parent again.
      const uint32_t saved_parent = c->parent_type;
      c->parent_type = atom.type;
      const int ret = handler(c, pb, a);
      c->parent_type = saved_parent;
      if (ret < 0) return ret;
      if (c->root_done && is_root) return 0;
      // With both found, input that cannot seek must stop here, as walking on would pass the media
      // data. Where the next root atom starts is noted for later. A seekable file is walked
      // further unless its index is ignored or complete, or this atom ends the file.
      if (c->found_moov && c->found_mdat && is_root) {
        const bool seekable = pb->seekable_bits & SEEKABLE_BYTES;
        if (!seekable || (s->flags & FMT_FLAG_IGNIDX) || c->frag_index_complete) {
          c->next_root_atom = start + a.size;
          return 0;
        }
        if (start + a.size == ioctx_size(pb)) {
          c->next_root_atom = start + a.size;
          return 0;
        }
      }
      // Puts the reader at the child's end: after 12 bytes read of a 20-byte payload it skips 8
      // more, after 24 it steps back 4.
      const int64_t left = a.size - (ioctx_tell(pb) - start);
      if (left > 0) {
        if (ioctx_skip(pb, left) < 0) return 0;
      } else if (left < 0) {
        log_message(s, LOG_WARNING, "overread end of atom '%s' by %" PRId64 " bytes\n", mov_tag_text(a.type).text,
                    -left);
        ioctx_seek(pb, left, SEEK_CUR);
      }
    } else if (a.size > 0) {
      if (ioctx_skip(pb, a.size) < 0) return 0;
    }
    total += a.size;
    if (ioctx_at_eof(pb) && total < atom.size) break;
  }
  // One to seven leftover bytes are too few for a header and are skipped. After a bad header at
  // least 8 remain, so nothing is skipped then.
  const int64_t tail = atom.size - total;
  if (tail > 0 && tail < 8 && atom.size != INT64_MAX) ioctx_skip(pb, tail);
  return 0;
}

}  // namespace

MovTagText mov_tag_text(uint32_t tag) noexcept {
  MovTagText t{};
  for (int i = 0; i < 4; i++) {
    const auto ch = static_cast<char>(tag >> (24 - 8 * i));
    t.text[i] = ch >= 32 && ch < 127 ? ch : '?';
  }
  if (!tag) t.text[0] = 0;
  return t;
}


// The limit bounds the recursion through dispatch_children, and with it the stack. The depth is
// lowered before ret is looked at, so it stays balanced when a child fails.
int mov_read_container(MovContext *c, AVIOContext *pb, MovAtom atom) noexcept {
  if (c->atom_depth > MOV_MAX_ATOM_DEPTH) {
    log_message(c->fc, LOG_ERROR, "Atoms too deeply nested\n");
    return AVERR_INVALIDDATA;
  }
  c->atom_depth++;
  const int ret = dispatch_children(c, pb, atom);
  c->atom_depth--;
  return ret;
}

MovTrack *MovContext::track_by_id(uint32_t id) const noexcept {
  for (uint32_t i = 0; i < tracks.count; i++)
    if (static_cast<uint32_t>(tracks[i]->track_id) == id) return tracks[i];
  return nullptr;
}

// A MovArray frees just its own block of pointers, so what they point to is freed here, while the
// arrays still exist.
MovContext::~MovContext() {
  for (uint32_t i = 0; i < tracks.count; i++) delete tracks[i];
  for (uint32_t i = 0; i < meta_keys.count; i++) mem_free(meta_keys[i]);
}
