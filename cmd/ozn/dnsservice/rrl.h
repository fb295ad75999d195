#pragma once
// Response rate limiting for DNS over UDP: one token bucket per source prefix (/24 for IPv4, /56
// for IPv6) in a table of fixed size, so the memory is the same whatever the number of sources.
// The UDP workers share one socket, so any of them may receive a given source's next query: they
// share one table too, and a bucket is updated with one compare-and-swap, never under a lock.
//
// Collisions: two prefixes whose keyed hash picks the same slot share it. A prefix takes a slot
// over only when the slot's bucket is full again (its last user has been quiet for as long as a
// whole bucket takes to refill), so no state that limits anyone is ever thrown away; until then
// the newcomer is counted against the bucket it found, and may be limited along with its owner.
// A collision therefore never lets a prefix past its rate; it can only make a prefix share one.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ozn {

// What the listener does with one reply about to go to a source.
enum class RrlVerdict : uint8_t {
  Send,  // within the rate: the reply goes as it is
  Slip,  // limited, sent as a header-only reply with TC=1 so a real resolver retries over TCP
  Drop,  // limited, nothing is sent
};

// The bucket key of a source address: its /24 (IPv4, IPv4-mapped IPv6 included) or its /56
// (IPv6), tagged with the family so the two never meet. Never 0.
uint64_t rrlPrefix(const sockaddr_storage& source);

class ResponseLimiter {
 public:
  static constexpr size_t kSlots = 65536;  // 2 MiB, allocated once

  // rate: responses per second per prefix, at least 1; a bucket holds a second's worth, so a
  // quiet source may send a burst of rate queries. slip: every slip-th limited reply to a prefix
  // is a Slip, the others Drop; 0 drops them all, 1 slips them all. seed keys the slot hash, so
  // which prefixes collide cannot be known from outside.
  ResponseLimiter(uint32_t rate, uint32_t slip, uint64_t seed);

  // The verdict for one reply to prefix at now (nanoseconds of a steady clock, the same clock
  // for every call). Safe to call from any number of threads at once; a call whose reading is
  // older than one another thread has already used on the slot is judged at its own, earlier
  // time, which can at most refuse it the bucket's last token.
  RrlVerdict decide(uint64_t prefix, int64_t nowNs);

  // The slot a prefix uses, below kSlots.
  size_t slotOf(uint64_t prefix) const;

 private:
  // A bucket as its theoretical arrival time (the generic cell rate algorithm): each reply moves
  // it on by one interval; a reply is within the rate while it is no more than a bucket's worth
  // of intervals ahead of now. It is at or before now exactly when the bucket is full.
  struct alignas(32) Slot {
    std::atomic<uint64_t> prefix{0};
    std::atomic<int64_t> tat{0};
    // Limited replies counted in this slot, for the slip; it runs on when the slot changes hands,
    // which only moves where a new owner's run of slips starts.
    std::atomic<uint32_t> limited{0};
  };

  int64_t interval_;   // nanoseconds per token
  int64_t tolerance_;  // how far ahead of now tat may be: (rate - 1) intervals
  uint32_t slip_;
  uint64_t seed_;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace ozn
