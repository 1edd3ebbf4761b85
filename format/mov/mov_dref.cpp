// Data references: a track whose "dref" names a QuickTime alias keeps its
// samples in another file. Such files are opened only on request
// ("enable_drefs"), and then only relative to the input's own directory,
// with no way up or out of it, unless "use_absolute_path" allows the
// alias's absolute path.
#include <cinttypes>
#include <cstring>
#include <string>
#include <string_view>

#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "format/mov/mov.h"
#include "util/log.h"

namespace {

// Reads len bytes as text, turning the alias's ':' and NUL separators
// into '/'.
std::string read_path(AVIOContext *pb, uint32_t len) {
  std::string s(len, '\0');
  if (len && ioctx_read(pb, reinterpret_cast<uint8_t *>(s.data()), static_cast<int32_t>(len)) != static_cast<int32_t>(len))
    return {};
  while (!s.empty() && s.back() == '\0') s.pop_back();
  for (char &ch : s)
    if (ch == ':' || ch == '\0') ch = '/';
  return s;
}

std::string read_counted(AVIOContext *pb, uint32_t max) {
  const uint32_t len = std::min<uint32_t>(static_cast<uint32_t>(ioctx_get_byte(pb)), max);
  char buf[64] = {};
  if (ioctx_read(pb, reinterpret_cast<uint8_t *>(buf), static_cast<int32_t>(max)) != static_cast<int32_t>(max)) return {};
  return std::string(buf, len);
}

// A Macintosh alias record: volume and file names, the levels from the
// alias up to the common directory and down to the target, and tagged
// path records.
int read_alias(MovContext *c, AVIOContext *pb, MovTrack *t, int64_t end) {
  MovDataRef &r = t->dref;
  ioctx_skip(pb, 10);
  r.volume = read_counted(pb, 27);
  ioctx_skip(pb, 12);
  r.filename = read_counted(pb, 63);
  ioctx_skip(pb, 16);
  r.nlvl_from = static_cast<int16_t>(ioctx_get_be16(pb));
  r.nlvl_to = static_cast<int16_t>(ioctx_get_be16(pb));
  ioctx_skip(pb, 16);
  for (int type = 0; type != -1 && ioctx_tell(pb) + 4 <= end;) {
    if (ioctx_at_eof(pb)) return AVERR_EOF;
    type = static_cast<int16_t>(ioctx_get_be16(pb));
    uint32_t len = ioctx_get_be16(pb);
    if (len & 1) len++;
    if (ioctx_tell(pb) + len > end) break;
    if (type == 2) {  // absolute path
      r.path = read_path(pb, len);
      if (r.path.size() > r.volume.size() && r.path.compare(0, r.volume.size(), r.volume) == 0)
        r.path.erase(0, r.volume.size());
    } else if (type == 0) {  // directory name
      r.dir = read_path(pb, len);
    } else {
      ioctx_skip(pb, len);
    }
  }
  r.external = true;
  (void)c;
  return 0;
}

bool has_dotdot(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.size() - start : slash - start);
    if (part == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// The file to open for a reference, or empty when none may be opened.
std::string resolve(MovContext *c, const MovDataRef &r) {
  const std::string_view src = c->fc->url ? c->fc->url : "";
  if (r.nlvl_to > 0 && r.nlvl_from > 0 && !r.path.empty()) {
    // The last nlvl_to components of the alias path, below the directory
    // nlvl_from levels above the input.
    size_t cut = std::string::npos;
    int found = 0;
    for (size_t l = r.path.size(); l-- > 0;) {
      if (r.path[l] != '/') continue;
      if (++found == r.nlvl_to) {
        cut = l;
        break;
      }
    }
    // Without the nlvl_to-th separator the whole path must be that deep.
    if (cut == std::string::npos && found != r.nlvl_to - 1) return {};
    const std::string rel = cut == std::string::npos ? r.path : r.path.substr(cut + 1);
    const size_t slash = src.rfind('/');
    std::string file(src.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    const bool leaves_dir = r.nlvl_from > 1 || has_dotdot(rel) || rel.find(':') != std::string::npos || rel.empty() ||
                            rel[0] == '/';
    if (leaves_dir && !c->opts->use_absolute_path) {
      log_message(c->fc, LOG_ERROR,
                  "Reference with mismatching origin, %s not tried for security reasons, set demuxer option "
                  "use_absolute_path to allow it anyway\n",
                  rel.c_str());
      return {};
    }
    for (int i = 1; i < r.nlvl_from; i++) file += "../";
    file += rel;
    return file;
  }
  if (c->opts->use_absolute_path && !r.path.empty()) {
    log_message(c->fc, LOG_WARNING, "Using absolute path on user request, this is a possible security issue\n");
    return r.path;
  }
  return {};
}

}  // namespace

int mov_read_dref(MovContext *c, AVIOContext *pb, MovAtom atom) {
  MovTrack *t = c->current_track();
  if (!t || atom.size < 8) return 0;
  ioctx_skip(pb, 4);
  const uint32_t entries = ioctx_get_be32(pb);
  if (uint64_t{entries} * 12 > static_cast<uint64_t>(atom.size - 8)) return AVERR_INVALIDDATA;
  for (uint32_t i = 0; i < entries; i++) {
    const int64_t start = ioctx_tell(pb);
    const uint32_t size = ioctx_get_be32(pb);
    const uint32_t type = ioctx_get_be32(pb);
    const uint32_t flags = ioctx_get_be32(pb) & 0xFFFFFF;
    if (size < 12 || ioctx_at_eof(pb)) return AVERR_INVALIDDATA;
    const int64_t end = start + size;
    // Only the first entry is used; flag 1 means "in this file".
    if (i == 0 && type == mov_tag('a', 'l', 'i', 's') && !(flags & 1) && size > 150) {
      if (int ret = read_alias(c, pb, t, end); ret < 0) return ret;
    }
    if (ioctx_seek(pb, end, SEEK_SET) != end) return AVERR_INVALIDDATA;
  }
  return 0;
}

void mov_open_dref(MovContext *c, MovTrack *t) noexcept {
  MovDataRef &r = t->dref;
  if (!r.external) return;
  AVFormatContext *s = c->fc;
  const int index = t->st->stream_index;
  if (!c->opts->enable_drefs) {
    log_message(s, LOG_WARNING,
                "Skipped opening external track: stream %d, alias: path='%s', dir='%s', filename='%s', volume='%s', "
                "nlvl_from=%d, nlvl_to=%d.Set enable_drefs to allow this.\n",
                index, r.path.c_str(), r.dir.c_str(), r.filename.c_str(), r.volume.c_str(), r.nlvl_from, r.nlvl_to);
    return;
  }
  const std::string file = resolve(c, r);
  if (file.empty() || s->io_open(s, &r.io, file.c_str(), IO_READ, nullptr) < 0) {
    r.io = nullptr;
    log_message(s, LOG_ERROR,
                "stream %d, error opening alias: path='%s', dir='%s', filename='%s', volume='%s', nlvl_from=%d, "
                "nlvl_to=%d\n",
                index, r.path.c_str(), r.dir.c_str(), r.filename.c_str(), r.volume.c_str(), r.nlvl_from, r.nlvl_to);
  }
}

void mov_close_dref(MovContext *c, MovTrack *t) noexcept {
  if (t->dref.io) c->fc->io_close(c->fc, t->dref.io);
  t->dref.io = nullptr;
}
