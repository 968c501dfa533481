// Portable.
#include "tools/tavrel-top/screen.h"

#include <algorithm>

#include "tools/tavrel-top/format.h"
#include "tools/tavrel-top/report.h"

namespace tavrel::top {

const std::vector<std::string> kHelpLines = {
    "Keys",
    "  h ?    this help",
    "  P      sort by CPU, busiest first",
    "  N      sort by process id",
    "  I      CPU% per processor or machine",
    "  i      hide or show idle processes",
    "  /      filter by path; Enter keeps",
    "  Esc    clear the filter",
    "  space  pause or go on",
    "  Up Down PgUp PgDn Home End: scroll",
    "  q      quit, as Ctrl-C does",
    "",
    "Any key closes this help.",
};

namespace {

constexpr char kGap[] = "   ";

// Items on as few lines as they fit in width, in their order, a gap between
// two on a line.
void AddFitted(const std::vector<std::string>& items, size_t width,
               std::vector<std::string>* lines) {
  std::string line;
  for (const std::string& item : items) {
    if (item.empty()) continue;
    if (line.empty()) {
      line = item;
    } else if (Columns(line) + Columns(kGap) + Columns(item) <= width) {
      line += kGap + item;
    } else {
      lines->push_back(line);
      line = item;
    }
  }
  if (!line.empty()) lines->push_back(line);
}

// The CPU and memory lines, their bars as wide as both lines allow, at most
// 30 cells; without bars where fewer than 5 cells would be left.
void AddLoadLines(const Sample& sample, size_t width, std::vector<std::string>* lines) {
  const std::string cpu = "CPU    " + PercentText(sample.cpu);
  const std::string memory = "Memory " + PercentText(sample.memory);
  const std::string of = OfProcessors(sample.processors);
  // " [" and "]" around the bar.
  const size_t fixed = std::max(Columns(cpu) + Columns(of), Columns(memory)) + 3;
  const size_t bar = width >= fixed + 5 ? std::min<size_t>(width - fixed, 30) : 0;
  const auto withBar = [bar](const std::string& head, const std::optional<int32_t>& value) {
    return bar == 0 ? head : head + " " + Bar(value.value_or(0), bar);
  };
  lines->push_back(withBar(cpu, sample.cpu) + of);
  lines->push_back(withBar(memory, sample.memory));
}

// The line under the header: a hint, the filter being typed, or the filter
// kept.
void AddMessage(const View& view, size_t shown, size_t width, std::vector<std::string>* lines) {
  if (!view.hint.empty()) {
    lines->push_back(view.hint);
  } else if (view.editingFilter) {
    const std::string label = "Filter: ";
    const std::string text = KeepEnd(Printable(view.rows.filter) + "_",
                                     width > Columns(label) ? width - Columns(label) : 0);
    AddFitted({label + text, "Enter keeps, Esc clears"}, width, lines);
  } else if (!view.rows.filter.empty()) {
    const std::string count = std::to_string(shown) + " shown";
    const std::string label = "Filter: ";
    const size_t room = width > Columns(label) ? width - Columns(label) : 0;
    AddFitted({label + ShortenMiddle(Printable(view.rows.filter), room), count,
               "Esc clears"},
              width, lines);
  } else {
    lines->push_back("");
  }
}

void Scroll(View* view, Key key) {
  const size_t page = std::max<size_t>(view->page, 1);
  switch (key) {
    case kKeyUp: view->scroll -= std::min<size_t>(view->scroll, 1); break;
    case kKeyDown: ++view->scroll; break;
    case kKeyPageUp: view->scroll -= std::min(view->scroll, page); break;
    case kKeyPageDown: view->scroll += page; break;
    case kKeyHome: view->scroll = 0; break;
    case kKeyEnd: view->scroll = SIZE_MAX / 2; break;  // put in range by the next frame
    default: break;
  }
}

void EditFilter(View* view, Key key) {
  std::string& filter = view->rows.filter;
  view->scroll = 0;
  if (key == kEscape) {
    filter.clear();
    view->editingFilter = false;
  } else if (key == kEnter) {
    view->editingFilter = false;
  } else if (key == kBackspace) {
    while (!filter.empty() && (static_cast<unsigned char>(filter.back()) & 0xC0) == 0x80) {
      filter.pop_back();
    }
    if (!filter.empty()) filter.pop_back();
  } else if (key >= kKeyUp) {
    Scroll(view, key);
  } else if (key >= 0x20 && key != 0x7F && !(key >= 0x80 && key < 0xA0)) {
    AppendUtf8(key, &filter);
  }
}

// A hint for a key that does nothing here; top's keys that have no match
// say why. The key as text the terminal only shows.
std::string Hint(Key key) {
  switch (key) {
    case 'M': return "M: no memory figures per process";
    case '1': return "1: no figures per processor";
    case 'c': return "c: the path is all the module knows";
    case 'd':
    case 's': return KeyName(key) + ": the module samples once a second";
    default: return Printable(KeyName(key)) + ": not a key here; h or ? lists them";
  }
}

}  // namespace

std::vector<std::string> ScreenLines(const Reading* reading, View* view, size_t width,
                                     size_t height, size_t maxRows) {
  std::vector<std::string> lines;
  AddFitted({"tavrel-top", view->paused ? "paused" : "", "h: help", "q: quit"}, width, &lines);
  if (reading == nullptr && !view->help) {
    lines.push_back("waiting for the first sample\xE2\x80\xA6");
  } else if (reading != nullptr) {
    const Sample& sample = reading->sample;
    AddLoadLines(sample, width, &lines);
    AddFitted({"Processes " + std::to_string(sample.processes.size()),
               ShareUnitText(view->rows.unit, sample.processors),
               view->rows.order == Order::kPid ? "sorted by PID" : "",
               view->rows.idleHidden ? "idle hidden" : ""},
              width, &lines);
  }
  if (view->help) {
    lines.push_back("");
    lines.insert(lines.end(), kHelpLines.begin(), kHelpLines.end());
  } else if (reading != nullptr) {
    std::vector<RankedRow> rows = RankRows(*reading, view->rows);
    if (rows.size() > maxRows) rows.resize(maxRows);
    AddMessage(*view, rows.size(), width, &lines);
    lines.push_back(kColumnHeading);
    const size_t room = height > lines.size() ? height - lines.size() : 0;
    view->page = std::max<size_t>(room, 1);
    view->scroll = std::min(view->scroll, rows.size() > room ? rows.size() - room : 0);
    for (size_t i = view->scroll; i < std::min(rows.size(), view->scroll + room); ++i) {
      const std::string prefix = RowPrefix(rows[i]);
      const size_t pathWidth = width > prefix.size() ? width - prefix.size() : 0;
      const std::string& path = rows[i].row->path;
      lines.push_back(prefix + ShortenMiddle(path.empty() ? "-" : Printable(path), pathWidth));
    }
  }
  if (lines.size() > height) lines.resize(height);
  for (std::string& line : lines) {
    if (Columns(line) > width) line = FirstColumns(line, width);
  }
  return lines;
}

bool HandleKey(View* view, Key key) {
  view->hint.clear();
  if (view->help) {
    view->help = false;
    return false;
  }
  if (view->editingFilter) {
    EditFilter(view, key);
    return false;
  }
  switch (key) {
    case 'q':
    case 'Q': return true;
    case 'h':
    case '?': view->help = true; break;
    case 'P':
      view->rows.order = Order::kCpu;
      view->scroll = 0;
      break;
    case 'N':
      view->rows.order = Order::kPid;
      view->scroll = 0;
      break;
    case 'I':
      view->rows.unit =
          view->rows.unit == ShareUnit::kProcessor ? ShareUnit::kMachine : ShareUnit::kProcessor;
      break;
    case 'i':
      view->rows.idleHidden = !view->rows.idleHidden;
      view->scroll = 0;
      break;
    case '/':
      view->editingFilter = true;
      view->scroll = 0;
      break;
    case kEscape:
      view->rows.filter.clear();
      view->scroll = 0;
      break;
    case ' ': view->paused = !view->paused; break;
    case kKeyUp:
    case kKeyDown:
    case kKeyPageUp:
    case kKeyPageDown:
    case kKeyHome:
    case kKeyEnd: Scroll(view, key); break;
    case kEnter:
    case 0x0C: break;  // Ctrl-L: drawn again, as after every key
    default: view->hint = Hint(key);
  }
  return false;
}

}  // namespace tavrel::top
