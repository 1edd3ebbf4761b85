// The protocol layer: selection, URL options, white and black lists, the
// transfer loop, options reaching protocols, listings, URL splitting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "format/io/ioctx.h"
#include "format/io/protocol_list.h"
#include "format/io/url.h"
#include "support/io_test_kit.h"
#include "util/dict.h"
#include "util/error.h"
#include "util/log.h"
#include "util/mem.h"
#include "util/option.h"

namespace {

using iokit::kit_reset;
using iokit::kit_script;

// The scripted protocol keeps its settings and call counters in one shared place. Resetting them
// before each test lets a test expect exact counts such as one open and no close.
class UrlTest : public ::testing::Test {
 protected:
  void SetUp() override { kit_reset(); }
};

// Allocates a context without connecting it and reports which protocol was chosen, or "" for none.
// The text lives in a static string, so it outlasts the context but is overwritten by the next
// call: compare it before calling again.
const char *selected(const char *url, int *err) {
  URLContext *h = nullptr;
  *err = urlctx_alloc(&h, url, IO_READ, nullptr);
  static std::string name;
  name = h ? h->proto->name : "";
  urlctx_close(h);
  return name.c_str();
}

TEST_F(UrlTest, SchemeSelection) {
  struct Case {
    const char *url;
    const char *protocol;  // "" when none
  };
  const Case cases[] = {
      {"x.mkv", "file"},
      {"./a:b", "file"},  // the scheme-character run is only "."
      {"/abs/path.ts", "file"},
      {"file:x.mkv", "file"},
      {"file,name.ts", "file"},  // a plain path that starts with "file,"
      {"pipe:", "pipe"},
      {"fd:", "fd"},
      {"data:,x", "data"},
      {"kitnest+file:x", "kitnest"},  // nested-scheme flag
      {"kitproto+file:x", ""},        // no nested-scheme flag
      {"concat+file:x", ""},
      {"C:\\x.mkv", ""},  // no drive letters: the scheme C does not exist
      {"nosuch:x", ""},
  };
  for (const Case &c : cases) {
    int err = 0;
    EXPECT_STREQ(selected(c.url, &err), c.protocol) << c.url;
    // The first character of the expected name decides: for "" it is the terminating zero, and the
    // error is expected.
    EXPECT_EQ(err, *c.protocol ? 0 : AVERR_PROTOCOL_NOT_FOUND) << c.url;
  }
}

TEST_F(UrlTest, OverlongSchemeIsNotCutDown) {
  // In both cases the scheme has to be compared at full length. The second one, 8 + 192 = 200
  // characters, would pass if it were shortened to its beginning.
  int err = 0;
  EXPECT_STREQ(selected((std::string(127, 'k') + ":x").c_str(), &err), "");
  EXPECT_EQ(err, AVERR_PROTOCOL_NOT_FOUND);
  // 200 characters whose first 8 would name a protocol.
  EXPECT_STREQ(selected(("kitproto" + std::string(192, 'x') + ":x").c_str(), &err), "");
  EXPECT_EQ(err, AVERR_PROTOCOL_NOT_FOUND);
}

TEST_F(UrlTest, HttpsHintWhenMissing) {
  LogCapture log{LOG_TRACE};
  URLContext *h = nullptr;
  // The protocol is absent from the registered list, so the lookup fails like that of an unknown
  // name. The extra log line is what sets https apart.
  EXPECT_EQ(urlctx_alloc(&h, "https://example.org/", IO_READ, nullptr), AVERR_PROTOCOL_NOT_FOUND);
  EXPECT_TRUE(log.has(
      "https protocol not found, recompile Vidrax with openssl, gnutls or securetransport enabled.\n", LOG_WARNING));
}

TEST_F(UrlTest, SubfileOptionsInsideTheUrl) {
  URLContext *h = nullptr;
  // The character after "subfile," is the separator, here a comma again. Keys and values then take
  // turns: start, 100, end, 200. An empty key, seen as the doubled comma before the colon, closes
  // the list.
  ASSERT_EQ(urlctx_alloc(&h, "subfile,,start,100,end,200,,:in.ts", IO_READ, nullptr), 0);
  // The options are cut out of the stored URL, which leaves the scheme and the nested name.
  EXPECT_STREQ(h->url, "subfile:in.ts");
  int64_t start = 0, end = 0;
  // These options belong to the protocol's private data, a child object of the context, so a
  // search without SEARCH_CHILDREN would not find them.
  ASSERT_EQ(option_get_int(h, "start", SEARCH_CHILDREN, &start), 0);
  ASSERT_EQ(option_get_int(h, "end", SEARCH_CHILDREN, &end), 0);
  EXPECT_EQ(start, 100);
  EXPECT_EQ(end, 200);
  urlctx_close(h);

  // Any separator works.
  ASSERT_EQ(urlctx_alloc(&h, "subfile,|start|5||:x", IO_READ, nullptr), 0);
  EXPECT_STREQ(h->url, "subfile:x");
  urlctx_close(h);

  LogCapture log{LOG_TRACE};
  EXPECT_EQ(urlctx_alloc(&h, "subfile,,start,100,size,200,,:in.ts", IO_READ, nullptr), AVERR_INVAL);
  // A failed allocation also sets the pointer to null, so the stale value from the context closed
  // above is gone.
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(log.has("Key 'size' not found.\n", LOG_ERROR));
  EXPECT_TRUE(log.has("Error parsing options string ,,start,100,size,200,,:in.ts\n", LOG_ERROR));
  EXPECT_EQ(urlctx_alloc(&h, "subfile,,start,100,:in.ts", IO_READ, nullptr), AVERR_INVAL);  // no empty key
}

TEST_F(UrlTest, ProtocolsWithoutTheDirectionAreRefused) {
  LogCapture log{LOG_TRACE};
  URLContext *h = nullptr;
  // The direction is checked as early as the allocation. data can only be read here and md5 only
  // be written, so each fails in the opposite direction.
  EXPECT_EQ(urlctx_alloc(&h, "data:,x", IO_WRITE, nullptr), AVERR_IO);
  EXPECT_TRUE(log.has("Impossible to open the 'data' protocol for writing\n", LOG_ERROR));
  EXPECT_EQ(urlctx_alloc(&h, "md5:", IO_READ, nullptr), AVERR_IO);
  EXPECT_TRUE(log.has("Impossible to open the 'md5' protocol for reading\n", LOG_ERROR));
}

TEST_F(UrlTest, WhiteAndBlackLists) {
  URLContext *h = nullptr;
  {
    LogCapture log{LOG_TRACE};
    // The sixth argument is the whitelist and the seventh the blacklist.
    EXPECT_EQ(urlctx_open(&h, "kitproto:a", IO_READ, nullptr, nullptr, "file,data"), AVERR_INVAL);
    EXPECT_TRUE(log.has("Protocol 'kitproto' not on whitelist 'file,data'!\n", LOG_ERROR));
    EXPECT_EQ(urlctx_open(&h, "kitproto:a", IO_READ, nullptr, nullptr, "kitprot"), AVERR_INVAL);  // exact names
    EXPECT_EQ(urlctx_open(&h, "kitproto:a", IO_READ, nullptr, nullptr, nullptr, "file,kitproto"), AVERR_INVAL);
    EXPECT_TRUE(log.has("Protocol 'kitproto' on blacklist 'file,kitproto'!\n", LOG_ERROR));
  }
  // All three refusals happened before the protocol's own open function was called.
  EXPECT_EQ(kit_script().opens, 0);
  ASSERT_EQ(urlctx_open(&h, "kitproto:a", IO_READ, nullptr, nullptr, "data,kitproto"), 0);
  EXPECT_EQ(kit_script().last_whitelist, "data,kitproto");  // handed on for nested opens
  EXPECT_STREQ(h->protocol_whitelist, "data,kitproto");
  urlctx_close(h);

  // The list may also come in the option set.
  AVStrDict *opts = nullptr;
  // Passed as an ordinary option, the list has to work just like the argument: kitproto is not on
  // it and the open is refused.
  ASSERT_EQ(strdict_set(&opts, "protocol_whitelist", "file", 0), 0);
  LogCapture log{LOG_TRACE};
  EXPECT_EQ(urlctx_open(&h, "kitproto:a", IO_READ, nullptr, &opts), AVERR_INVAL);
  strdict_free(&opts);
}

TEST_F(UrlTest, NestedOpensAreNeverLessRestricted) {
  LogCapture log{LOG_TRACE};
  URLContext *h = nullptr;
  // The wrapper's own list reaches the protocol it opens.
  EXPECT_EQ(urlctx_open(&h, "kitnest+kitproto:x", IO_READ, nullptr, nullptr, "kitnest"), AVERR_INVAL);
  EXPECT_TRUE(log.has("Protocol 'kitproto' not on whitelist 'kitnest'!\n", LOG_ERROR));
  // The wrapper and the protocol inside it both need to be on the list; with "kitnest" alone the
  // inner open was refused above.
  ASSERT_EQ(urlctx_open(&h, "kitnest+kitproto:x", IO_READ, nullptr, nullptr, "kitnest,kitproto"), 0);
  // The wrapper strips its own "kitnest+" and opens the rest.
  EXPECT_EQ(kit_script().last_url, "kitproto:x");
  urlctx_close(h);

  // A nested open that names no list inherits its parent's.
  URLContext *parent = nullptr;
  ASSERT_EQ(urlctx_open(&parent, "kitproto:p", IO_READ, nullptr, nullptr, "kitproto,file"), 0);
  // Set directly on the open parent, to see whether a child opened later takes it over along with
  // the list.
  parent->rw_timeout = 1234;
  URLContext *child = nullptr;
  EXPECT_EQ(urlctx_open(&child, "data:,x", IO_READ, nullptr, nullptr, nullptr, nullptr, parent), AVERR_INVAL);
  EXPECT_TRUE(log.has("Protocol 'data' not on whitelist 'kitproto,file'!\n", LOG_ERROR));
  // An empty list counts as no list, as null does in the call before. If it were taken literally,
  // a nested open could shake off the parent's restriction.
  ASSERT_EQ(urlctx_open(&child, "kitproto:c", IO_READ, nullptr, nullptr, "", nullptr, parent), 0);
  EXPECT_STREQ(child->protocol_whitelist, "kitproto,file");
  EXPECT_EQ(child->rw_timeout, 1234);
  urlctx_close(child);
  urlctx_close(parent);

  // A wrapper without a list of its own adopts its default one, so its
  // parts cannot reach further than the default allows.
  EXPECT_EQ(urlctx_open(&h, "concat:x.bin|kitproto:y", IO_READ, nullptr), AVERR_NOENT);
  EXPECT_TRUE(log.has("Setting default whitelist 'concat,file,subfile'\n", LOG_DEBUG));
}

TEST_F(UrlTest, ConcatPartsOutsideTheDefaultListAreRefused) {
  // A writable array, because mkstemp replaces the X characters with the name it picked.
  char path[] = "/tmp/vidrax_url_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The first part has to be a real, readable file; otherwise the open would fail there and the
  // list would not be tested on the second part.
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  LogCapture log{LOG_TRACE};
  URLContext *h = nullptr;
  const std::string url = std::string("concat:") + path + "|kitproto:y";
  EXPECT_EQ(urlctx_open(&h, url.c_str(), IO_READ, nullptr), AVERR_INVAL);
  EXPECT_TRUE(log.has("Protocol 'kitproto' not on whitelist 'concat,file,subfile'!\n", LOG_ERROR));
  // The refused part did not get as far as its open function.
  EXPECT_EQ(kit_script().opens, 0);
  unlink(path);
}

TEST_F(UrlTest, TransferLoopRetriesAndGivesUp) {
  kit_script().data = iokit::pattern(100);
  // Before data comes out, the protocol answers that it would block 7 times and that it was
  // interrupted 2 times. A blocking read has to hide both from its caller.
  kit_script().again_before_each = 7;
  kit_script().intr_before_each = 2;
  URLContext *h = nullptr;
  // Opened for both directions, since the same context is used for the writes further down.
  ASSERT_EQ(urlctx_open(&h, "kitproto:", IO_READ_WRITE, nullptr), 0);
  uint8_t buf[100];
  EXPECT_EQ(urlctx_read(h, buf, 100), 100);
  EXPECT_EQ(kit_script().read_calls, 10);  // 2 interrupted calls, 7 that would block, 1 with data
  // The 100 bytes were used up by the read before, so the end is reported.
  EXPECT_EQ(urlctx_read(h, buf, 100), AVERR_EOF);

  // Non-blocking: the first answer is returned as it is.
  kit_script().read_calls = 0;
  h->flags |= IO_NONBLOCK;
  // Three blocked answers are waiting, yet a single call is expected: in this mode the loop must
  // not use up the others.
  kit_script().pending_again = 3;
  kit_script().pending_intr = 0;
  EXPECT_EQ(urlctx_read(h, buf, 10), AVERR_AGAIN);
  EXPECT_EQ(kit_script().read_calls, 1);
  // Back to blocking, since the two parts below are about the retry loop.
  h->flags &= ~IO_NONBLOCK;

  // Blocking for ever: the read/write time-out ends it.
  kit_script().again_forever = true;
  h->rw_timeout = 20000;
  EXPECT_EQ(urlctx_write(h, buf, 10), AVERR_IO);
  // The call went through several attempts before it gave up, so the failure is not simply the
  // first answer passed on.
  EXPECT_GT(kit_script().write_calls, 5);

  // The interrupt hook is asked before every attempt.
  std::atomic<int> stop{1};
  h->interrupt = iokit::flag_hook(&stop);
  kit_script().write_calls = 0;
  EXPECT_EQ(urlctx_write(h, buf, 10), AVERR_EXIT);
  EXPECT_EQ(kit_script().write_calls, 0);
  urlctx_close(h);
}

TEST_F(UrlTest, InterruptFromAnotherThreadStopsABlockedRead) {
  // Without the interrupt the read below would not come back.
  kit_script().again_forever = true;
  iokit::WatchedHook watched;
  const IOInterruptHook hook = watched.hook();
  URLContext *h = nullptr;
  ASSERT_EQ(urlctx_open(&h, "kitproto:", IO_READ, &hook), 0);
  // Stopped only once the read is past its quick retries and sleeping.
  const int asked = watched.asked.load();
  std::thread later([&] {
    // Eight more questions mean that the read has been round its loop several times, which ties
    // the moment to progress and not to a fixed delay.
    watched.wait_asked(asked + 8);
    watched.stop = 1;
  });
  uint8_t buf[4];
  EXPECT_EQ(urlctx_read(h, buf, 4), AVERR_EXIT);
  // Joined before watched goes out of scope, as the thread uses it by reference.
  later.join();
  urlctx_close(h);
}

TEST_F(UrlTest, ReadCompleteAndPacketLimits) {
  kit_script().data = iokit::pattern(1000);
  // Each read of the protocol yields at most 33 bytes, so filling 500 takes 15 full chunks, 495
  // bytes, and 5 more.
  kit_script().read_chunk = 33;
  kit_script().max_packet = 1500;
  URLContext *h = nullptr;
  ASSERT_EQ(urlctx_open(&h, "kitproto:", IO_READ_WRITE, nullptr), 0);
  std::vector<uint8_t> buf(2000);
  // A plain read returns after the first chunk, however much was asked for; urlctx_read_complete
  // goes on until the buffer is full or the data ends.
  EXPECT_EQ(urlctx_read(h, buf.data(), 500), 33);
  EXPECT_EQ(urlctx_read_complete(h, buf.data(), 500), 500);
  // 33 + 500 = 533 bytes are gone, which leaves 1000 - 533 = 467.
  EXPECT_EQ(urlctx_read_complete(h, buf.data(), 500), 467);  // the end comes first
  // More than the packet limit of 1500 is refused as a whole before the protocol is called, not
  // split up. Exactly 1500 still passes below.
  EXPECT_EQ(urlctx_write(h, buf.data(), 2000), AVERR_IO);
  EXPECT_EQ(kit_script().write_calls, 0);
  EXPECT_EQ(urlctx_write(h, buf.data(), 1500), 1500);
  urlctx_close(h);

  // Opened again for reading alone, where even one byte must be refused.
  ASSERT_EQ(urlctx_open(&h, "kitproto:", IO_READ, nullptr), 0);
  EXPECT_EQ(urlctx_write(h, buf.data(), 1), AVERR_IO);  // not opened for writing
  urlctx_close(h);
}

TEST_F(UrlTest, FailedOpenNeverCallsClose) {
  kit_script().open_result = AVERR_NOENT;
  URLContext *h = nullptr;
  EXPECT_EQ(urlctx_open(&h, "kitproto:x", IO_READ, nullptr), AVERR_NOENT);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(kit_script().opens, 1);
  // A protocol whose open failed has nothing to close; calling its close function would make it
  // clean up a state it did not set up.
  EXPECT_EQ(kit_script().closes, 0);
  kit_script().open_result = 0;
  ASSERT_EQ(urlctx_open(&h, "kitproto:x", IO_READ, nullptr), 0);
  // This variant takes the address of the pointer and clears it, so the closed context cannot be
  // used again by mistake.
  EXPECT_EQ(urlctx_closep(&h), 0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(kit_script().closes, 1);
}

TEST_F(UrlTest, OptionsReachTheContextAndTheProtocol) {
  AVStrDict *opts = nullptr;
  // Three kinds of entries: knob belongs to the protocol, rw_timeout to the context, and the last
  // one to neither.
  ASSERT_EQ(strdict_set(&opts, "knob", "42", 0), 0);
  ASSERT_EQ(strdict_set(&opts, "rw_timeout", "5000", 0), 0);
  ASSERT_EQ(strdict_set(&opts, "nobody_takes_this", "1", 0), 0);
  URLContext *h = nullptr;
  ASSERT_EQ(urlctx_open(&h, "kitproto:x", IO_READ, nullptr, &opts), 0);
  EXPECT_EQ(h->rw_timeout, 5000);
  int64_t knob = 0;
  ASSERT_EQ(option_get_int(h, "knob", SEARCH_CHILDREN, &knob), 0);
  EXPECT_EQ(knob, 42);
  // Entries that were used are taken out of the caller's set, so what remains tells the caller
  // which options had no effect.
  EXPECT_EQ(strdict_count(opts), 1);  // only the unused entry is left
  EXPECT_NE(strdict_get(opts, "nobody_takes_this", nullptr, 0), nullptr);
  strdict_free(&opts);
  urlctx_close(h);

  // The byte I/O context reaches the connection's options as its child.
  AVIOContext *s = nullptr;
  ASSERT_EQ(ioctx_open(&s, "kitproto:x", IO_READ), 0);
  EXPECT_EQ(ioctx_get_urlctx(s)->proto->name, std::string("kitproto"));
  // Set through the byte I/O context, the option has to travel down to the connection, which is
  // its child.
  ASSERT_EQ(option_set(s, "rw_timeout", "777", SEARCH_CHILDREN), 0);
  AVStrDict *copied = nullptr;
  // Hands back the connection's options as text, with the value as it stands now and not as it was
  // at opening.
  ASSERT_EQ(ioctx_copy_url_options(s, &copied), 0);
  const AVStrDictEntry *e = strdict_get(copied, "rw_timeout", nullptr, 0);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->value, "777");
  strdict_free(&copied);
  EXPECT_EQ(ioctx_close(s), 0);
}

TEST_F(UrlTest, RegistryListings) {
  std::vector<std::string> input, output;
  // Cursor of the listing: it starts as null, moves on with each call and is null again at the
  // end, so the same variable serves the second loop.
  void *it = nullptr;
  while (const char *n = ioctx_enum_protocols(&it, 0)) input.push_back(n);
  EXPECT_EQ(it, nullptr);  // reset at the end
  while (const char *n = ioctx_enum_protocols(&it, 1)) output.push_back(n);
  // Order counts in this comparison. The protocols of the test kit follow after the built-in ones,
  // and kitnest is missing from the output list because it can only be read.
  const std::vector<std::string> want_in = {"async",   "cache", "concat", "concatf",  "crypto", "data", "fd", "file",
                                            "pipe",    "subfile", "tcp",  "tls",      "udp",    "udplite", "unix",
                                            "kitproto", "kitnest"};
  const std::vector<std::string> want_out = {"crypto", "fd",  "file",    "md5",  "pipe", "tee",
                                             "tcp", "tls",     "udp",  "udplite", "unix", "kitproto"};
  EXPECT_EQ(input, want_in);
  EXPECT_EQ(output, want_out);

  // First the whitelist and then the blacklist: file, pipe and tee without pipe leaves file and
  // tee.
  const AVProtocolDef **list = urlctx_list_protocols("file,pipe,tee", "pipe");
  ASSERT_NE(list, nullptr);
  std::vector<std::string> names;
  // The list ends with a null pointer. The caller frees the array itself; the definitions it
  // points to are not freed.
  for (const AVProtocolDef **p = list; *p; p++) names.push_back((*p)->name);
  mem_free(list);
  EXPECT_EQ(names, (std::vector<std::string>{"file", "tee"}));

  EXPECT_EQ(ioctx_protocol_class("file")->name, std::string("file"));
  // The name has to match as a whole, so a mere beginning finds nothing.
  EXPECT_EQ(ioctx_protocol_class("fil"), nullptr);
  EXPECT_EQ(ioctx_protocol_class("data"), nullptr);  // no options, no class
}

TEST_F(UrlTest, ProtocolsListingText) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(list_protocols(), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can match only at the very start, which makes this a test
  // for the beginning of the text.
  EXPECT_EQ(out.rfind("Supported file protocols:\nInput:\n  async\n  cache\n", 0), 0u) << out;
  // Pins down the change from inputs to outputs, including the place of the test kit's protocols
  // at the end of the first list.
  EXPECT_NE(out.find("  subfile\n  tcp\n  tls\n  udp\n  udplite\n  unix\n  kitproto\n  kitnest\nOutput:\n  crypto\n  fd\n  file\n  md5\n"),
            std::string::npos)
      << out;
}

TEST_F(UrlTest, ProtocolHelpTopic) {
  LogCapture log{LOG_TRACE};
  // A missing or unknown name still returns 0; the log message is the only sign of it.
  EXPECT_EQ(show_protocol_help(nullptr), 0);
  EXPECT_TRUE(log.has("No protocol name specified.\n", LOG_ERROR));
  EXPECT_EQ(show_protocol_help("nosuch"), 0);
  EXPECT_TRUE(log.has("Unknown protocol 'nosuch'.\n", LOG_ERROR));
  // Drops the two messages from above, so the text gathered next is the help alone.
  log.clear();
  EXPECT_EQ(show_protocol_help("file"), 0);
  // Joined into one string, so the search does not depend on how the help is divided into log
  // messages.
  std::string all;
  for (const auto &l : log.lines()) all += l.text;
  for (const char *text : {"truncate", "truncate existing files on write", "blocksize", "follow", "seekable"})
    EXPECT_NE(all.find(text), std::string::npos) << text << "\n" << all;
}

TEST(UrlSplit, Table) {
  struct Case {
    const char *url;
    const char *scheme, *credentials, *host;
    int port;
    const char *path;
  };
  // Brackets around an IPv6 address are removed, and a port that is not given comes back as -1. In
  // "a@b@c" the last '@' ends the credentials. Without a scheme the whole text is the path, while
  // "file:rel.ts", which lacks the two slashes, puts the rest into host.
  const Case cases[] = {
      {"http://user:pw@example.org:8080/a/b?c#d", "http", "user:pw", "example.org", 8080, "/a/b?c#d"},
      {"rtmp://[::1]:1935/app", "rtmp", "", "::1", 1935, "/app"},
      {"tcp://[fe80::1]/x", "tcp", "", "fe80::1", -1, "/x"},
      {"udp://host:1234", "udp", "", "host", 1234, ""},
      {"http://a@b@c/p", "http", "a@b", "c", -1, "/p"},
      {"plain/file.ts", "", "", "", -1, "plain/file.ts"},
      {"file:rel.ts", "file", "", "rel.ts", -1, ""},
      {"x://host?q", "x", "", "host", -1, "?q"},
  };
  for (const Case &c : cases) {
    char scheme[16], credentials[16], host[32], path[64];
    // Starts at 0 so that the expected -1 must have been written by the call.
    int port = 0;
    urlctx_split(scheme, sizeof scheme, credentials, sizeof credentials, host, sizeof host, &port, path, sizeof path,
                 c.url);
    EXPECT_STREQ(scheme, c.scheme) << c.url;
    EXPECT_STREQ(credentials, c.credentials) << c.url;
    EXPECT_STREQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_STREQ(path, c.path) << c.url;
  }
  // Outputs are cut to their sizes; missing ones are skipped.
  char host[4];
  int port = 0;
  // The 4 bytes hold "exa" and the terminator. Cutting the host does not disturb the parsing after
  // it: the port is still 81.
  urlctx_split(nullptr, 0, nullptr, 0, host, sizeof host, &port, nullptr, 0, "http://example.org:81/x");
  EXPECT_STREQ(host, "exa");
  EXPECT_EQ(port, 81);
}

TEST(UrlJoin, Table) {
  char out[64];
  EXPECT_EQ(urlctx_join(out, sizeof out, "http", "u:p", "example.org", 8080, "/%s?n=%d", "a", 3), 33);
  EXPECT_STREQ(out, "http://u:p@example.org:8080/a?n=3");
  // A host that contains colons gets brackets, as its end could not be told from the port
  // otherwise. A null format adds no path.
  urlctx_join(out, sizeof out, "tcp", nullptr, "::1", 99, nullptr);
  EXPECT_STREQ(out, "tcp://[::1]:99");
  // Empty credentials leave no '@' behind, and a port of -1 is left out.
  urlctx_join(out, sizeof out, "udp", "", "10.0.0.1", -1, "%s", "");
  EXPECT_STREQ(out, "udp://10.0.0.1");
  char small[10];
  // When the space runs out, the result is the length that was stored, not the length needed: 10
  // bytes hold 9 characters and the terminator.
  EXPECT_EQ(urlctx_join(small, sizeof small, "http", nullptr, "example.org", -1, "/x"), 9);
  EXPECT_STREQ(small, "http://ex");
}

}  // namespace
