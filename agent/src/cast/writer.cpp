// The asciicast writer: the header, output events batched in windows, escaping, kept write failures.
#include "cast/writer.h"

#include <charconv>
#include <cstring>
#include <tuple>

#include "base/json.h"
#include "base/utf8.h"

namespace ostrel::cast {

namespace {

// Encoded lines pass through a buffer of this size: buffered_write tops it up and flushes when a
// line does not fit, and hands a line longer than the whole buffer straight to the sink once the
// buffer is empty.
constexpr size_t kBufferSize = 4096;
constexpr int kCastVersion = 2;
// Event type code for terminal output; every event line is [seconds,"o",text].
constexpr std::string_view kOutputCode = "o";

// to_json writes the fields in the order fields() lists them, giving a header line like
// {"version":2,"width":80,"height":24,"timestamp":...}.
struct CastHeader {
  int64_t version = kCastVersion;
  int64_t width = 0;
  int64_t height = 0;
  int64_t timestamp = 0;
  static constexpr auto fields() {
    using namespace base::json;
    return std::tuple{field("version", &CastHeader::version), field("width", &CastHeader::width),
                      field("height", &CastHeader::height),
                      field("timestamp", &CastHeader::timestamp)};
  }
};


// Exponents are written without leading zeros or "+" ("1e-9", not "1e-09"),
// as ECMAScript prints numbers.
std::string trim_exponent(std::string_view sci) {
  // Text without an exponent, such as fixed output "0.007", comes back unchanged.
  size_t e = sci.find('e');
  if (e == std::string_view::npos) return std::string(sci);
  std::string out(sci.substr(0, e + 1));
  size_t i = e + 1;
  // "+" is dropped and "-" kept: "1e-09" becomes "1e-" here, then its leading zero is skipped
  // below, giving "1e-9".
  if (i < sci.size() && (sci[i] == '-' || sci[i] == '+')) {
    if (sci[i] == '-') out.push_back('-');
    i++;
  }
  while (i + 1 < sci.size() && sci[i] == '0') i++;
  out.append(sci.substr(i));
  return out;
}

}  // namespace

std::string format_seconds(std::chrono::nanoseconds d) {
  // A batch that opened before the writer's start, or at it, is written at time 0.
  if (d.count() <= 0) return "0";
  constexpr int64_t kPerSecond = 1'000'000'000;
  // Whole seconds plus the remaining nanoseconds over 1e9: 3007 ms gives 3 + 0.007.
  double secs = static_cast<double>(d.count() / kPerSecond) +
                static_cast<double>(d.count() % kPerSecond) / 1e9;
  char buf[64];
  // With no precision given, to_chars prints the shortest digits that read back as the same
  // double; below one microsecond it switches to scientific, so 999 ns prints "9.99e-07" (trimmed
  // to "9.99e-7") while 1 us prints "0.000001".
  auto format = secs < 1e-6 ? std::chars_format::scientific : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, secs, format);
  if (ec != std::errc()) return "0";  // cannot happen with 64 bytes for these magnitudes
  return trim_exponent(std::string_view(buf, end - buf));
}

Writer::Writer(Sink& dest, std::shared_ptr<Clock> clock, std::chrono::nanoseconds window,
               Time start)
    : dest_(dest), clock_(std::move(clock)), window_(window), start_(start) {
  buf_.reserve(kBufferSize);
}

base::Result<std::unique_ptr<Writer>> Writer::create(Sink& dest, Options opts) {
  // A zero width, height or window in opts falls back to the defaults here; a null clock falls
  // back to real_clock().
  auto clock = opts.clock ? opts.clock : real_clock();
  Time start = clock->now();
  auto window = opts.window.count() > 0 ? opts.window : kDefaultWindow;
  CastHeader header;
  header.width = opts.width > 0 ? opts.width : kDefaultWidth;
  header.height = opts.height > 0 ? opts.height : kDefaultHeight;
  // floor drops the fraction of a second, so a start at x.600 s gets the timestamp x.
  header.timestamp = std::chrono::floor<std::chrono::seconds>(start.wall.time_since_epoch()).count();
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Writer> w(new Writer(dest, std::move(clock), window, start));
  std::string line = base::json::to_json(header);
  line.push_back('\n');
  // The header only enters the buffer; the sink sees nothing until the buffer overflows or flush()
  // runs.
  if (auto st = w->buffered_write(line); !st) return std::unexpected(st.error());
  return w;
}

base::Status Writer::write(std::string_view data) {
  std::lock_guard lock(mu_);
  // Once an event has failed, new bytes are dropped and the kept error is answered.
  if (err_) return base::fail(*err_);
  Time now = clock_->now();
  // There is no timer: with a 5 ms window, writes at 0, 3 and 7 ms make the 7 ms write emit "ab"
  // and open a new batch.
  if (has_pending_ && elapsed(pending_start_, now) >= window_) {
    emit(false);
    // A cut character carried over (or a batch that held nothing else) goes
    // out with the batch this write opens.
    if (!err_ && has_pending_) pending_start_ = now;
  }
  if (!has_pending_) {
    has_pending_ = true;
    pending_start_ = now;
  }
  // If this call's emit failed, the bytes still join pending_; err_ is then answered just below.
  pending_.append(data);
  if (err_) return base::fail(*err_);
  return {};
}

base::Status Writer::flush() {
  std::lock_guard lock(mu_);
  // all=true emits even a cut trailing character, and write_string turns its bytes into U+FFFD.
  emit(true);
  if (err_) return base::fail(*err_);
  return buffered_flush();
}

void Writer::emit(bool all) {
  if (err_ || !has_pending_) return;
  size_t n = all ? pending_.size() : base::utf8_complete_prefix(pending_);
  // A batch holding only part of a character emits nothing; write() then restarts its time at the
  // current write.
  if (n == 0 && !pending_.empty()) return;
  std::string line = "[";
  // The event time is when the batch's first write arrived, relative to the writer's start.
  line += format_seconds(elapsed(start_, pending_start_));
  line += ",";
  base::json::write_string(line, kOutputCode);
  line += ",";
  base::json::write_string(line, std::string_view(pending_).substr(0, n));
  line += "]\n";
  // On failure the batch stays in pending_ and err_ makes every later write and flush fail.
  if (auto st = buffered_write(line); !st) {
    err_ = st.error();
    return;
  }
  pending_.erase(0, n);  // keeps the capacity for the next batch
  has_pending_ = !pending_.empty();
}

base::Status Writer::buffered_write(std::string_view data) {
  if (buffer_err_) return base::fail(*buffer_err_);
  // Loops until the rest of data fits in the free room.
  while (data.size() > kBufferSize - buf_.size()) {
    if (buf_.empty()) {
      // Larger than the whole buffer: straight through, as no copy would help.
      if (auto st = dest_.write(data); !st) {
        buffer_err_ = st.error();
        return st;
      }
      return {};
    }
    // Fills the buffer to exactly 4096 bytes and flushes it before taking more, so bytes reach the
    // sink in order.
    size_t room = kBufferSize - buf_.size();
    buf_.append(data.substr(0, room));
    data.remove_prefix(room);
    if (auto st = buffered_flush(); !st) return st;
  }
  buf_.append(data);
  return {};
}

base::Status Writer::buffered_flush() {
  // A failed sink write is kept in buffer_err_, so both buffered paths keep failing after it.
  if (buffer_err_) return base::fail(*buffer_err_);
  if (buf_.empty()) return {};
  if (auto st = dest_.write(buf_); !st) {
    buffer_err_ = st.error();
    return st;
  }
  buf_.clear();
  return {};
}

}  // namespace ostrel::cast
