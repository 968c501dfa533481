// The ways tavrel-top writes a reading out when it does not draw the full
// screen: plain lines and a JSON object; and the pieces of text both share
// with the screen. Portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/tavrel-top/sample.h"
#include "tools/tavrel-top/shares.h"

namespace tavrel::top {

// {"time":"2026-11-01T08:05:09.042Z","cpu":N,"memory":N,"processors":N,
// "shareOf":"processor","processCount":N,"processes":[{"pid":N,"cpu":N,
// "share":N.N,"cpuSeconds":N.N,"path":"..."},...]} and a newline: the
// processes busiest first (RankRows by CPU), at most maxRows of them,
// processCount counting all; "cpu" is the module's own figure, "share" the
// one of the unit named by "shareOf" ("processor" or "machine") with one
// decimal, "cpuSeconds" the record's CPU time; null for a figure not known.
std::string JsonLine(const Reading& reading, ShareUnit unit, size_t maxRows);

// A header line, a column heading, at most maxRows process rows, busiest
// first, with their whole paths, and an empty line.
std::string PlainText(const Reading& reading, ShareUnit unit, size_t maxRows);

// "37%", right-aligned in four columns; "  -%" for none.
std::string PercentText(const std::optional<int32_t>& value);
// " of 16 processors", or "" when the count is not known.
std::string OfProcessors(uint32_t processors);
// What the shares are of: "CPU% of one processor", "CPU% of all 16
// processors".
std::string ShareUnitText(ShareUnit unit, uint32_t processors);
// A process row's columns before its path: its id and share.
std::string RowPrefix(const RankedRow& row);
// The column heading that goes with RowPrefix.
extern const char kColumnHeading[];

// utf8 with every control character (C0, DEL, C1) replaced by '?', so that
// text from the system cannot move the cursor or change the terminal.
std::string Printable(const std::string& utf8);

}  // namespace tavrel::top
