/*
 * Counts requests, transfers and bytes and renders the totals as Prometheus text. Requests go into
 * per-thread shards that Render sums, while the transfer and byte counters sit in one Registry.
 * Enable and RegisterOperations write plain fields that the recording functions read without a
 * lock, so both must be done before other threads record. A TransferRecord adds one start and
 * later one outcome, and Render derives the running gauge from the difference.
 */
#include "core/metrics/gateway_metrics.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>

#include "platform/http/server.hpp"
#include "platform/metrics/exposition.hpp"
#include "platform/metrics/histogram.hpp"
#include "platform/metrics/process_metrics.hpp"
#include "platform/process/child_process.hpp"

namespace tolvane::core::metrics {

namespace {

using Counter = std::atomic<std::uint64_t>;

constexpr std::size_t kKinds = 5;
// Indexed by the numeric value of TransferKind, so the order must follow that enum, and a new kind
// needs a name here and a larger kKinds.
constexpr std::array<std::string_view, kKinds> kKindNames = {"download", "zip", "upload_v1",
                                                             "upload_v2", "stream"};
// Status codes 100 to 599, one counter each; the operations' labels, "none" first.
constexpr int kFirstStatus = 100;
constexpr std::size_t kStatuses = 500;
// Includes "none" in slot 0, which leaves room for 15 registered ids.
constexpr std::size_t kMaxOperations = 16;

// Requests are counted in a shard per thread: every request of both I/O threads adding to one
// counter would move its cache line between the cores on every answer. Shard pages that no thread
// writes are never touched, so the spare shards cost address space only.
constexpr std::size_t kShards = 8;
// The alignment keeps two shards from sharing a 64-byte cache line. With 8-byte counters, one
// shard takes 16 * 500 * 8 = 64000 bytes.
struct alignas(64) RequestShard {
  std::array<std::array<Counter, kStatuses>, kMaxOperations> counts{};
};

std::size_t shardOfThisThread() {
  static std::atomic<std::size_t> next{0};
  // A thread draws its number once and keeps it. The ninth thread gets 8 % 8 = 0 and shares shard
  // 0 with the first; the counts stay right because the counters are atomic, only the cache line
  // is contended.
  thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

// Constant-initialised, so it lives in zero pages that only the shards in use ever touch.
constinit std::array<RequestShard, kShards> requestShards{};

// `enabled` and `operations` are not atomic: they may change only before other threads read them.
// `stopping` is atomic because it is set while transfers are running.
struct Registry {
  bool enabled = false;
  std::atomic<bool> stopping{false};
  std::vector<std::string> operations{"none"};

  std::array<Counter, kKinds> started{};
  std::array<Counter, kKinds> completed{};
  std::array<Counter, kKinds> failed{};
  std::array<Counter, kKinds> cancelled{};

  Counter bytesSent{0};
  Counter bytesReceived{0};
  tolvane::metrics::DurationHistogram firstByte;
  http::ConnectionGauges connections;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

std::size_t index(TransferKind kind) {
  return static_cast<std::size_t>(kind);
}

// Relaxed order loses no addition but promises nothing about the order in which another thread
// sees changes to different counters.
void add(Counter& counter, std::uint64_t n = 1) {
  counter.fetch_add(n, std::memory_order_relaxed);
}

std::uint64_t read(const Counter& counter) {
  return counter.load(std::memory_order_relaxed);
}

// Writes a sample for each kind even at zero, unlike the request counters, so these series exist
// from the first scrape.
void writeByKind(tolvane::metrics::Exposition& out, std::string_view name,
                 const std::array<Counter, kKinds>& counters) {
  for (std::size_t k = 0; k < kKinds; ++k) {
    out.sample(name, {{"kind", kKindNames[k]}}, read(counters[k]));
  }
}

}  // namespace

void Enable() {
  registry().enabled = true;
}

bool Enabled() {
  return registry().enabled;
}

void RegisterOperations(const std::vector<std::string>& operationIDs) {
  auto& r = registry();
  for (const auto& id : operationIDs) {
    // Ids beyond the table's room are dropped, and their requests are then counted under "none".
    // An id given twice takes one slot.
    if (r.operations.size() == kMaxOperations) break;
    if (std::find(r.operations.begin(), r.operations.end(), id) == r.operations.end()) {
      r.operations.push_back(id);
    }
  }
}

void CountRequest(std::string_view operation, int status) {
  auto& r = registry();
  // A status outside 100 to 599 is ignored, since it would index past the counters.
  if (!r.enabled || status < kFirstStatus || status >= kFirstStatus + int(kStatuses)) return;
  // Slot 0 is "none"; an operation that was never registered stays there as well.
  std::size_t slot = 0;
  if (!operation.empty()) {
    for (std::size_t i = 1; i < r.operations.size(); ++i) {
      if (r.operations[i] == operation) {
        slot = i;
        break;
      }
    }
  }
  // Status 404, for example, lands in column 404 - 100 = 304.
  add(requestShards[shardOfThisThread()]
          .counts[slot][static_cast<std::size_t>(status - kFirstStatus)]);
}

TransferRecord TransferRecord::Start(TransferKind kind) {
  auto& r = registry();
  // The empty record is not running, so its Finish and destructor count nothing and callers need
  // not ask whether metrics are on.
  if (!r.enabled) return {};
  add(r.started[index(kind)]);
  return TransferRecord(kind);
}

TransferRecord::~TransferRecord() {
  Finish(TransferOutcome::Failed);
}

// Takes the running flag away from the source, so that the source's destructor does not count the
// same transfer a second time.
TransferRecord::TransferRecord(TransferRecord&& other) noexcept
    : kind_(other.kind_), running_(std::exchange(other.running_, false)) {}

TransferRecord& TransferRecord::operator=(TransferRecord&& other) noexcept {
  if (this != &other) {
    // The transfer this record held until now is being dropped, so it ends as failed before the
    // new one takes its place. The self-assignment check keeps a running record from ending
    // itself.
    Finish(TransferOutcome::Failed);
    kind_ = other.kind_;
    running_ = std::exchange(other.running_, false);
  }
  return *this;
}

void TransferRecord::Finish(TransferOutcome outcome) {
  if (!running_) return;
  // Cleared before counting, which makes the destructor's later call a no-op after an explicit
  // outcome.
  running_ = false;
  auto& r = registry();
  switch (outcome) {
    case TransferOutcome::Completed:
      add(r.completed[index(kind_)]);
      break;
    case TransferOutcome::Failed:
      add(r.failed[index(kind_)]);
      break;
    case TransferOutcome::Cancelled:
      // Only a cancellation depends on the stopping flag; completed and failed transfers count the
      // same during the drain.
      add(r.stopping.load(std::memory_order_relaxed) ? r.failed[index(kind_)]
                                                     : r.cancelled[index(kind_)]);
      break;
  }
}

void NoteStopping() {
  registry().stopping.store(true, std::memory_order_relaxed);
}

void AddBytesSent(std::uint64_t bytes) {
  auto& r = registry();
  if (r.enabled) add(r.bytesSent, bytes);
}

void AddBytesReceived(std::uint64_t bytes) {
  auto& r = registry();
  if (r.enabled) add(r.bytesReceived, bytes);
}

void ObserveDownloadFirstByte(std::chrono::nanoseconds elapsed) {
  auto& r = registry();
  if (r.enabled) r.firstByte.observe(elapsed);
}

// Handed out whether or not metrics are enabled; the reference stays valid because the registry is
// a function-local static.
http::ConnectionGauges& Connections() {
  return registry().connections;
}

std::string Render() {
  auto& r = registry();
  tolvane::metrics::Exposition out;

  out.family("kestil_tolvane_http_requests_total", "counter",
             "HTTP requests answered, by operation id of the API document (none: answered by the "
             "router or the middleware) and status code.");
  for (std::size_t op = 0; op < r.operations.size(); ++op) {
    for (std::size_t s = 0; s < kStatuses; ++s) {
      std::uint64_t n = 0;
      // The shards are read one after another while requests go on, so the sum may miss additions
      // made during the scrape, which the next one picks up.
      for (const auto& shard : requestShards) n += read(shard.counts[op][s]);
      // Combinations never seen are left out; otherwise a full table would print 16 * 500 = 8000
      // samples.
      if (n == 0) continue;
      const std::string code = std::to_string(kFirstStatus + static_cast<int>(s));
      out.sample("kestil_tolvane_http_requests_total",
                 {{"operation", r.operations[op]}, {"code", code}}, n);
    }
  }

  // The outcomes are read before the starts, so that running is never below zero.
  std::array<std::uint64_t, kKinds> ended{};
  for (std::size_t k = 0; k < kKinds; ++k) {
    ended[k] = read(r.completed[k]) + read(r.failed[k]) + read(r.cancelled[k]);
  }
  // Holds references, not copies: these totals are loaded when written, later than `ended`, and
  // may already be higher.
  const struct {
    const char* name;
    const char* help;
    const std::array<Counter, kKinds>& counters;
  } byKind[] = {
      {"kestil_tolvane_transfers_started_total",
       "Transfers started (a transfer client was about to run), by kind.", r.started},
      {"kestil_tolvane_transfers_completed_total", "Transfers that moved all their files, by kind.",
       r.completed},
      {"kestil_tolvane_transfers_failed_total", "Transfers that ended with an error, by kind.",
       r.failed},
      {"kestil_tolvane_transfers_cancelled_total",
       "Transfers cut short by their HTTP or WebSocket client, by kind.", r.cancelled},
  };
  for (const auto& family : byKind) {
    out.family(family.name, "counter", family.help);
    writeByKind(out, family.name, family.counters);
  }

  out.family("kestil_tolvane_bytes_sent_total", "counter",
             "File bytes passed to clients by downloads (a zip's files before compression).");
  out.sample("kestil_tolvane_bytes_sent_total", {}, read(r.bytesSent));
  out.family("kestil_tolvane_bytes_received_total", "counter",
             "File bytes taken from clients by uploads.");
  out.sample("kestil_tolvane_bytes_received_total", {}, read(r.bytesReceived));

  out.family("kestil_tolvane_transfers_running", "gauge", "Transfers running now, by kind.");
  for (std::size_t k = 0; k < kKinds; ++k) {
    const std::uint64_t started = read(r.started[k]);
    // Started 7 and ended 5 gives 2. The comparison guards the unsigned subtraction, which would
    // wrap to a huge number if relaxed loads showed an outcome before its start.
    out.sample("kestil_tolvane_transfers_running", {{"kind", kKindNames[k]}},
               started > ended[k] ? started - ended[k] : std::uint64_t{0});
  }
  out.family("kestil_tolvane_child_processes", "gauge",
             "Child processes running now (transfer clients and transcoders).");
  out.sample("kestil_tolvane_child_processes", {}, process::ChildProcess::runningCount());
  out.family("kestil_tolvane_connections_open", "gauge",
             "Client connections open now on the API listener, by protocol.");
  out.sample("kestil_tolvane_connections_open", {{"protocol", "http1"}},
             r.connections.http1.load(std::memory_order_relaxed));
  out.sample("kestil_tolvane_connections_open", {{"protocol", "http2"}},
             r.connections.http2.load(std::memory_order_relaxed));
  out.sample("kestil_tolvane_connections_open", {{"protocol", "websocket"}},
             r.connections.websocket.load(std::memory_order_relaxed));

  out.family("kestil_tolvane_download_first_byte_seconds", "histogram",
             "Seconds from a download request to its first file byte on the way to the client.");
  r.firstByte.write(out, "kestil_tolvane_download_first_byte_seconds");

  // When no process sample can be had, the process metrics are left out and the rest is still
  // rendered.
  if (auto sample = tolvane::metrics::readProcessSample()) {
    tolvane::metrics::writeProcessMetrics(out, *sample);
  }
  return out.take();
}

}  // namespace tolvane::core::metrics
