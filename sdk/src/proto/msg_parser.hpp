// The per-device frame parser: appends received chunks to a bounded buffer, cuts frames
// out of it, checks their CRC, decodes them by module bytes and offers each message to
// the device's handlers. Damaged input is skipped by resynchronising on the next prefix.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "proto/message_types.hpp"
#include "proto/msg_builder.hpp"

namespace orvik::proto {

inline constexpr std::size_t BUFFER_MAX_SIZE = 10240;

class MsgParser {
 public:
  MsgParser(std::string device_id, std::vector<std::shared_ptr<MessageHandler>> handlers);
  MsgParser(const MsgParser&) = delete;
  MsgParser& operator=(const MsgParser&) = delete;

  // Appends the chunk and dispatches every complete frame, all under the parser's mutex,
  // so chunks of one device are parsed one at a time and in arrival order. Handlers run
  // with that mutex held and must not feed the same parser.
  void feed(std::vector<std::uint8_t> chunk);

  const std::string& device_id() const { return device_id_; }
  // Bytes held for the frame being assembled, and its expected total length (0: none).
  std::size_t buffered() const;
  std::size_t expected_len() const;

 private:
  void parse_frames();
  // Drops the prefix at the front and moves to the next prefix; false when none is left.
  bool resynchronise();
  std::size_t find_prefix(std::size_t from) const;
  void drop_front(std::size_t n);
  void drop_all_but_partial_prefix();

  const std::string device_id_;
  const std::vector<std::shared_ptr<MessageHandler>> handlers_;
  const std::array<std::uint8_t, 7> header_prefix_ = HEADER_PREFIX;
  const BuilderType builder_type_ = BuilderType::Orvik;
  const std::uint8_t header_version_ = 2;

  mutable std::mutex mutex_;
  // Allocated once at full capacity; frames leave by moving the rest to the front.
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t len_ = 0;
  std::size_t expected_len_ = 0;
};

// MSG_PARSERS: device id -> that device's parser.
class ParserRegistry {
 public:
  // Replaces (and releases) a parser already held for the id.
  void insert(const std::string& id, std::shared_ptr<MsgParser> parser);
  std::shared_ptr<MsgParser> find(const std::string& id) const;
  void remove(const std::string& id);
  // Removes the id's parser and hands it to the caller, who releases it (possibly later,
  // outside its own locks).
  std::shared_ptr<MsgParser> take(const std::string& id);

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<MsgParser>> parsers_;
};

ParserRegistry& msg_parsers();

}  // namespace orvik::proto
