// The local protocols through ioctx_open: file (options, listing, check,
// delete, move, follow), pipe, fd, and the wrapping protocols subfile,
// concat, concatf, data, md5, tee, async and cache.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "format/io/ioctx.h"
#include "format/io/url.h"
#include "support/io_test_kit.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"

namespace {

using iokit::TempDir;
using Bytes = std::vector<uint8_t>;

// Reads the whole URL through a buffered context; the error when it fails.
int read_url(const std::string &url, Bytes *out, AVStrDict **options = nullptr) {
  AVIOContext *s = nullptr;
  int err = ioctx_open(&s, url.c_str(), IO_READ, nullptr, options);
  if (err < 0) return err;
  out->clear();
  // 7000 does not divide the 32768-byte read buffer evenly, so some chunks straddle a refill: four
  // of them use 28000 bytes and the fifth needs more than the 4768 left.
  uint8_t chunk[7000];
  int n;
  while ((n = ioctx_read(s, chunk, sizeof chunk)) > 0) out->insert(out->end(), chunk, chunk + n);
  err = ioctx_close(s);
  // The loop stops at the first result that is not positive. AVERR_EOF is the normal end and
  // yields what ioctx_close returned; another negative value is passed on in its place, after the
  // context has been closed.
  return n == AVERR_EOF ? err : n;
}

// Hands the data over in slices of up to 5000 bytes, so 12000 bytes go as 5000, 5000 and 2000.
// Only the open and close results are returned, which is why callers also compare the file. Empty
// data makes no write at all, just an open and a close; the empty md5 case depends on that.
int write_url(const std::string &url, const Bytes &data, AVStrDict **options = nullptr) {
  AVIOContext *s = nullptr;
  int err = ioctx_open(&s, url.c_str(), IO_WRITE, nullptr, options);
  if (err < 0) return err;
  for (size_t i = 0; i < data.size(); i += 5000)
    ioctx_write(s, data.data() + i, static_cast<int32_t>(std::min<size_t>(5000, data.size() - i)));
  return ioctx_close(s);
}

std::string text(const Bytes &b) { return std::string(b.begin(), b.end()); }

TEST(FileProtocol, WriteThenReadWithAndWithoutScheme) {
  TempDir tmp;
  // 300000 bytes are more than one 262144-byte packet, so the content cannot leave in a single
  // full packet.
  const Bytes data = iokit::pattern(300000);
  const std::string path = tmp.path("a.bin");
  ASSERT_EQ(write_url(path, data), 0);
  Bytes got;
  ASSERT_EQ(read_url("file:" + path, &got), 0);
  EXPECT_EQ(got, data);

  // "truncate" 0 keeps what is beyond the new data.
  AVStrDict *opts = nullptr;
  ASSERT_EQ(strdict_set(&opts, "truncate", "0", 0), 0);
  ASSERT_EQ(write_url(path, Bytes{'x', 'y'}, &opts), 0);
  strdict_free(&opts);
  ASSERT_EQ(read_url(path, &got), 0);
  // Two bytes were written over a file of 300000. An unchanged size shows that the tail survived,
  // and got[2] is the first byte past the new data.
  ASSERT_EQ(got.size(), data.size());
  EXPECT_EQ(got[0], 'x');
  EXPECT_EQ(got[2], data[2]);

  EXPECT_EQ(read_url(tmp.path("missing"), &got), AVERR_NOENT);
}

TEST(FileProtocol, ConnectionProperties) {
  TempDir tmp;
  const std::string path = tmp.write_file("p.bin", iokit::pattern(5000));
  URLContext *h = nullptr;
  // Opens the connection without a byte context on top, so its own packet sizes, flags and
  // descriptor can be inspected.
  ASSERT_EQ(urlctx_open(&h, tmp.path("out.bin").c_str(), IO_WRITE, nullptr), 0);
  EXPECT_EQ(h->max_packet, 262144);
  EXPECT_EQ(h->min_packet, 262144);
  EXPECT_EQ(h->streamed, 0);
  EXPECT_GE(urlctx_get_file_handle(h), 0);
  // Close-on-exec keeps the descriptor from leaking into a program started by this process.
  EXPECT_NE(fcntl(urlctx_get_file_handle(h), F_GETFD) & FD_CLOEXEC, 0);
  urlctx_close(h);

  AVStrDict *opts = nullptr;
  ASSERT_EQ(strdict_set(&opts, "seekable", "0", 0), 0);
  ASSERT_EQ(urlctx_open(&h, path.c_str(), IO_READ, nullptr, &opts), 0);
  strdict_free(&opts);
  // With "seekable" 0 the connection reports itself as a stream, yet size and seek called on it
  // directly still answer as for a regular file.
  EXPECT_EQ(h->streamed, 1);
  EXPECT_EQ(h->max_packet, 0);
  EXPECT_EQ(urlctx_size(h), 5000);
  EXPECT_EQ(urlctx_seek(h, 10, SEEK_SET), 10);
  int *handles = nullptr, count = 0;
  ASSERT_EQ(urlctx_get_multi_file_handle(h, &handles, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(handles[0], urlctx_get_file_handle(h));
  // The array belongs to the caller and is freed here; the descriptor in it stays with the
  // connection until urlctx_close.
  mem_free(handles);
  urlctx_close(h);

  // A small block size still delivers everything.
  ASSERT_EQ(strdict_set(&opts, "blocksize", "7", 0), 0);
  // opts is filled again after strdict_free, so that call has to leave the pointer null. 5000 is
  // no multiple of 7: blocks of 7 make 714 full ones and a last one of 2 bytes.
  Bytes got;
  ASSERT_EQ(read_url(path, &got, &opts), 0);
  strdict_free(&opts);
  EXPECT_EQ(got, iokit::pattern(5000));

  // A FIFO is a stream.
  const std::string fifo = tmp.path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader opens it, and the other way round. Both ends
  // in one thread would hang, so the writer gets its own.
  std::thread writer([&] {
    int fd = open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) {
      (void)!write(fd, "through a fifo", 14);
      close(fd);
    }
  });
  AVIOContext *s = nullptr;
  ASSERT_EQ(ioctx_open(&s, fifo.c_str(), IO_READ), 0);
  EXPECT_EQ(ioctx_get_urlctx(s)->streamed, 1);
  EXPECT_EQ(s->seekable_bits, 0);
  // A stream gets a larger buffer than a seekable file opened for reading, which gets 32768 in the
  // next test.
  EXPECT_EQ(s->buf_size, 65536);
  uint8_t buf[32];
  // 32 bytes are asked for but the writer closes after 14, so the read ends short at the end of
  // the stream.
  EXPECT_EQ(ioctx_read(s, buf, 32), 14);
  EXPECT_EQ(ioctx_close(s), 0);
  writer.join();
}

TEST(FileProtocol, ByteContextOverTheConnection) {
  TempDir tmp;
  const std::string path = tmp.path("w.bin");
  AVIOContext *s = nullptr;
  ASSERT_EQ(ioctx_open(&s, path.c_str(), IO_WRITE | IO_DIRECT), 0);
  EXPECT_EQ(s->buf_size, 262144);  // the connection's packet size
  EXPECT_EQ(s->max_packet, 262144);
  EXPECT_EQ(s->direct_mode, 1);
  EXPECT_EQ(s->seekable_bits, SEEKABLE_BYTES);
  EXPECT_EQ(ioctx_seek_time(s, 0, 0, 0), AVERR_NOSYS);
  EXPECT_EQ(ioctx_pause(s, 1), AVERR_NOSYS);
  // A direct write larger than the packet size goes out in pieces.
  const Bytes big = iokit::pattern(600000);
  // 600000 bytes split into 262144 + 262144 + 75712, which are the 3 writeouts in the statistics
  // below.
  ioctx_write(s, big.data(), static_cast<int32_t>(big.size()));
  EXPECT_EQ(s->io_error, 0);
  {
    // The statistics line is logged while the context closes, so the capture must start before
    // ioctx_close. The block ends the capture before the file is opened again.
    LogCapture log{LOG_TRACE};
    EXPECT_EQ(ioctx_close(s), 0);
    EXPECT_TRUE(log.has("Statistics: 600000 bytes written, 0 seeks, 3 writeouts\n", LOG_VERBOSE));
  }
  EXPECT_EQ(TempDir::read_file(path), big);

  // ioctx_close took the pointer by value, so s still held the old address; the open stores a new
  // context in it. ioctx_closep further down takes the address and leaves s null.
  ASSERT_EQ(ioctx_open(&s, path.c_str(), IO_READ), 0);
  EXPECT_EQ(s->buf_size, 32768);
  uint8_t buf[10];
  ASSERT_EQ(ioctx_read(s, buf, 10), 10);
  // 500000 lies beyond the 32768 bytes already buffered, so the seek reaches the connection and is
  // counted. Nothing is read after it, so the byte total stays at one buffer fill.
  ASSERT_EQ(ioctx_seek(s, 500000, SEEK_SET), 500000);
  LogCapture log{LOG_TRACE};
  EXPECT_EQ(ioctx_closep(&s), 0);
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(log.has("Statistics: 32768 bytes read, 1 seeks\n", LOG_VERBOSE));
}

TEST(FileProtocol, CheckDeleteMoveRename) {
  TempDir tmp;
  const std::string a = tmp.write_file("a", "data");
  EXPECT_EQ(ioctx_check(a.c_str(), IO_READ_WRITE), IO_READ_WRITE);
  EXPECT_EQ(ioctx_check(("file:" + a).c_str(), IO_READ), IO_READ);
  chmod(a.c_str(), 0400);
  // The superuser is not bound by the permission bits and would still be granted writing, so the
  // narrowed result is checked for ordinary users only.
  if (geteuid() != 0) {
    EXPECT_EQ(ioctx_check(a.c_str(), IO_READ_WRITE), IO_READ);
  }
  chmod(a.c_str(), 0600);
  EXPECT_EQ(ioctx_check(tmp.path("none").c_str(), IO_READ), AVERR_NOENT);
  EXPECT_EQ(ioctx_check("data:,x", IO_READ), IO_READ);  // no check operation: it connects

  const std::string b = tmp.path("b");
  EXPECT_EQ(urlctx_move(("file:" + a).c_str(), b.c_str()), 0);
  EXPECT_EQ(access(a.c_str(), F_OK), -1);
  EXPECT_EQ(access(b.c_str(), F_OK), 0);
  LogCapture log{LOG_TRACE};
  EXPECT_EQ(urlctx_move(b.c_str(), "data:,x"), AVERR_IO);  // data cannot be written

  const std::string missing = tmp.path("gone");
  // The source is missing, so the rename fails before b is touched. The log line carries both
  // names and the system's error text.
  EXPECT_EQ(urlctx_rename(missing.c_str(), b.c_str(), nullptr), AVERR_NOENT);
  EXPECT_TRUE(log.has("failed to rename file " + missing + " to " + b + ": No such file or directory\n",
                           LOG_ERROR));

  // Success here also proves that neither the failed move to data: nor the failed rename removed
  // b.
  EXPECT_EQ(urlctx_delete(b.c_str()), 0);
  EXPECT_EQ(access(b.c_str(), F_OK), -1);
  ASSERT_EQ(mkdir(tmp.path("d").c_str(), 0700), 0);
  // The same call removes an empty directory. Deleting it again reports a missing file.
  EXPECT_EQ(urlctx_delete(("file:" + tmp.path("d")).c_str()), 0);
  EXPECT_EQ(urlctx_delete(tmp.path("d").c_str()), AVERR_NOENT);
  // The pipe protocol has no delete operation, which is reported as not supported and not as a
  // missing file.
  EXPECT_EQ(urlctx_delete("pipe:"), AVERR_NOSYS);
}

TEST(FileProtocol, DirectoryListing) {
  TempDir tmp;
  tmp.write_file("regular", "12345");
  ASSERT_EQ(mkdir(tmp.path("sub").c_str(), 0750), 0);
  ASSERT_EQ(mkfifo(tmp.path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("regular", tmp.path("link").c_str()), 0);
  // The "file:" scheme is stripped before listing.
  for (const std::string &url : {tmp.dir, "file:" + tmp.dir, "file:" + tmp.dir + "/"}) {
    IODirContext *dir = nullptr;
    ASSERT_EQ(ioctx_open_dir(&dir, url.c_str(), nullptr), 0) << url;
    std::map<std::string, IODirEntry> seen;
    IODirEntry *e = nullptr;
    // The end of the listing is success with a null entry, so both conditions are needed to stop
    // the loop.
    while (ioctx_read_dir(dir, &e) == 0 && e) {
      seen[e->name] = *e;
      // The map holds a shallow copy. Its name would point into the entry freed on the next line,
      // so it is cleared; the map key keeps the text.
      seen[e->name].name = nullptr;
      ioctx_free_dir_entry(&e);
    }
    EXPECT_EQ(ioctx_close_dir(&dir), 0);
    EXPECT_EQ(dir, nullptr);
    // Exactly the four created entries: "." and ".." are left out of the listing.
    ASSERT_EQ(seen.size(), 4u) << url;
    EXPECT_EQ(seen["regular"].type, DIRENT_FILE);
    EXPECT_EQ(seen["regular"].size, 5);
    // The value is in microseconds: the bound is 10^15, or 10^9 seconds after the epoch, which
    // falls in 2001. A time of today given in seconds or milliseconds would stay below it.
    EXPECT_GT(seen["regular"].modification_timestamp, INT64_C(1000000) * 1000000000);
    EXPECT_EQ(seen["regular"].user_id, static_cast<int64_t>(getuid()));
    EXPECT_EQ(seen["sub"].type, DIRENT_DIRECTORY);
    // mkdir applies the process umask. The common 022 clears no bit of 0750, so the mode comes
    // back as given; a umask of 077 would make this fail.
    EXPECT_EQ(seen["sub"].filemode, 0750);
    EXPECT_EQ(seen["fifo"].type, DIRENT_NAMED_PIPE);
    // The link is described as itself. Following it would give DIRENT_FILE, the type of its
    // target.
    EXPECT_EQ(seen["link"].type, DIRENT_SYMBOLIC_LINK);
  }
  IODirContext *dir = nullptr;
  EXPECT_EQ(ioctx_open_dir(&dir, tmp.path("none").c_str(), nullptr), AVERR_NOENT);
  EXPECT_EQ(ioctx_open_dir(&dir, "pipe:", nullptr), AVERR_NOSYS);
  // dir is still null after the failed opens, and closing a null listing is an error and not a
  // crash.
  EXPECT_EQ(ioctx_close_dir(&dir), AVERR_INVAL);
  // Listings never touch the descriptors of the process.
  EXPECT_NE(fcntl(0, F_GETFD), -1);
}

TEST(FileProtocol, FollowWaitsForTheFileToGrow) {
  TempDir tmp;
  const std::string path = tmp.write_file("grow", "abc");
  AVStrDict *opts = nullptr;
  ASSERT_EQ(strdict_set(&opts, "follow", "1", 0), 0);
  // Counts how often the reader asks whether to stop. The test uses that count as its clock, so it
  // does not depend on guessed sleeping times.
  iokit::WatchedHook watched;
  const IOInterruptHook hook = watched.hook();
  URLContext *h = nullptr;
  ASSERT_EQ(urlctx_open(&h, path.c_str(), IO_READ, &hook, &opts), 0);
  strdict_free(&opts);
  uint8_t buf[16];
  ASSERT_EQ(urlctx_read(h, buf, 16), 3);
  // The file grows only after the reader has found nothing for a few quick
  // tries and slept between the later ones: it is waiting, not at the end.
  const int asked = watched.asked.load();
  // The count was taken before this thread starts, so the 8 further questions can only come from
  // the second read. Appending sooner would let that read succeed without ever waiting.
  std::thread appender([&] {
    watched.wait_asked(asked + 8);
    FILE *f = std::fopen(path.c_str(), "ab");
    std::fwrite("defg", 1, 4, f);
    std::fclose(f);
  });
  // Returns with the 4 new bytes as soon as they exist and does not wait to fill all 16.
  EXPECT_EQ(urlctx_read(h, buf, 16), 4);
  appender.join();
  EXPECT_EQ(std::memcmp(buf, "defg", 4), 0);
  // Nothing more arrives: the time-out ends the wait.
  h->rw_timeout = 30000;
  EXPECT_EQ(urlctx_read(h, buf, 16), AVERR_IO);
  urlctx_close(h);
}

TEST(PipeProtocol, NumberedAndStandardDescriptors) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const Bytes data = iokit::pattern(200000);
  // 200000 bytes are more than a pipe holds by default, so writing them before reading would block
  // forever. The loop is needed because write may accept only part of the data.
  std::thread writer([&] {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(fds[1], data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // Without this close the reader would never see the end of the stream, and read_url would not
    // return.
    close(fds[1]);
  });
  Bytes got;
  ASSERT_EQ(read_url("pipe:" + std::to_string(fds[0]), &got), 0);
  writer.join();
  EXPECT_EQ(got, data);
  EXPECT_NE(fcntl(fds[0], F_GETFD), -1);  // the protocol closed its duplicate only
  close(fds[0]);

  // fd is the descriptor the URL has to lead to; -1 marks a URL that is not a pipe at all.
  struct Case {
    const char *url;
    int32_t flags;
    int fd;
  };
  // Without a usable number the direction decides: 0 for reading, 1 for writing. "3x" is not taken
  // as 3 because of the trailing letter, so opened for writing it leads to 1.
  const Case cases[] = {{"pipe:", IO_READ, 0}, {"pipe:-", IO_READ, 0}, {"pipe:3x", IO_WRITE, 1},
                        {"pipe:", IO_WRITE, 1}, {"pipe", IO_READ, -1}};
  for (const Case &c : cases) {
    URLContext *h = nullptr;
    int err = urlctx_open(&h, c.url, c.flags, nullptr);
    if (c.fd < 0) {  // "pipe" alone is a file name
      EXPECT_EQ(err, AVERR_NOENT);
      continue;
    }
    ASSERT_EQ(err, 0) << c.url;
    // Equal inodes show that two different descriptor numbers refer to the same file, which is how
    // a duplicate is recognised.
    struct stat mine, want;
    ASSERT_EQ(fstat(urlctx_get_file_handle(h), &mine), 0);
    ASSERT_EQ(fstat(c.fd, &want), 0);
    EXPECT_EQ(mine.st_ino, want.st_ino) << c.url;
    EXPECT_NE(urlctx_get_file_handle(h), c.fd);  // a duplicate
    // Holds whatever the test's standard input and output are connected to: even a redirected
    // regular file is treated as a stream and refuses to seek.
    EXPECT_EQ(h->streamed, 1);
    EXPECT_EQ(urlctx_seek(h, 0, SEEK_SET), AVERR_NOSYS);
    urlctx_close(h);
  }
  URLContext *h = nullptr;
  // 987 is expected not to be open, so duplicating it fails and the system error comes back
  // negated.
  EXPECT_EQ(urlctx_open(&h, "pipe:987", IO_READ, nullptr), -EBADF);
}

TEST(FdProtocol, DescriptorFromTheOption) {
  TempDir tmp;
  const std::string path = tmp.write_file("f", iokit::pattern(1000));
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  AVStrDict *opts = nullptr;
  ASSERT_EQ(strdict_set_int(&opts, "fd", fd, 0), 0);
  URLContext *h = nullptr;
  ASSERT_EQ(urlctx_open(&h, "fd:", IO_READ, nullptr, &opts), 0);
  strdict_free(&opts);
  // Unlike pipe:, fd: looks at what the descriptor is: a regular file keeps its size and can be
  // sought.
  EXPECT_EQ(h->streamed, 0);
  EXPECT_EQ(urlctx_size(h), 1000);
  EXPECT_EQ(urlctx_seek(h, 990, SEEK_SET), 990);
  uint8_t buf[20];
  // From 990 only 10 of the 1000 bytes remain, so a request for 20 comes back short.
  EXPECT_EQ(urlctx_read(h, buf, 20), 10);
  urlctx_close(h);
  // Closing the connection leaves the caller's descriptor open, so the caller still has to close
  // it.
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  close(fd);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(strdict_set_int(&opts, "fd", fds[1], 0), 0);
  ASSERT_EQ(urlctx_open(&h, "fd:", IO_WRITE, nullptr, &opts), 0);
  strdict_free(&opts);
  // The same protocol over a pipe is a stream.
  EXPECT_EQ(h->streamed, 1);
  EXPECT_EQ(urlctx_write(h, reinterpret_cast<const uint8_t *>("hi"), 2), 2);
  urlctx_close(h);
  close(fds[1]);
  EXPECT_EQ(read(fds[0], buf, 20), 2);
  close(fds[0]);

  LogCapture log{LOG_TRACE};
  // The number must come from the option. One in the URL is refused with a message, not silently
  // ignored.
  EXPECT_EQ(urlctx_open(&h, "fd:3", IO_READ, nullptr), AVERR_INVAL);
  EXPECT_TRUE(log.has("Doesn't support pass file descriptor via URL, please set it via -fd {num}\n", LOG_ERROR));
}

TEST(DataProtocol, Payloads) {
  // A null payload marks a URL that must fail; only its error is compared then.
  struct Case {
    const char *url;
    int err;
    const char *payload;
  };
  // "YWI" carries 18 bits, enough for two bytes, while a lone "Y" has only 6 and cannot form one.
  // "%20" and "%2C" decode to a space and a comma; "%zz" is no hex pair and stays as written.
  // "notype" is refused because a content type needs a slash.
  const Case cases[] = {
      {"data:text/plain;base64,SGVsbG8sIFdvcmxkIQ==", 0, "Hello, World!"},
      {"data:;base64,YWI", 0, "ab"},  // padding optional
      {"data:text/plain;charset=utf-8,a%20b%2Cc", 0, "a b,c"},
      {"data:,plain%zz", 0, "plain%zz"},
      {"data:,", 0, ""},
      {"data:text/plain;base64,@@@@", AVERR_INVALIDDATA, nullptr},
      {"data:text/plain;base64,Y", AVERR_INVALIDDATA, nullptr},
      {"data:nocomma", AVERR_INVAL, nullptr},
      {"data:notype,x", AVERR_INVAL, nullptr},
  };
  // One capture spans all the cases, so the messages can be checked together after the loop.
  LogCapture log{LOG_TRACE};
  for (const Case &c : cases) {
    Bytes got;
    EXPECT_EQ(read_url(c.url, &got), c.err) << c.url;
    if (c.payload) {
      EXPECT_EQ(text(got), c.payload) << c.url;
    }
  }
  EXPECT_TRUE(log.has("No ',' delimiter in URI\n", LOG_ERROR));
  EXPECT_TRUE(log.has("Invalid content-type 'notype'\n", LOG_ERROR));
  EXPECT_TRUE(log.has("Invalid base64 in URI\n", LOG_ERROR));
}

TEST(SubfileProtocol, ReadsAndSeeksInsideTheRange) {
  TempDir tmp;
  const Bytes data = iokit::pattern(1000);
  const std::string path = tmp.write_file("in.ts", data);
  AVIOContext *s = nullptr;
  // start is included and end is not: the window covers bytes 100 to 199 of the file, and
  // positions inside it count from 0.
  ASSERT_EQ(ioctx_open(&s, ("subfile,,start,100,end,200,,:" + path).c_str(), IO_READ), 0);
  EXPECT_EQ(ioctx_size(s), 100);
  uint8_t buf[300];
  // The file goes on after byte 199, but the read must stop there.
  EXPECT_EQ(ioctx_read(s, buf, 300), 100);
  EXPECT_EQ(std::memcmp(buf, data.data() + 100, 100), 0);
  EXPECT_EQ(ioctx_seek(s, 50, SEEK_SET), 50);
  // Position 50 in the window is byte 100 + 50 of the file.
  EXPECT_EQ(ioctx_get_byte(s), data[150]);
  EXPECT_EQ(ioctx_close(s), 0);

  // An end beyond the inner resource: the size is what exists.
  ASSERT_EQ(ioctx_open(&s, ("subfile,,start,900,end,5000,,:" + path).c_str(), IO_READ), 0);
  // The window would run to 5000, but the file ends at 1000, which leaves 1000 - 900 = 100 bytes.
  EXPECT_EQ(ioctx_size(s), 100);
  EXPECT_EQ(ioctx_read(s, buf, 300), 100);
  EXPECT_EQ(ioctx_close(s), 0);

  LogCapture log{LOG_TRACE};
  // An end before the start is refused when opening, not turned into an empty window.
  EXPECT_EQ(ioctx_open(&s, ("subfile,,start,200,end,100,,:" + path).c_str(), IO_READ), AVERR_INVAL);
  EXPECT_EQ(ioctx_open(&s, "subfile,,start,1,,:pipe:", IO_READ), AVERR_INVAL);  // default list: file only
  EXPECT_TRUE(log.has("Protocol 'pipe' not on whitelist 'file'!\n", LOG_ERROR));
}

TEST(ConcatProtocol, PartsReadAndSoughtAsOne) {
  TempDir tmp;
  // The first and last parts are larger than a 32768-byte buffer and the middle one is only 5
  // bytes, so one refill may have to cross two boundaries. Together they make 110005 bytes.
  const Bytes a = iokit::pattern(40000, 1), b = iokit::pattern(5, 2), c = iokit::pattern(70000, 3);
  const std::string pa = tmp.write_file("a", a), pb = tmp.write_file("b", b), pc = tmp.write_file("c", c);
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  Bytes got;
  // The empty part between the two bars is skipped, and a part may name its own scheme.
  const std::string url = "concat:" + pa + "|" + pb + "||file:" + pc;
  ASSERT_EQ(read_url(url, &got), 0);
  EXPECT_EQ(got, all);

  AVIOContext *s = nullptr;
  ASSERT_EQ(ioctx_open(&s, url.c_str(), IO_READ), 0);
  EXPECT_EQ(ioctx_size(s), static_cast<int64_t>(all.size()));
  // The parts cover 0 to 39999, 40000 to 40004 and 40005 to 110004. The offsets visit the third,
  // second and first part, then the last byte of the first and the last byte of all, so seeks go
  // both ways across boundaries.
  for (int64_t at : {INT64_C(100000), INT64_C(40002), INT64_C(10), INT64_C(39999), INT64_C(110004)}) {
    ASSERT_EQ(ioctx_seek(s, at, SEEK_SET), at);
    ASSERT_EQ(ioctx_get_byte(s), all[static_cast<size_t>(at)]) << at;
  }
  URLContext *h = ioctx_get_urlctx(s);
  // These go to the connection itself: 110005 - 3 = 110002, then 2 further on gives 110004.
  EXPECT_EQ(urlctx_seek(h, -3, SEEK_END), static_cast<int64_t>(all.size()) - 3);
  EXPECT_EQ(urlctx_seek(h, 2, SEEK_CUR), static_cast<int64_t>(all.size()) - 1);
  EXPECT_EQ(ioctx_close(s), 0);

  // concatf takes the parts from a list file.
  const std::string list = tmp.write_file("list.txt", pa + "\n\n" + pb + "\r\n" + pc + "\n");
  // The list holds a blank line and one line ending in carriage return and newline; neither may
  // become part of a file name.
  ASSERT_EQ(read_url("concatf:" + list, &got), 0);
  EXPECT_EQ(got, all);

  LogCapture log{LOG_TRACE};
  EXPECT_EQ(read_url("concat:", &got), AVERR_INVAL);
  EXPECT_EQ(read_url("concat:" + pa + "|pipe:", &got), AVERR_INVAL);  // not on the default list
  // With no list path the failure is that of a missing file, while "concat:" without parts is an
  // invalid argument.
  EXPECT_EQ(read_url("concatf:", &got), AVERR_NOENT);
}

TEST(Md5Protocol, DigestOfWhatIsWritten) {
  TempDir tmp;
  struct Case {
    Bytes data;
    const char *hex;
  };
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  const Case cases[] = {
      {{}, "d41d8cd98f00b204e9800998ecf8427e"},
      {{'a', 'b', 'c'}, "900150983cd24fb0d6963f7d28e17f72"},
      {Bytes(fox.begin(), fox.end()), "9e107d9d372bb6826bd81d3542a419d6"},
      {Bytes(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const Case &c : cases) {
    // Every case writes to the same path, so each digest must replace the one before it.
    const std::string out = tmp.path("sum");
    ASSERT_EQ(write_url("md5:" + out, c.data), 0);
    // The file holds the digest as lower-case hex and a newline. The million-byte case arrives in
    // 200 slices, so it also checks that the digest carries over from one write to the next.
    EXPECT_EQ(text(TempDir::read_file(out)), std::string(c.hex) + "\n");
  }
}

TEST(TeeProtocol, WritesEveryChild) {
  TempDir tmp;
  const std::string keep = tmp.write_file("keep", "0123456789");
  const std::string fresh = tmp.path("fresh");
  const Bytes data = {'a', 'b', 'c'};
  // Children are separated by a bar, and options in brackets apply only to the child they precede.
  // keep therefore holds on to its last 7 bytes while fresh is written anew.
  ASSERT_EQ(write_url("tee:" + fresh + "|[truncate=0]" + keep, data), 0);
  EXPECT_EQ(text(TempDir::read_file(fresh)), "abc");
  EXPECT_EQ(text(TempDir::read_file(keep)), "abc3456789");
  LogCapture log{LOG_TRACE};
  EXPECT_EQ(write_url("tee:" + fresh + "|pipe:1", data), AVERR_INVAL);
  EXPECT_TRUE(log.has("Protocol 'pipe' not on whitelist 'crypto,file,http,https,httpproxy,rtmp,tcp,tls'!\n"));
  URLContext *h = nullptr;
  EXPECT_EQ(urlctx_open(&h, ("tee:" + fresh).c_str(), IO_READ, nullptr), AVERR_IO);  // output only
}

TEST(AsyncProtocol, ReadsAheadAndSeeks) {
  TempDir tmp;
  const Bytes data = iokit::pattern(6 << 20, 4);
  const std::string path = tmp.write_file("big", data);
  Bytes got;
  ASSERT_EQ(read_url("async:" + path, &got), 0);
  EXPECT_EQ(got, data);

  AVIOContext *s = nullptr;
  ASSERT_EQ(ioctx_open(&s, ("async:file:" + path).c_str(), IO_READ), 0);
  EXPECT_EQ(ioctx_size(s), static_cast<int64_t>(data.size()));
  // The offsets mix far jumps in both directions with a step of 70000 bytes forward and one of
  // 80000 back, so data read ahead for an earlier position must not be handed out for a later one.
  for (int64_t at : {INT64_C(5000000), INT64_C(100), INT64_C(3000000), INT64_C(3000000 + 70000), INT64_C(2990000)}) {
    ASSERT_EQ(ioctx_seek(s, at, SEEK_SET), at);
    uint8_t buf[64];
    ASSERT_EQ(ioctx_read(s, buf, 64), 64);
    ASSERT_EQ(std::memcmp(buf, data.data() + at, 64), 0) << at;
  }
  EXPECT_EQ(ioctx_close(s), 0);  // joins the reader thread
}

TEST(AsyncProtocol, InterruptEndsAWaitingRead) {
  int fds[2];
  // Nothing is ever written to this pipe, so the read below can end only through the hook.
  ASSERT_EQ(pipe(fds), 0);
  iokit::WatchedHook watched;
  const IOInterruptHook hook = watched.hook();
  URLContext *h = nullptr;
  ASSERT_EQ(urlctx_open(&h, ("async:pipe:" + std::to_string(fds[0])).c_str(), IO_READ, &hook), 0);
  // The wrapper passes on that the inner pipe is a stream.
  EXPECT_EQ(h->streamed, 1);
  // Stopped once the read has asked twice, so it has waited in between.
  const int asked = watched.asked.load();
  std::thread later([&] {
    watched.wait_asked(asked + 2);
    // From now on the hook answers that the operation should stop, which the read reports as
    // AVERR_EXIT.
    watched.stop = 1;
  });
  uint8_t buf[8];
  EXPECT_EQ(urlctx_read(h, buf, 8), AVERR_EXIT);
  later.join();
  // The write end is still open here, so closing cannot count on the pipe reaching its end; it has
  // to stop the background reading by itself.
  EXPECT_EQ(urlctx_close(h), 0);
  close(fds[1]);
  close(fds[0]);
}

TEST(CacheProtocol, MakesAStreamReadableAgain) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const Bytes data = iokit::pattern(300000, 6);
  // The data exceeds what a pipe holds, so it is fed from a second thread, and the write end is
  // closed to mark the end.
  std::thread writer([&] {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(fds[1], data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fds[1]);
  });
  AVIOContext *s = nullptr;
  ASSERT_EQ(ioctx_open(&s, ("cache:pipe:" + std::to_string(fds[0])).c_str(), IO_READ), 0);
  // The pipe alone is not seekable; the cache makes it so.
  EXPECT_EQ(s->seekable_bits & SEEKABLE_BYTES, SEEKABLE_BYTES);
  Bytes first(data.size());
  ASSERT_EQ(ioctx_read(s, first.data(), 200000), 200000);
  // Back to the start: served from the cache file.
  ASSERT_EQ(ioctx_seek(s, 0, SEEK_SET), 0);
  // At least the first 200000 bytes have already left the pipe and can come only from the cache.
  // The rest still has to be read from the pipe, so this one read crosses from one source to the
  // other.
  Bytes again(data.size());
  ASSERT_EQ(ioctx_read(s, again.data(), static_cast<int32_t>(data.size())), static_cast<int32_t>(data.size()));
  EXPECT_EQ(again, data);
  EXPECT_EQ(ioctx_seek(s, 10, SEEK_SET), 10);
  EXPECT_EQ(ioctx_get_byte(s), data[10]);
  EXPECT_EQ(ioctx_close(s), 0);
  writer.join();
  close(fds[0]);

  // Beyond what a stream can reach by reading ahead: refused.
  ASSERT_EQ(pipe(fds), 0);
  // 1000 bytes fit into the pipe, so no writer thread is needed here.
  ASSERT_EQ(write(fds[1], data.data(), 1000), 1000);
  ASSERT_EQ(ioctx_open(&s, ("cache:pipe:" + std::to_string(fds[0])).c_str(), IO_READ), 0);
  EXPECT_EQ(ioctx_get_byte(s), data[0]);
  // The write end is open and silent, so reading ahead to 500000 would wait forever. The seek must
  // fail at once instead.
  EXPECT_EQ(ioctx_seek(s, 500000, SEEK_SET), AVERR_NOSYS);
  EXPECT_EQ(ioctx_close(s), 0);
  close(fds[1]);
  close(fds[0]);

  TempDir tmp;
  const std::string path = tmp.write_file("f", data);
  Bytes got;
  // A seekable resource wrapped in the cache reads back unchanged too.
  ASSERT_EQ(read_url("cache:" + path, &got), 0);
  EXPECT_EQ(got, data);
}

}  // namespace
