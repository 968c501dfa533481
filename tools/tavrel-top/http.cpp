// Portable.
#include "tools/tavrel-top/http.h"

#include <algorithm>

#include "tools/tavrel-top/format.h"

namespace tavrel::top {
namespace {

bool HasPrefixIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (AsciiLower(text[i]) != prefix[i]) return false;
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

// A token as HTTP defines one, for the method.
bool IsToken(std::string_view text) {
  // The check for emptiness is needed because all_of holds for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

}  // namespace

HeadState ParseRequestHead(std::string_view received, Request* request) {
  // Empty lines before the request line are skipped; they count towards the
  // head's size.
  size_t start = 0;
  while (start < kMaxRequestHead) {
    if (start < received.size() && received[start] == '\n') {
      ++start;
    } else if (start + 1 < received.size() && received[start] == '\r' &&
               received[start + 1] == '\n') {
      start += 2;
    } else {
      break;
    }
  }
  // The end of the head: the first empty line after the request line. A CR
  // must end a line: one followed by anything but LF is refused at once,
  // rather than waited on for an end that never comes.
  const size_t limit = std::min(received.size(), kMaxRequestHead);
  size_t end = std::string_view::npos;
  size_t lineStart = start;
  for (size_t at = start; at < limit && end == std::string_view::npos; ++at) {
    if (received[at] == '\r') {
      if (at + 1 < received.size() && received[at + 1] != '\n') return HeadState::kMalformed;
    } else if (received[at] == '\n') {
      const size_t length = at - lineStart;
      if (length == 0 || (length == 1 && received[lineStart] == '\r')) end = at + 1;
      lineStart = at + 1;
    }
  }
  if (end == std::string_view::npos) {
    return received.size() >= kMaxRequestHead ? HeadState::kTooLarge : HeadState::kIncomplete;
  }

  std::string_view head = received.substr(start, end - start);
  const auto nextLine = [&head] {
    const size_t newline = head.find('\n');
    std::string_view line = head.substr(0, newline);
    head.remove_prefix(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  // METHOD SP TARGET SP HTTP/1.x
  const std::string_view line = nextLine();
  const size_t firstSpace = line.find(' ');
  const size_t secondSpace = line.find(' ', firstSpace + 1);
  if (firstSpace == std::string_view::npos || secondSpace == std::string_view::npos ||
      line.find(' ', secondSpace + 1) != std::string_view::npos) {
    return HeadState::kMalformed;
  }
  const std::string_view method = line.substr(0, firstSpace);
  std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  // HTTP/DIGIT.DIGIT, case-sensitive.
  const std::string_view version = line.substr(secondSpace + 1);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!IsToken(method) || target.empty() || version.size() != 8 ||
      version.substr(0, 5) != "HTTP/" || !digit(version[5]) || version[6] != '.' ||
      !digit(version[7])) {
    return HeadState::kMalformed;
  }
  if (version[5] != '1') return HeadState::kVersionUnsupported;
  // The absolute form, which a server must accept: scheme://authority, then
  // the path and query as in the origin form.
  for (const std::string_view scheme : {"http://", "https://"}) {
    if (!HasPrefixIgnoringCase(target, scheme)) continue;
    target.remove_prefix(scheme.size());
    const size_t pathAt = std::min(target.find_first_of("/?#"), target.size());
    if (pathAt == 0) return HeadState::kMalformed;  // no host
    target.remove_prefix(pathAt);
    break;
  }
  Request parsed;
  parsed.method = std::string(method);
  parsed.path = std::string(target.substr(0, target.find_first_of("?#")));
  if (parsed.path.empty()) parsed.path = "/";
  // Every header line is a field, name:value, with no whitespace before the
  // colon and none folded onto the line before. HTTP/1.1 (and any later
  // 1.x) names its host exactly once.
  size_t hosts = 0;
  for (std::string_view header = nextLine(); !header.empty(); header = nextLine()) {
    const size_t colon = header.find(':');
    if (colon == std::string_view::npos || !IsToken(header.substr(0, colon))) {
      return HeadState::kMalformed;
    }
    if (HasPrefixIgnoringCase(header, "host:")) ++hosts;
    if (HasPrefixIgnoringCase(header, "accept:")) {
      std::string_view value = header.substr(7);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      if (!parsed.accept.empty()) parsed.accept += ',';
      parsed.accept += value;
    }
  }
  if (hosts > 1 || (hosts == 0 && version[7] != '0')) return HeadState::kMalformed;
  *request = std::move(parsed);
  return HeadState::kComplete;
}

std::string Response(int status, std::string_view contentType, std::string_view extraHeaders,
                     std::string_view body, bool withBody) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  out += "Content-Type: ";
  out += contentType;
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  out += extraHeaders;
  out += "\r\n";
  if (withBody) out += body;
  return out;
}

std::string ErrorResponse(int status, bool withBody) {
  const std::string body = std::string(Reason(status)) + "\n";
  return Response(status, "text/plain; charset=utf-8", status == 405 ? "Allow: GET, HEAD\r\n" : "",
                  body, withBody);
}

}  // namespace tavrel::top
