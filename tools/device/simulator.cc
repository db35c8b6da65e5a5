/*
 * Runs in lockstep over one connection: each record is wrapped in an envelope, sent, and answered
 * by one received frame before the next goes out. DescribeReply turns that frame into the printed
 * line, and the loop decodes it again to count acks and error replies. The report is returned
 * beside the error, so a run cut short still shows its progress.
 */
#include "device/simulator.h"

#include <fmt/format.h>

#include <thread>

namespace lumatrace::clients::device {

std::string DescribeReply(const Frame& frame) {
  if (!frame.binary) return fmt::format("text {}", frame.data);
  auto reply = DecodeReply(frame.data);
  if (!reply.ok()) {
    return fmt::format("unreadable reply ({} bytes): {}", frame.data.size(), reply.err.message());
  }
  const Reply& r = reply.value;
  switch (r.kind) {
    case Reply::Kind::kAck:
      return fmt::format("ack txid={} topic={}", r.txid, r.topic);
    case Reply::Kind::kError:
      return fmt::format("error txid={} text=\"{}\"", r.txid, r.text);
    case Reply::Kind::kOther:
      break;
  }
  return fmt::format("reply of type {} txid={} topic={}", r.messageType, r.txid, r.topic);
}

Result<SimulatorReport> RunSimulator(const SimulatorOptions& o, std::ostream& out) {
  SimulatorReport report;
  // An empty list would also make the modulo in the loop divide by zero.
  if (o.records.empty()) return {report, Error("simulator: no records to send")};
  SyncClient client;
  if (Error err = client.Connect(o.client)) {
    return {report, Error::Format("connect: {}", err.message())};
  }
  out << fmt::format("connected to {}:{} as {}.{}\n", o.client.host, o.client.port, o.deviceType,
                     o.vin);
  // Fixed once for the run, so its txids differ only in the index: prefix "p" gives p-0, p-1 and
  // so on.
  const std::string prefix =
      o.txidPrefix.empty() ? fmt::format("{}-{}", o.vin,
                                         std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count())
                           : o.txidPrefix;
  const auto interval = o.rate > 0
                            ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(1.0 / o.rate))
                            : std::chrono::steady_clock::duration::zero();
  // Deadlines advance from this start by whole intervals, so the wait for a reply counts towards
  // the interval: at rate 4 with a reply after 100 ms, the first sleep is about 150 ms. A deadline
  // already past makes sleep_until return at once.
  auto next = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < o.count; ++i) {
    const auto& rec = o.records[static_cast<size_t>(i) % o.records.size()];
    EnvelopeFields f;
    f.vin = o.vin;
    f.deviceType = o.deviceType;
    f.txid = fmt::format("{}-{}", prefix, i);
    f.topic = rec.topic;
    if (Error err = client.SendBinary(BuildStreamEnvelope(f, rec.payload))) {
      return {report, Error::Format("send: {}", err.message())};
    }
    ++report.sent;
    auto frame = client.Receive(o.replyTimeout);
    if (!frame.ok()) return {report, Error::Format("receive: {}", frame.err.message())};
    out << DescribeReply(frame.value) << "\n";
    out.flush();
    // Text frames, undecodable replies and other kinds are printed but enter neither counter, so
    // acks plus errorReplies can stay below sent.
    if (frame.value.binary) {
      auto reply = DecodeReply(frame.value.data);
      if (reply.ok() && reply.value.kind == Reply::Kind::kAck) ++report.acks;
      if (reply.ok() && reply.value.kind == Reply::Kind::kError) ++report.errorReplies;
    }
    if (interval.count() > 0 && i + 1 < o.count) {
      next += interval;
      std::this_thread::sleep_until(next);
    }
  }
  client.Close();
  return {report, {}};
}

}  // namespace lumatrace::clients::device
