// The intrusive list, and the invariant checks that stop a process before a
// broken link is written through.

#include "base/intrusive_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrel::testing {
namespace {

struct Element {
  int value = 0;
  Element* previous = nullptr;
  Element* next = nullptr;
};
using List = IntrusiveList<Element, &Element::previous, &Element::next>;

std::vector<int> Values(const List& list) {
  std::vector<int> values;
  for (const Element* e = list.front(); e != nullptr; e = List::NextOf(e)) values.push_back(e->value);
  return values;
}

TEST(IntrusiveListTest, KeepsOrderThroughEveryChange) {
  Element e[6];
  for (int i = 0; i < 6; ++i) e[i].value = i;
  List list;
  List other;
  list.PushBack(&e[1]);
  list.PushFront(&e[0]);
  list.PushBack(&e[2]);
  other.PushBack(&e[3]);
  other.PushBack(&e[4]);
  list.Splice(other);
  EXPECT_TRUE(other.empty());
  EXPECT_EQ(Values(list), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(list.Remove(&e[2]), &e[3]);
  list.Replace(&e[4], &e[5]);
  list.Remove(&e[0]);
  EXPECT_EQ(Values(list), (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(list.back(), &e[5]);
  for (int i : {0, 2, 4}) {
    EXPECT_EQ(e[i].previous, nullptr);
    EXPECT_EQ(e[i].next, nullptr);
  }
}

#ifndef NDEBUG
// Each misuse would leave links pointing at an element that is elsewhere or
// gone; the check stops the process first and names what broke. (Static
// storage: each case runs in a child of its own, which it ends.)
TEST(IntrusiveListDeathTest, BrokenLinksStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*misuse)();
  } const cases[] = {
      {"an element added twice",
       [] {
         static Element e[2];
         static List list;
         list.PushBack(&e[0]);
         list.PushBack(&e[1]);
         list.PushBack(&e[0]);
       }},
      {"the only element added again",
       [] {
         static Element e;
         static List list;
         list.PushFront(&e);
         list.PushFront(&e);
       }},
      {"an element removed from a list it is not in",
       [] {
         static Element e[2];
         static List list;
         static List other;
         list.PushBack(&e[0]);
         other.PushBack(&e[1]);
         list.Remove(&e[1]);
       }},
      {"an element removed twice",
       [] {
         static Element e[3];
         static List list;
         for (Element& each : e) list.PushBack(&each);
         list.Remove(&e[1]);
         list.Remove(&e[1]);
       }},
      {"a replacement that is in a list",
       [] {
         static Element e[3];
         static List list;
         for (Element& each : e) list.PushBack(&each);
         list.Replace(&e[0], &e[2]);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.misuse(), "invariant broken");
  }
}
#endif

}  // namespace
}  // namespace tavrel::testing
