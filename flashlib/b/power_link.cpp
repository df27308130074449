/*
 * Implements the counter waits and the polled link to the power micro. Every link loop reads the
 * status register, gives up once ElapsedMs passes kLinkLimitMs, and calls Pause between reads so
 * the simulated clock moves. Send and Receive rest on the status bits, ReceiveKind drops words of
 * other kinds on top of Receive, and Query retries the whole send and receive up to ten times.
 */
#include "flashlib/b/power_link.h"

namespace flashlib::b {
namespace {

constexpr std::uint32_t kReceiveWaiting = 0x01;
constexpr std::uint32_t kTransmitReady = 0x02;
constexpr std::uint32_t kBusy = 0x80;
constexpr std::uint32_t kDiscardWaitMs = 2;
constexpr std::uint64_t kCounterHz = 3'686'400;
constexpr std::uint64_t kPollNs = 2'000;  // one turn of a polling loop

}  // namespace

std::uint32_t LinkTimer::ElapsedMs(std::uint32_t start) {
  const std::uint32_t ticks = Now() - start;
  // ticks * 10 overflows 32 bits above 429,496,729, so large differences divide by 3686 directly.
  // Below that, ticks * 10 / 36864 is ticks / 3686.4; for example 36,864 ticks give 10 ms.
  if (ticks > 429'496'728u) return ticks / kTicksPerMs;
  return ticks * 10 / 36864;
}

void LinkTimer::Spin(std::uint32_t ticks) {
  // Converts ticks at 3,686,400 Hz to nanoseconds. The + 1 makes up for the truncation, so one
  // tick moves the clock 272 ns rather than 271 and the counter reaches the target instead of
  // stopping just short of it.
  bus_.clock().Advance(std::uint64_t{ticks} * 1'000'000'000 / kCounterHz + 1);
}

void LinkTimer::Pause() { bus_.clock().Advance(kPollNs); }

void LinkTimer::Delay(std::uint32_t ms) {
  const std::uint32_t start = Now();
  const std::uint32_t end = start + ms * kTicksPerMs;
  // end < start only when start + ms * 3686 wrapped. Waiting for now < end at once would then end
  // at once, because now is still above end.
  if (end < start) {
    // The end lies past the wrap: first the counter must wrap.
    for (std::uint32_t now = Now(); now >= start; now = Now()) Spin(0u - now);
  }
  // For example, start 1000 and ms 2 give end 8372, and the loop spins until the counter reads at
  // least 8372.
  for (std::uint32_t now = Now(); now < end; now = Now()) Spin(end - now);
}

bool PowerLink::WaitReceive() {
  const std::uint32_t start = timer_.Now();
  while ((Status() & kReceiveWaiting) == 0) {
    if (timer_.ElapsedMs(start) > kLinkLimitMs) return false;
    timer_.Pause();
  }
  return true;
}

bool PowerLink::WaitTransmitterReady() {
  const std::uint32_t start = timer_.Now();
  // Ready means the ready bit is set and busy is clear; ready with busy set keeps waiting.
  while ((Status() & (kBusy | kTransmitReady)) != kTransmitReady) {
    if (timer_.ElapsedMs(start) > kLinkLimitMs) return false;
    timer_.Pause();
  }
  return true;
}

int PowerLink::Send(std::uint32_t word) {
  const std::uint32_t start = timer_.Now();
  for (;;) {
    if (timer_.ElapsedMs(start) > kLinkLimitMs) return -1;
    const std::uint32_t status = Status();
    if ((status & kReceiveWaiting) != 0) {
      // A word nobody asked for (or the reply to a command whose reply is
      // not read) would be taken for the answer to this one.
      bus_.Read32(kLinkReceive);
      timer_.Delay(kDiscardWaitMs);
      continue;
    }
    // Sends only when nothing is waiting to be received as well, so a reply read afterwards
    // belongs to this word.
    if ((status & (kBusy | kTransmitReady | kReceiveWaiting)) == kTransmitReady) {
      bus_.Write32(kLinkTransmit, word);
      return 0;
    }
    timer_.Pause();
  }
}

int PowerLink::Receive(std::uint32_t* word) {
  if (!WaitReceive()) return -1;
  *word = bus_.Read32(kLinkReceive);
  return 0;
}

int PowerLink::ReceiveKind(std::uint8_t kind, std::uint32_t* word) {
  for (;;) {
    if (Receive(word) != 0) return -1;
    // Words of any other kind are read and dropped. Each Receive has its own 200 ms limit, so a
    // steady stream of other kinds keeps this loop going.
    if (ReplyKind(*word) == kind) return 0;
  }
}

bool PowerLink::Query(const Trace& trace, std::uint16_t* version) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    // A send that timed out uses up one of the ten attempts.
    if (Send(kQuery) != 0) continue;
    std::uint32_t reply = 0;
    if (ReceiveKind(kKindQuery, &reply) == 0) {
      // The version is bits 8 to 23 of the reply; the kind byte on top is cut off by the cast.
      if (version != nullptr) *version = static_cast<std::uint16_t>(reply >> 8);
      return true;
    }
  }
  if (trace) trace("Couldn't get PM response\r\n");
  return false;
}

}  // namespace flashlib::b
