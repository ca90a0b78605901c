// The stream parser: turns bytes received from a first-generation hand, fed in pieces of any
// size, into decoded messages published on a broadcast channel. Damaged or foreign bytes are
// logged and skipped, and the parser resynchronises on the next magic.
//
// Beyond a plain magic search, a magic split across chunks survives: a buffer with no whole
// magic, and the leftover of a resynchronisation, keep their last 1–3 bytes when those begin
// the magic. A length field beyond the longest frame a hand sends is damage: the frame is
// rejected at its header and the parser resynchronises at once, rather than holding every later
// frame back until that many bytes have come. A decoded message that has no JSON form is still
// published.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "protobuf/frame.h"
#include "protobuf/parsed_message.h"
#include "runtime/broadcast.h"

namespace velmo::proto {

// What a subscriber receives: the parser's name and the message.
using ParserItem = std::pair<std::string, ParsedMessage>;
using ParserStream = rt::Broadcast<ParserItem>::Receiver;

class MsgParser {
  public:
    static constexpr size_t BUFFER_MAX_SIZE = 81920;
    static constexpr size_t kChannelCapacity = 10000;

    MsgParser(std::string name, BuilderType type);
    MsgParser(const MsgParser&) = delete;
    MsgParser& operator=(const MsgParser&) = delete;

    // Feeds one chunk. One feeder at a time.
    void add_data(const std::string& name, std::span<const uint8_t> data);

    // Every item published from now on.
    ParserStream subscribe() { return channel_.subscribe(); }

    void publish(VelmoMessage message);

    const std::string& name() const { return name_; }
    // Bytes held for the next chunk (tests).
    size_t buffered() const { return buffer_.size() - head_; }

  private:
    std::span<const uint8_t> view() const {
        return std::span<const uint8_t>(buffer_).subspan(head_);
    }
    void consume(size_t n);
    void clear();
    // Empties the buffer except a trailing start of the magic.
    void keep_magic_prefix();
    void parse();
    // After a rejected frame: drop its magic and look for the next one. True: parse on.
    bool resynchronise();
    // Decodes and publishes a frame whose CRC holds; false when it is refused.
    bool handle_frame(std::span<const uint8_t> frame);

    std::string name_;
    std::vector<uint8_t> header_prefix_;
    std::vector<uint8_t> buffer_;  // bytes [head_, size) are unconsumed
    size_t head_ = 0;
    size_t expected_length_ = 0;
    size_t padding_ = 0;
    BuilderType builder_type_;
    uint8_t header_version_ = 0;
    rt::Broadcast<ParserItem> channel_{kChannelCapacity};
};

}  // namespace velmo::proto
