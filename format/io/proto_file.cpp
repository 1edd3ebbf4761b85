// The local protocols: "file" (paths, with listing, check, delete, move),
// "pipe" (standard input/output or a numbered descriptor) and "fd" (an
// already open descriptor given by option).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

// Implements three protocols over POSIX descriptors with one private state. Each open function
// stores a descriptor in fd and calls note_blocking_kind, which decides whether reads and writes
// first poll in short slices. The transfer functions do one system call and may move less than
// asked, leaving repetition to the loop in url.cpp. Check, delete, move and directory listing work
// from the URL's path without an open descriptor; a listing keeps its own handle in dir.
struct FileProtoState {
  const AVClass *cls;
  // For "pipe" and "fd" this starts as the option value, -1 meaning unset, and is replaced by a
  // private duplicate on open.
  int32_t fd;
  int32_t truncate;
  int32_t blocksize;
  int32_t follow;
  // -1 keeps what file_open detects and 0 forces a stream; the option range leaves out 1, so a
  // FIFO cannot be declared seekable.
  int32_t seekable;
  DIR *dir;
  // The descriptor may block for ever (pipe, FIFO, socket, terminal): wait
  // in slices so that interrupts and time-outs are noticed.
  int32_t wait_in_slices;
};
// offsetof in the option tables needs standard layout. cls must also stay the first member,
// because urlctx_alloc stores the class pointer at the very start of the private block.
static_assert(std::is_standard_layout_v<FileProtoState>);

constexpr uint32_t kE = OPTF_ENCODING;
constexpr uint32_t kD = OPTF_DECODING;

#define FPS_OFF(field) static_cast<int32_t>(offsetof(FileProtoState, field))

const AVOption file_options[] = {
    {"truncate", "truncate existing files on write", FPS_OFF(truncate), OPT_BOOLEAN, {.i64 = 1}, 0, 1, kE, nullptr},
    {"blocksize", "set I/O operation maximum block size", FPS_OFF(blocksize), OPT_INT, {.i64 = INT32_MAX}, 1,
     INT32_MAX, kE, nullptr},
    {"follow", "Follow a file as it is being written", FPS_OFF(follow), OPT_INT, {.i64 = 0}, 0, 1, kD, nullptr},
    {"seekable", "Sets if the file is seekable", FPS_OFF(seekable), OPT_INT, {.i64 = -1}, -1, 0, kD | kE, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

// Shared by "pipe" and "fd". The fields without an option here, such as follow and truncate, stay
// zero from the zeroed allocation.
const AVOption pipe_options[] = {
    {"blocksize", "set I/O operation maximum block size", FPS_OFF(blocksize), OPT_INT, {.i64 = INT32_MAX}, 1,
     INT32_MAX, kE, nullptr},
    {"fd", "set file descriptor", FPS_OFF(fd), OPT_INT, {.i64 = -1}, -1, INT32_MAX, kD | kE, nullptr},
    {nullptr, nullptr, 0, OPT_FLAGS, {.i64 = 0}, 0, 0, 0, nullptr},
};

#undef FPS_OFF

const AVClass file_class = {.name = "file", .item_name_fn = default_item_name, .options = file_options};
const AVClass pipe_class = {.name = "pipe", .item_name_fn = default_item_name, .options = pipe_options};
const AVClass fd_class = {.name = "fd", .item_name_fn = default_item_name, .options = pipe_options};

FileProtoState *state_of(URLContext *h) { return static_cast<FileProtoState *>(h->priv); }

// Returns a pointer into url rather than a copy, so the result lives as long as url does; a URL
// without the prefix comes back whole.
const char *strip(const char *url, const char *prefix) {
  const size_t n = std::strlen(prefix);
  return std::strncmp(url, prefix, n) ? url : url + n;
}

// Bounds a single wait, and so the delay before the transfer loop polls the interrupt hook again.
constexpr int kSliceMs = 100;

// 0 when the descriptor is ready, else AVERR_AGAIN, AVERR_INTR or an error.
int wait_ready(FileProtoState *c, short events) {
  if (!c->wait_in_slices) return 0;
  struct pollfd p = {c->fd, events, 0};
  int ret = poll(&p, 1, kSliceMs);
  if (ret < 0) return errno == EINTR ? AVERR_INTR : -errno;
  // A positive result counts as ready even if poll reported a hang-up or an error; the read or
  // write that follows then returns the real outcome.
  return ret == 0 ? AVERR_AGAIN : 0;
}

// Regular files, block devices and directories skip the poll. If fstat fails the flag is 0 as
// well, and transfers go straight to the system call.
void note_blocking_kind(FileProtoState *c) {
  struct stat st;
  c->wait_in_slices = !fstat(c->fd, &st) && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISDIR(st.st_mode);
}

int file_read(URLContext *h, uint8_t *buf, int32_t size) {
  FileProtoState *c = state_of(h);
  if (int ret = wait_ready(c, POLLIN)) return ret;
  if (c->blocksize > 0 && size > c->blocksize) size = c->blocksize;
  ssize_t ret = read(c->fd, buf, static_cast<size_t>(size));
  // With follow set, the end of the file is reported as "try again", so the transfer loop keeps
  // waiting for a writer to append more.
  if (ret == 0) return c->follow ? AVERR_AGAIN : AVERR_EOF;
  if (ret < 0) return -errno;
  return static_cast<int>(ret);
}

// Unlike file_read, zero bytes is the end here: once the writers of a pipe have closed it, waiting
// brings nothing.
int pipe_read(URLContext *h, uint8_t *buf, int32_t size) {
  FileProtoState *c = state_of(h);
  if (int ret = wait_ready(c, POLLIN)) return ret;
  if (c->blocksize > 0 && size > c->blocksize) size = c->blocksize;
  ssize_t ret = read(c->fd, buf, static_cast<size_t>(size));
  if (ret == 0) return AVERR_EOF;
  if (ret < 0) return -errno;
  return static_cast<int>(ret);
}

int file_write(URLContext *h, const uint8_t *buf, int32_t size) {
  FileProtoState *c = state_of(h);
  if (int ret = wait_ready(c, POLLOUT)) return ret;
  // The cap makes a short write, and the transfer loop sends the rest: with blocksize 4096, 10000
  // bytes go out as 4096, 4096 and 1808.
  if (c->blocksize > 0 && size > c->blocksize) size = c->blocksize;
  ssize_t ret = write(c->fd, buf, static_cast<size_t>(size));
  if (ret < 0) return -errno;
  return static_cast<int>(ret);
}

int64_t file_seek(URLContext *h, int64_t pos, int32_t whence) {
  FileProtoState *c = state_of(h);
  // The size query is not an lseek mode, so it is answered from fstat and leaves the file position
  // alone. A FIFO reports 0.
  if (whence == SEEK_SIZE_QUERY) {
    struct stat st;
    if (fstat(c->fd, &st) < 0) return -errno;
    return S_ISFIFO(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
  }
  off_t ret = lseek(c->fd, static_cast<off_t>(pos), whence);
  if (ret < 0) return -errno;
  return static_cast<int64_t>(ret);
}

int file_close(URLContext *h) {
  FileProtoState *c = state_of(h);
  int ret = close(c->fd);
  // Cleared even when close fails, so that the number, which the system may hand out again, is not
  // used a second time.
  c->fd = -1;
  return ret < 0 ? -errno : 0;
}

int file_get_handle(URLContext *h) { return state_of(h)->fd; }

// Maps the flags to an access mode, opens the path and then derives the stream and packet settings
// from the descriptor. A failure before fd is stored leaves nothing to undo.
int file_open(URLContext *h, const char *url, int32_t flags) {
  FileProtoState *c = state_of(h);
  const char *path = strip(url, "file:");
  int access_mode;
  if ((flags & IO_WRITE) && (flags & IO_READ)) {
    access_mode = O_CREAT | O_RDWR;
    // truncate defaults to 1; with 0 an existing file keeps its content and is overwritten in
    // place from the start.
    if (c->truncate) access_mode |= O_TRUNC;
  } else if (flags & IO_WRITE) {
    access_mode = O_CREAT | O_WRONLY;
    if (c->truncate) access_mode |= O_TRUNC;
  } else {
    access_mode = O_RDONLY;
  }
  // 0666 is reduced by the process umask; O_CLOEXEC keeps the descriptor out of programs started
  // later.
  int fd = open(path, access_mode | O_CLOEXEC, 0666);
  if (fd < 0) return -errno;
  c->fd = fd;
  note_blocking_kind(c);
  struct stat st;
  h->streamed = !fstat(fd, &st) && S_ISFIFO(st.st_mode);
  // Large write-outs suit networked file systems better.
  if (!h->streamed && (flags & IO_WRITE)) h->min_packet = h->max_packet = 262144;
  // Comes last so that the option overrides the detection. The packet sizes above are already set
  // by then, so seekable=0 on a regular file still writes with the 262144 limit.
  if (c->seekable >= 0) h->streamed = !c->seekable;
  return 0;
}

// Returns the subset of mask that is permitted, so a file that exists but grants nothing gives 0,
// not an error. Nothing is opened.
int file_check(URLContext *h, int32_t mask) {
  const char *path = strip(h->url, "file:");
  if (access(path, F_OK) < 0) return -errno;
  int ret = 0;
  if ((mask & IO_READ) && access(path, R_OK) >= 0) ret |= IO_READ;
  if ((mask & IO_WRITE) && access(path, W_OK) >= 0) ret |= IO_WRITE;
  return ret;
}

int file_delete(URLContext *h) {
  const char *path = strip(h->url, "file:");
  // rmdir goes first and fails with ENOTDIR for anything but a directory, which selects unlink. A
  // directory that is not empty therefore yields an error and stays.
  int ret = rmdir(path);
  if (ret < 0 && errno == ENOTDIR) ret = unlink(path);
  return ret < 0 ? -errno : 0;
}

int file_move(URLContext *src, URLContext *dst) {
  const char *from = strip(src->url, "file:");
  const char *to = strip(dst->url, "file:");
  // rename replaces an existing target file and fails across file systems; there is no fallback to
  // copying.
  return rename(from, to) < 0 ? -errno : 0;
}

int file_open_dir(URLContext *h) {
  FileProtoState *c = state_of(h);
  c->dir = opendir(strip(h->url, "file:"));
  return c->dir ? 0 : -errno;
}

int32_t entry_type(mode_t mode) {
  if (S_ISFIFO(mode)) return DIRENT_NAMED_PIPE;
  if (S_ISCHR(mode)) return DIRENT_CHARACTER_DEVICE;
  if (S_ISDIR(mode)) return DIRENT_DIRECTORY;
  if (S_ISBLK(mode)) return DIRENT_BLOCK_DEVICE;
  if (S_ISLNK(mode)) return DIRENT_SYMBOLIC_LINK;
  if (S_ISSOCK(mode)) return DIRENT_SOCKET;
  if (S_ISREG(mode)) return DIRENT_FILE;
  return DIRENT_UNKNOWN;
}

int file_read_dir(URLContext *h, IODirEntry **next) {
  FileProtoState *c = state_of(h);
  *next = nullptr;
  struct dirent *d;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // has to be cleared before each call. The end is reported as 0 with *next left null.
    errno = 0;
    d = readdir(c->dir);
    if (!d) return errno ? -errno : 0;
    if (std::strcmp(d->d_name, ".") && std::strcmp(d->d_name, "..")) break;
  }
  IODirEntry *e = ioctx_alloc_dir_entry();
  if (!e) return AVERR_NOMEM;
  if (!(e->name = mem_strdup(d->d_name))) {
    ioctx_free_dir_entry(&e);
    return AVERR_NOMEM;
  }
  // lstat needs the directory in front of the name: "/tmp" and "a" take 4 + 1 + 1 + 1 bytes for
  // "/tmp/a" and its terminator, while "/tmp/" needs no extra slash.
  const char *dir_path = strip(h->url, "file:");
  const size_t dir_len = std::strlen(dir_path), name_len = std::strlen(d->d_name);
  const bool slash = dir_len && dir_path[dir_len - 1] != '/';
  auto *full = static_cast<char *>(mem_alloc(dir_len + slash + name_len + 1));
  if (!full) {
    ioctx_free_dir_entry(&e);
    return AVERR_NOMEM;
  }
  std::memcpy(full, dir_path, dir_len);
  if (slash) full[dir_len] = '/';
  std::memcpy(full + dir_len + slash, d->d_name, name_len + 1);
  struct stat st;
  // lstat describes a symbolic link itself, not its target, which is what lets entry_type report
  // links.
  const int stat_ret = lstat(full, &st);
  mem_free(full);
  // An entry that vanished since readdir is still returned, with its name and the unknown values
  // from ioctx_alloc_dir_entry.
  if (!stat_ret) {
    e->type = entry_type(st.st_mode);
    e->size = st.st_size;
    // Seconds are scaled to microseconds; fractions of a second are dropped.
    e->modification_timestamp = static_cast<int64_t>(st.st_mtime) * 1000000;
    e->access_timestamp = static_cast<int64_t>(st.st_atime) * 1000000;
    e->status_change_timestamp = static_cast<int64_t>(st.st_ctime) * 1000000;
    e->user_id = st.st_uid;
    e->group_id = st.st_gid;
    // Keeps the nine permission bits: a regular file's mode 0100644 becomes 0644.
    e->filemode = st.st_mode & 0777;
  }
  *next = e;
  return 0;
}

int file_close_dir(URLContext *h) {
  FileProtoState *c = state_of(h);
  if (c->dir) closedir(c->dir);
  c->dir = nullptr;
  return 0;
}

// Duplicates so that file_close later closes the copy and the caller's descriptor stays open. Both
// share one file offset. Failing to set close-on-exec is merely logged.
int dup_cloexec(URLContext *h, int fd) {
  int copy = dup(fd);
  if (copy < 0) return -errno;
  if (fcntl(copy, F_SETFD, FD_CLOEXEC) == -1) log_message(h, LOG_DEBUG, "Failed to set close on exec\n");
  return copy;
}

int pipe_open(URLContext *h, const char *url, int32_t flags) {
  FileProtoState *c = state_of(h);
  // An fd option wins over the number in the URL. "pipe:3" gives 3; "pipe:" and "pipe:3x" fall
  // back to 1 for writing, else 0.
  if (c->fd < 0) {
    const char *text = strip(url, "pipe:");
    char *end = nullptr;
    errno = 0;
    long fd = std::strtol(text, &end, 10);
    // No digits, or something after them: the standard stream.
    if (end == text || *end || errno || fd > INT32_MAX || fd < INT32_MIN) fd = (flags & IO_WRITE) ? 1 : 0;
    c->fd = static_cast<int32_t>(fd);
  }
  int copy = dup_cloexec(h, c->fd);
  if (copy < 0) return copy;
  c->fd = copy;
  note_blocking_kind(c);
  h->streamed = 1;
  return 0;
}

int fd_open(URLContext *h, const char *url, int32_t flags) {
  FileProtoState *c = state_of(h);
  // The URL must be exactly "fd:"; the number comes from the option, or defaults to a standard
  // stream by direction.
  if (std::strcmp(url, "fd:")) {
    log_message(h, LOG_ERROR, "Doesn't support pass file descriptor via URL, please set it via -fd {num}\n");
    return AVERR_INVAL;
  }
  if (c->fd < 0) c->fd = (flags & IO_WRITE) ? 1 : 0;
  struct stat st;
  if (fstat(c->fd, &st) < 0) return -errno;
  // Unlike a pipe, a passed descriptor may be a regular file or block device, and then stays
  // seekable.
  h->streamed = !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
  int copy = dup_cloexec(h, c->fd);
  if (copy < 0) return copy;
  c->fd = copy;
  note_blocking_kind(c);
  return 0;
}

}  // namespace

extern const AVProtocolDef protocol_file = {
    .name = "file",
    .op_open = file_open,
    .op_read = file_read,
    .op_write = file_write,
    .op_seek = file_seek,
    .op_close = file_close,
    .op_file_handle = file_get_handle,
    .priv_class = &file_class,
    .priv_size = sizeof(FileProtoState),
    .op_check = file_check,
    .op_open_dir = file_open_dir,
    .op_read_dir = file_read_dir,
    .op_close_dir = file_close_dir,
    .op_delete = file_delete,
    .op_move = file_move,
    .default_allow_list = "file,crypto,data",
};

// There is no op_seek here, so urlctx_seek answers AVERR_NOSYS for a pipe.
extern const AVProtocolDef protocol_pipe = {
    .name = "pipe",
    .op_open = pipe_open,
    .op_read = pipe_read,
    .op_write = file_write,
    .op_close = file_close,
    .op_file_handle = file_get_handle,
    .priv_class = &pipe_class,
    .priv_size = sizeof(FileProtoState),
    .default_allow_list = "crypto,data",
};

extern const AVProtocolDef protocol_fd = {
    .name = "fd",
    .op_open = fd_open,
    .op_read = pipe_read,
    .op_write = file_write,
    .op_seek = file_seek,
    .op_close = file_close,
    .op_file_handle = file_get_handle,
    .priv_class = &fd_class,
    .priv_size = sizeof(FileProtoState),
    .default_allow_list = "crypto,data",
};
