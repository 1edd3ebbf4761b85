/*
 * Checks that registry_at walks a null-terminated table of record pointers and then the list an
 * optional callback returns. The walk helper gathers ids until the null result, so the tests
 * compare both order and content, with an integer cursor and with an opaque pointer.
 */
#include "util/registry.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Record {
  int id;
};

const Record kA{1}, kB{2}, kX{10}, kY{11};
const Record *const kTable[] = {&kA, &kB, nullptr};
const Record *const kExtraList[] = {&kX, &kY, nullptr};

const Record *const *two_extras() { return kExtraList; }
// A callback returning a null list must act like a null callback: both walks give 1, 2.
const Record *const *no_extras() { return nullptr; }

std::vector<int> walk(RegistryExtras<Record> extras) {
  std::vector<int> ids;
  uintptr_t cursor = 0;
  while (const Record *r = registry_at(kTable, extras, &cursor)) ids.push_back(r->id);
  // Past the end the cursor stays put, so a further call is still the end.
  const uintptr_t end = cursor;
  EXPECT_EQ(registry_at(kTable, extras, &cursor), nullptr);
  EXPECT_EQ(cursor, end);
  return ids;
}

TEST(RegistryWalk, FixedTableThenTheSeamsListInOrder) {
  EXPECT_EQ(walk(nullptr), (std::vector<int>{1, 2}));
  EXPECT_EQ(walk(no_extras), (std::vector<int>{1, 2}));
  EXPECT_EQ(walk(two_extras), (std::vector<int>{1, 2, 10, 11}));
}

TEST(RegistryWalk, OpaqueIteratorWalksTheSameRecords) {
  std::vector<int> ids;
  void *iterator = nullptr;
  while (const Record *r = registry_at(kTable, two_extras, &iterator)) ids.push_back(r->id);
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 10, 11}));
  EXPECT_EQ(registry_at(kTable, two_extras, &iterator), nullptr);
}

}  // namespace
