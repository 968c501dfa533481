// The little of HTTP/1.1 that serving /metrics takes: reading a request's
// head and writing a whole response. Portable and free of system calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel::top {

// A request head larger than this is refused: a scraper's is well under a
// kilobyte.
constexpr size_t kMaxRequestHead = 8192;

struct Request {
  std::string method;
  std::string path;    // the target without its query
  std::string accept;  // every Accept header, joined by commas
};

enum class HeadState {
  kIncomplete,  // no empty line yet: wait for more
  kComplete,    // *request filled in
  kMalformed,   // not an HTTP/1.x request line
  kTooLarge,    // no end within kMaxRequestHead bytes
};

// Reads the head at the start of `received` (the request line and headers,
// up to the empty line, lines ended by CRLF or LF). Whatever follows it is
// left alone: the answer closes the connection.
HeadState ParseRequestHead(std::string_view received, Request* request);

// A whole response with the connection closed after it: status line,
// Content-Type, Content-Length, Connection: close, the extra header lines
// (each ending in CRLF), then the body.
std::string Response(int status, std::string_view contentType, std::string_view extraHeaders,
                     std::string_view body);

// The response to a request for a path other than /metrics (404), with a
// method other than GET (405), or to a head that was not HTTP (400) or was
// too large (431).
std::string ErrorResponse(int status);

}  // namespace tavrel::top
