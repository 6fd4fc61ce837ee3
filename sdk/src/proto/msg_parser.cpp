/*
 * Cuts a device's byte stream into frames and hands the decoded messages to handlers. Chunks
 * collect in one fixed buffer, where each frame is found by its prefix, measured by its length
 * field, checked by CRC, decoded, and offered to the handlers in order until one consumes it.
 * Between chunks, expected_len_ is 0 while a header is awaited, otherwise the full size of the
 * frame at the buffer's start. A bad frame loses only its prefix, and the search goes on behind
 * it. The registry shares parsers by id under a lock of its own.
 */
#include "proto/msg_parser.hpp"

#include <algorithm>
#include <cstring>

#include "log/log.hpp"

namespace orvik::proto {

namespace {
constexpr std::string_view kTarget = "orvik_sdk::proto::msg_parser";
constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);
}  // namespace

MsgParser::MsgParser(std::string device_id, std::vector<std::shared_ptr<MessageHandler>> handlers)
    : device_id_(std::move(device_id)),
      handlers_(std::move(handlers)),
      buffer_(std::make_unique<std::uint8_t[]>(BUFFER_MAX_SIZE)) {
  if (log::enabled(log::Level::Debug)) {
    log::debug(kTarget, "ParserType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}", builder_type_,
               0x20, header_version_, hex_list(header_prefix_));
  }
}

std::size_t MsgParser::buffered() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return len_;
}

std::size_t MsgParser::expected_len() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return expected_len_;
}

void MsgParser::feed(std::vector<std::uint8_t> chunk) {
  // Held through parsing and the handler calls, so chunks are handled one at a time. A handler
  // must not call back into this parser, as the mutex is not recursive.
  std::lock_guard<std::mutex> lock(mutex_);
  if (chunk.empty()) {
    log::error(kTarget, "Data should not be empty");
    return;
  }
  // On overflow both the buffered bytes and the new chunk are dropped. The two lengths are cleared
  // together, or the next chunk would be measured against a frame that is gone.
  if (len_ + chunk.size() > BUFFER_MAX_SIZE) {
    log::error(kTarget, "Buffer is out of space. (BUFFER_MAX_SIZE = {}), buffer length: {}, data len: {}",
               BUFFER_MAX_SIZE, len_, chunk.size());
    len_ = 0;
    expected_len_ = 0;
    return;
  }
  if (expected_len_ != 0) {
    log::debug(kTarget, "recv chunk: +{}B, buffer: {}/{} (expected: {})", chunk.size(), len_ + chunk.size(),
               expected_len_, expected_len_);
  }
  std::memcpy(buffer_.get() + len_, chunk.data(), chunk.size());
  len_ += chunk.size();
  parse_frames();
}

std::size_t MsgParser::find_prefix(std::size_t from) const {
  const std::uint8_t* begin = buffer_.get();
  const std::uint8_t* end = begin + len_;
  // Too few bytes for a whole prefix, including an empty buffer, count as not found; this also
  // keeps the start of the search inside the data.
  if (from + header_prefix_.size() > len_) return kNotFound;
  const std::uint8_t* hit = std::search(begin + from, end, header_prefix_.begin(), header_prefix_.end());
  return hit == end ? kNotFound : static_cast<std::size_t>(hit - begin);
}

void MsgParser::drop_front(std::size_t n) {
  // Clamped so that len_ - n cannot wrap below zero.
  n = std::min(n, len_);
  // Source and destination overlap, which memmove allows and memcpy does not.
  std::memmove(buffer_.get(), buffer_.get() + n, len_ - n);
  len_ -= n;
}

// Called when the buffer holds no whole prefix. Its last bytes may still be the start of
// one whose rest is in the next chunk; keep those so that frame is not lost.
void MsgParser::drop_all_but_partial_prefix() {
  // Tries the longest possible tail first. With a buffer ending in "xMRV", keep falls from 6 to 3,
  // where the tail equals the first three prefix bytes, and everything before it goes.
  std::size_t keep = std::min(len_, header_prefix_.size() - 1);
  for (; keep > 0; --keep) {
    if (std::memcmp(buffer_.get() + len_ - keep, header_prefix_.data(), keep) == 0) break;
  }
  drop_front(len_ - keep);
  expected_len_ = 0;
}

// Gives up on the frame at the front. Its prefix is dropped first, otherwise the search would find
// the same frame again and parse_frames would never advance. Returns true with the next whole
// prefix at the front, or false when more data is needed; either way expected_len_ is back to 0.
bool MsgParser::resynchronise() {
  drop_front(header_prefix_.size());
  std::size_t i = find_prefix(0);
  if (i == kNotFound) {
    drop_all_but_partial_prefix();
    return false;
  }
  drop_front(i);
  expected_len_ = 0;
  log::trace(kTarget, "parsing next message");
  return true;
}

void MsgParser::parse_frames() {
  const bool trace = log::enabled(log::Level::Trace);
  for (;;) {
    // Even a frame with an empty payload takes 12 + 2 = 14 bytes, so nothing can be complete yet.
    if (len_ <= HEADER_LEN) {
      log::trace(kTarget, "Buffer length: {}", len_);
      return;
    }
    std::span<const std::uint8_t> buf(buffer_.get(), len_);
    if (expected_len_ == 0) {
      std::size_t i = find_prefix(0);
      if (i == kNotFound) {
        if (log::enabled(log::Level::Warn)) {
          log::warn(kTarget, "Proto header is mismatch, drop the message, buffer: {}", hex_list(buf));
          log::warn(kTarget, "header_prefix: {}", dec_list(header_prefix_));
        }
        // More than 12 bytes are buffered here, so dropping the seven of a prefix leaves at least
        // six, enough to keep any prefix split across chunks.
        if (!resynchronise()) return;
        continue;
      }
      if (i > 0) {
        if (log::enabled(log::Level::Warn)) {
          log::warn(kTarget, "Found header at index: {}, unexpected_data: {}", i, dec_list(buf.first(i)));
        }
        drop_front(i);
        // The drop shifted the data and shortened it, so the old view no longer matches the
        // buffer.
        buf = std::span<const std::uint8_t>(buffer_.get(), len_);
      }
      if (len_ < HEADER_LEN) {
        // The header after the skipped bytes is incomplete: wait for the rest of it.
        log::trace(kTarget, "Buffer length: {}", len_);
        return;
      }
      // The length field is little-endian and counts the payload only: bytes 05 01 mean 261, so
      // the frame is 12 + 261 + 2 = 275 bytes.
      expected_len_ = HEADER_LEN + (static_cast<std::size_t>(buf[7]) | (static_cast<std::size_t>(buf[8]) << 8)) + CRC_LEN;
      if (expected_len_ > BUFFER_MAX_SIZE) {
        // Such a frame could never fit the buffer: its length field is damaged.
        if (log::enabled(log::Level::Warn)) {
          log::warn(kTarget, "Frame length {} exceeds BUFFER_MAX_SIZE = {}, header: {}", expected_len_,
                    BUFFER_MAX_SIZE, hex_list(buf.first(HEADER_LEN)));
        }
        if (!resynchronise()) return;
        continue;
      }
    }
    // expected_len_ stays set on this return, so the next chunk resumes here without searching for
    // the header again.
    if (len_ < expected_len_) {
      log::trace(kTarget, "Expected length: {}, buffer length: {}", expected_len_, len_);
      return;
    }
    std::span<const std::uint8_t> frame = buf.first(expected_len_);
    // The CRC is stored low byte first, so trailing bytes 34 12 read as 0x1234. It covers
    // everything before itself, header included.
    std::uint16_t stored = static_cast<std::uint16_t>(frame[expected_len_ - 2] | (frame[expected_len_ - 1] << 8));
    std::uint16_t computed = crc16(frame.first(expected_len_ - CRC_LEN));
    if (stored != computed) {
      if (log::enabled(log::Level::Warn)) {
        log::warn(kTarget, "CRC16 verification failed, expected: {:04x}, calculated: {:04x}, expected_length: {}, buffer: {}",
                  stored, computed, expected_len_, hex_list(frame));
        log::warn(kTarget, "CRC verification failed");
      }
      if (!resynchronise()) return;
      continue;
    }
    // The flag guards hex_list, which would otherwise build text for every frame even with tracing
    // off.
    if (trace) log::trace(kTarget, "CRC verification passed, buffer: {}", hex_list(frame));

    std::span<const std::uint8_t> payload = frame.subspan(HEADER_LEN, expected_len_ - HEADER_LEN - CRC_LEN);
    // Starts out as the error for an unknown header version; only version 2 replaces it.
    Result<ProtoMessage, ProtoError> result = err(ProtoError::unsupported_header_version(builder_type_, header_version_));
    if (header_version_ == 2) {
      // The module bytes follow the seven prefix bytes and the two length bytes.
      std::uint8_t src = frame[9];
      std::uint8_t dst = frame[10];
      if (trace) {
        log::trace(kTarget, "Source module: {}, Destination module: {}, payload: {}", src, dst, hex_list(payload));
        log::trace(kTarget, "parse_message_for_header_v2 for device: {}, src: {}, dst: {}", device_id_, src, dst);
      }
      if (builder_type_ != BuilderType::Orvik) {
        result = err(ProtoError::unknown_proto_type(builder_type_));
      } else {
        result = decode_proto_message(src, dst, payload);
      }
    }
    if (!result.ok()) {
      log::error(kTarget, "Failed to parse message, error: {}", result.error().debug());
      if (!resynchronise()) return;
      continue;
    }
    {
      ProtoMessage msg = std::move(result).value();
      const std::size_t n = handlers_.size();
      for (std::size_t i = 0; i < n; ++i) {
        // Only the last handler may take the message over, since no later one needs it. With no
        // handlers the message is simply discarded.
        const bool consumed =
            i + 1 == n ? handlers_[i]->handle_last(device_id_, std::move(msg)) : handlers_[i]->handle(device_id_, msg);
        if (consumed) break;
      }
    }
    // frame and payload point into buffer_, so its bytes may move only once decoding and the
    // handlers are done.
    drop_front(expected_len_);
    expected_len_ = 0;
    // Bytes left without a whole prefix stay buffered, so a frame that began in this chunk can be
    // completed by the next.
    if (find_prefix(0) == kNotFound) return;
    log::trace(kTarget, "parsing next message");
  }
}

void ParserRegistry::insert(const std::string& id, std::shared_ptr<MsgParser> parser) {
  // Declared outside the locked block so that a replaced parser outlives the lock; dropping its
  // last reference destroys it, which should not happen while other threads wait for the registry.
  std::shared_ptr<MsgParser> old;
  {
    log::RegistryWriteLock lock(mutex_);
    auto& slot = parsers_[id];
    old = std::move(slot);
    slot = std::move(parser);
  }
  // `old` is released here, outside the lock.
}

// The pointer is copied under the lock, so the caller can go on using the parser after it is
// removed from the registry.
std::shared_ptr<MsgParser> ParserRegistry::find(const std::string& id) const {
  log::RegistryReadLock lock(mutex_);
  auto it = parsers_.find(id);
  return it == parsers_.end() ? nullptr : it->second;
}

void ParserRegistry::remove(const std::string& id) {
  // released here, after the registry's lock
  std::shared_ptr<MsgParser> old = take(id);
}

std::shared_ptr<MsgParser> ParserRegistry::take(const std::string& id) {
  log::RegistryWriteLock lock(mutex_);
  auto it = parsers_.find(id);
  if (it == parsers_.end()) return nullptr;
  // Moved out before the erase, so the parser is not destroyed under the lock and its reference
  // passes to the caller.
  std::shared_ptr<MsgParser> old = std::move(it->second);
  parsers_.erase(it);
  return old;
}

ParserRegistry& msg_parsers() {
  // Never destroyed: a thread may still feed a parser while the process exits (a Python
  // daemon thread inside feed_received_data, a runtime worker), after static destructors ran.
  static auto* registry = new ParserRegistry();
  return *registry;
}

}  // namespace orvik::proto
