// The truncating copy and format: what lands in the buffer, and the result.

#include "text/bounded_string.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrel {
namespace {

// A buffer of 8 characters filled with 'x', so that untouched places show.
struct Buffer {
  WCHAR text[8];
  Buffer() {
    for (WCHAR& c : text) c = u'x';
  }
  std::u16string Contents() const { return std::u16string(text, 8); }
};

struct BoundedCase {
  size_t capacity;
  const char16_t* source;
  const char16_t* expected;  // all 8 characters of the buffer afterwards
  HRESULT formatResult;
};

// Capacity 0 writes nothing; 1 a lone NUL; an exact fit keeps every
// character; a longer text is cut to capacity - 1, or one less where that
// would part a UTF-16 pair; the rest stays untouched.
const BoundedCase kCases[] = {
    {0, u"abc", u"xxxxxxxx", STRSAFE_E_INVALID_PARAMETER},
    {1, u"abc", u"\0xxxxxxx", STRSAFE_E_INSUFFICIENT_BUFFER},
    {4, u"abc", u"abc\0xxxx", S_OK},
    {3, u"abc", u"ab\0xxxxx", STRSAFE_E_INSUFFICIENT_BUFFER},
    {8, u"abc", u"abc\0xxxx", S_OK},
    {5, u"", u"\0xxxxxxx", S_OK},
    // A cut never parts the two halves of a UTF-16 pair: it falls before it.
    {3, u"a\U0001F600", u"a\0xxxxxx", STRSAFE_E_INSUFFICIENT_BUFFER},
    {4, u"a\U0001F600", u"a\U0001F600\0xxxx", S_OK},
    {3, u"\U0001F600b", u"\U0001F600\0xxxxx", STRSAFE_E_INSUFFICIENT_BUFFER},
    // A lone high surrogate that exactly fills the last place ends the text:
    // nothing follows it to part from, and it is kept.
    {3, u"a\xD800", u"a\xD800\0xxxxx", S_OK},
};

std::u16string Expected(const char16_t* text) { return std::u16string(text, 8); }

TEST(BoundedCopy, CopiesAtMostCapacityLessOneAndTerminates) {
  for (const auto& c : kCases) {
    Buffer buffer;
    BoundedCopy(buffer.text, c.capacity, c.source);
    EXPECT_EQ(buffer.Contents(), Expected(c.expected)) << "capacity " << c.capacity;
  }
  Buffer buffer;
  BoundedCopy(buffer.text, kMaxBoundedCapacity + 1, u"abc");
  EXPECT_EQ(buffer.Contents(), Expected(u"xxxxxxxx"));
}

TEST(BoundedFormat, FormatsAtMostCapacityLessOneAndReportsTruncation) {
  for (const auto& c : kCases) {
    Buffer buffer;
    EXPECT_EQ(BoundedFormat(buffer.text, c.capacity, u"%s", c.source), c.formatResult)
        << "capacity " << c.capacity;
    EXPECT_EQ(buffer.Contents(), Expected(c.expected)) << "capacity " << c.capacity;
  }
  Buffer buffer;
  EXPECT_EQ(BoundedFormat(buffer.text, kMaxBoundedCapacity + 1, u"%s", u"abc"),
            STRSAFE_E_INVALID_PARAMETER);
  EXPECT_EQ(buffer.Contents(), Expected(u"xxxxxxxx"));
}

TEST(BoundedFormat, JoinsWideStrings) {
  Buffer buffer;
  EXPECT_EQ(BoundedFormat(buffer.text, 8, u"%s\\%s", u"C:", u"ab"), S_OK);
  EXPECT_EQ(buffer.Contents(), Expected(u"C:\\ab\0xx"));
  EXPECT_EQ(BoundedFormat(buffer.text, 8, u"%s%s", u"D:", u"\\Tools"), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(buffer.Contents(), Expected(u"D:\\Tool\0"));
}

}  // namespace
}  // namespace tavrel
