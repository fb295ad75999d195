#include "cmd/ozn/http/reply.h"

#include <array>

namespace ozn {

std::string takeBody(Reply& reply) {
  if (!reply.stream) return std::move(reply.body);
  std::string body;
  body.resize(reply.stream->size());
  size_t at = 0;
  while (at < body.size()) {
    const size_t n = reply.stream->fill(std::span<char>(body.data() + at, body.size() - at));
    if (n == 0) break;
    at += n;
  }
  body.resize(at);
  // Bytes past the announced length would be a fault of the source: kept, so it shows.
  std::array<char, 4096> more{};
  while (const size_t n = reply.stream->fill(more))
    body.append(more.data(), n);
  reply.stream.reset();
  return body;
}

}  // namespace ozn
