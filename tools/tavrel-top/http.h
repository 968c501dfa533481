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
  // The target's path without its query; of an absolute-form target
  // ("http://host:port/metrics") the path alone, "/" when it has none.
  std::string path;
  std::string accept;  // every Accept header, joined by commas
};

enum class HeadState {
  kIncomplete,  // no empty line yet: wait for more
  kComplete,    // *request filled in
  // Not an HTTP/1.x request line, a CR not ending a line, a header line
  // that is no field (no name, whitespace before its colon, a folded line),
  // or an HTTP/1.1 request without exactly one Host.
  kMalformed,
  kTooLarge,            // no end within kMaxRequestHead bytes
  kVersionUnsupported,  // HTTP/ of another major version (2.0, 0.9, ...)
};

// Reads the head at the start of `received` (the request line and headers,
// up to the empty line, lines ended by CRLF or LF; empty lines before the
// request line are skipped, as HTTP/1.1 asks of a robust server). A CR that
// is not followed by LF makes the head malformed as soon as it is seen.
// Whatever follows the head is left alone: the answer closes the connection.
HeadState ParseRequestHead(std::string_view received, Request* request);

// A whole response with the connection closed after it: status line,
// Content-Type, Content-Length, Connection: close, the extra header lines
// (each ending in CRLF), then the body; for a HEAD request (withBody false)
// the same head, Content-Length that of the body, and no body.
std::string Response(int status, std::string_view contentType, std::string_view extraHeaders,
                     std::string_view body, bool withBody = true);

// The response to a request for a path that is not served (404), with a
// method other than GET or HEAD (405), or to a head that was not HTTP (400)
// or was too large (431).
std::string ErrorResponse(int status, bool withBody = true);

}  // namespace tavrel::top
