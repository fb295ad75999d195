#pragma once
// What an HTTP request -> reply function answers: status, type, a body held whole or made piece
// by piece while it is sent. The server frames it (length, keep-alive, HEAD).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "cmd/ozn/counters/counters.h"
#include "cmd/ozn/http/heldmemory.h"

namespace ozn {

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kApplicationJSON = "application/json";
inline constexpr std::string_view kTextHTML = "text/html; charset=utf-8";

// A reply body made piece by piece while it is sent, for a body too large to hold whole; its
// length is known before the first piece. A large piece takes a while to make, and dropping the
// source may free much (the last reference to a replaced state), so the server does both off
// its event loops.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual uint64_t size() const noexcept = 0;
  // Writes the next bytes into out and returns how many; 0 once all size() bytes are written
  // (or when out is empty).
  virtual size_t fill(std::span<char> out) = 0;
  // Memory the source keeps alive beyond its own (a replaced state of the cache): counted against
  // the server's budget with the connection while it sends the body. Null when none.
  virtual std::shared_ptr<HeldMemory::Pin> pin() const { return nullptr; }
};

// What the router or a handler answers; the server frames it (length, keep-alive, HEAD).
struct Reply {
  unsigned status = 200;
  std::string_view contentType;  // always a static text: one of the above, or the metrics one
  std::string body;
  std::string location;          // set on redirects only; never holds CR, LF or NUL
  bool closeConnection = false;  // set when the request could not be understood
  counters::HTTPRoute route = counters::HTTPRoute::Index;  // what answered, for counting
  std::unique_ptr<BodySource> stream;  // when set, the body instead of body (which is empty)
};

// The whole body of a reply, held or streamed (the stream is used up).
std::string takeBody(Reply& reply);

}  // namespace ozn
