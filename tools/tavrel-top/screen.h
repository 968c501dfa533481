// The full screen: what the user chose to see, the frame drawn from a
// reading, and what each key does. Portable and free of system calls.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/tavrel-top/keys.h"
#include "tools/tavrel-top/shares.h"

namespace tavrel::top {

struct View {
  RowChoice rows;              // the unit, the order, the filter, idle rows
  bool editingFilter = false;  // after '/', until Enter or Esc
  bool paused = false;
  bool help = false;
  std::string hint;            // one line about the last key; "": none
  size_t scroll = 0;           // rows scrolled past; the frame keeps it in range
  size_t page = 1;             // the rows the last frame had room for
};

// The frame for a reading (null: none yet, the frame shown while waiting
// for it): at most `height` lines of at most `width` cells (format.h),
// paths shortened in the middle to fit, at most maxRows process rows. The
// header's words are never cut down to 40 columns, the bars are made
// narrower instead; below that a line is cut at the width. Puts
// view->scroll in range and records the rows shown in view->page.
std::vector<std::string> ScreenLines(const Reading* reading, View* view, size_t width,
                                     size_t height, size_t maxRows);

// What a key does to the view: true for the key that quits. The help closes
// on any key, which does nothing else; while the filter is typed, keys edit
// it. An unknown key leaves a hint.
bool HandleKey(View* view, Key key);

// The lines of the help, every key listed; none wider than 39 columns.
extern const std::vector<std::string> kHelpLines;

}  // namespace tavrel::top
