#include "util/mem.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "util/error.h"

namespace {

// Restores the default limit whatever a test did.
class Mem : public testing::Test {
 protected:
  void TearDown() override { mem_set_max_alloc(INT_MAX); }
};

TEST_F(Mem, AlignmentZeroSizeAndLimit) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{17}, size_t{4096}}) {
    void *p = mem_alloc(size);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
    mem_free(p);
  }
  auto *z = static_cast<uint8_t *>(mem_alloc_zeroed(64));
  for (int i = 0; i < 64; i++) EXPECT_EQ(z[i], 0);
  mem_free(z);

  mem_set_max_alloc(100);
  EXPECT_EQ(mem_alloc(101), nullptr);
  void *p = mem_alloc(100);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(mem_realloc(p, 101), nullptr);  // the block stays the caller's
  mem_free(p);
  EXPECT_EQ(mem_strdup("this text is longer than the limit of one hundred bytes, which it must pass "
                       "to show that copies obey it too"),
            nullptr);
}

TEST_F(Mem, ArrayProductsMustFitIn32Bits) {
  EXPECT_EQ(mem_alloc_array(65536, 65536), nullptr);
  EXPECT_EQ(mem_alloc_array_zeroed(SIZE_MAX, 2), nullptr);
  size_t product = 0;
  EXPECT_EQ(mem_size_mult(65536, 65536, &product), AVERR_INVAL);
  EXPECT_EQ(mem_size_mult(65535, 65537, &product), 0);
  EXPECT_EQ(product, 65535u * 65537u);
  void *p = mem_alloc_array_zeroed(3, 5);
  ASSERT_NE(p, nullptr);
  mem_free(p);
}

TEST_F(Mem, InPlaceReallocationFreesAndNullsOnFailure) {
  void *p = mem_alloc(8);
  EXPECT_EQ(mem_realloc_in_place(&p, 0), 0);
  EXPECT_EQ(p, nullptr);
  p = mem_alloc(8);
  mem_set_max_alloc(1000);
  EXPECT_EQ(mem_realloc_in_place(&p, 2000), AVERR_NOMEM);
  EXPECT_EQ(p, nullptr);
  p = mem_alloc(8);
  EXPECT_EQ(mem_realloc_array_in_place(&p, 1000, 1000), AVERR_NOMEM);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(mem_realloc_array_in_place(&p, 0, 8), 0);  // an empty request is fine
  mem_free_and_null(&p);
  EXPECT_EQ(p, nullptr);
  // realloc_or_free frees the block when the size cannot be had.
  p = mem_alloc(8);
  EXPECT_EQ(mem_realloc_or_free(p, 65536, 65536), nullptr);
}

TEST_F(Mem, StringCopies) {
  char *s = mem_strdup("abc");
  EXPECT_STREQ(s, "abc");
  mem_free(s);
  EXPECT_EQ(mem_strdup(nullptr), nullptr);
  s = mem_strndup("abcdef", 3);
  EXPECT_STREQ(s, "abc");
  mem_free(s);
  // Stops at the NUL inside n and never reads past it.
  const char short_text[2] = {'x', 0};
  s = mem_strndup(short_text, 1000);
  EXPECT_STREQ(s, "x");
  mem_free(s);
  EXPECT_EQ(mem_dup(nullptr, 4), nullptr);
  auto *d = static_cast<char *>(mem_dup("xyz", 3));
  EXPECT_EQ(std::memcmp(d, "xyz", 3), 0);
  mem_free(d);
}

TEST_F(Mem, FastReallocGrowthRule) {
  uint32_t capacity = 0;
  void *p = mem_fast_realloc(nullptr, &capacity, 100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(capacity, 100u + 100 / 16 + 32);
  std::memcpy(p, "keep", 4);
  EXPECT_EQ(mem_fast_realloc(p, &capacity, 50), p);  // big enough: unchanged
  p = mem_fast_realloc(p, &capacity, 1000);
  EXPECT_EQ(capacity, 1000u + 1000 / 16 + 32);
  EXPECT_EQ(std::memcmp(p, "keep", 4), 0);
  // Growth is capped by the limit; above it the call fails but the old
  // block stays the caller's.
  mem_set_max_alloc(5000);
  void *q = mem_fast_realloc(p, &capacity, 4990);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(capacity, 5000u);
  EXPECT_EQ(mem_fast_realloc(q, &capacity, 6000), nullptr);
  EXPECT_EQ(capacity, 0u);
  mem_free(q);

  void *block = nullptr;
  uint32_t cap = 0;
  mem_fast_alloc_zeroed(&block, &cap, 10);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(cap, 10u + 0 + 32);
  for (uint32_t i = 0; i < cap; i++) EXPECT_EQ(static_cast<uint8_t *>(block)[i], 0);
  void *same = block;
  mem_fast_alloc(&block, &cap, 20);
  EXPECT_EQ(block, same);
  mem_fast_alloc(&block, &cap, 6000);  // above the limit
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(cap, 0u);
}

TEST_F(Mem, DynamicArraysDoubleAtPowersOfTwo) {
  void **items = nullptr;
  int count = 0;
  int values[10];
  for (int i = 0; i < 10; i++) ASSERT_EQ(mem_dynarray_add(&items, &count, &values[i]), 0);
  EXPECT_EQ(count, 10);
  for (int i = 0; i < 10; i++) EXPECT_EQ(items[i], &values[i]);
  mem_free_and_null(&items);

  // A failing growth in the freeing variant drops the array and the count.
  count = 0;
  ASSERT_EQ(mem_dynarray_add_or_free(&items, &count, &values[0]), 0);
  mem_set_max_alloc(4);
  EXPECT_EQ(mem_dynarray_add_or_free(&items, &count, &values[1]), AVERR_NOMEM);
  EXPECT_EQ(items, nullptr);
  EXPECT_EQ(count, 0);
  mem_set_max_alloc(INT_MAX);

  int32_t *elements = nullptr;
  int n = 0;
  for (int32_t i = 0; i < 5; i++) {
    auto *slot = static_cast<int32_t *>(mem_dynarray_add_element(&elements, &n, sizeof(int32_t), &i));
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(*slot, i);
  }
  EXPECT_EQ(n, 5);
  EXPECT_EQ(elements[4], 4);
  // Capacity times element size must stay within INT_MAX.
  n = 4;
  EXPECT_EQ(mem_dynarray_add_element(&elements, &n, INT_MAX / 4, nullptr), nullptr);
  EXPECT_EQ(elements, nullptr);
  EXPECT_EQ(n, 0);
}

}  // namespace
