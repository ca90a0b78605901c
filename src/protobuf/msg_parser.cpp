/*
 * Rebuilds frames from a byte stream. add_data appends each chunk to a single buffer whose
 * consumed front is tracked by head_, and parse then takes frames off the front until too few
 * bytes remain. expected_length_ and padding_ remember a header that has already been read, so a
 * frame spread over several chunks is measured only once. Frames whose CRC holds go to
 * handle_frame, which decodes and publishes them. A rejected frame loses only its magic before
 * resynchronise searches again.
 */
#include "protobuf/msg_parser.h"

#include <algorithm>
#include <cstring>

#include "protobuf/msg_builder.h"
#include "runtime/fmt_helpers.h"
#include "runtime/log.h"

namespace velmo::proto {

namespace {

constexpr std::string_view kTarget = "qz_velmo_sdk::proto::msg_parser";

// Most significant byte first: 00 00 01 2C reads as 300.
uint32_t read_be32(std::span<const uint8_t> b) {
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

}  // namespace

MsgParser::MsgParser(std::string name, BuilderType type)
    : name_(std::move(name)), builder_type_(type) {
    if (type == BuilderType::Velmo) {
        header_prefix_.assign(kFrameMagic.begin(), kFrameMagic.end());
    } else {
        // Another product line's header: no frame of this link carries it.
        header_prefix_ = {'Q', 'Z', 'M', 'V'};
    }
    // The buffer is reserved once, at the same limit that add_data enforces.
    buffer_.reserve(BUFFER_MAX_SIZE);
    LOG_DEBUG(kTarget, "ParserType: {}, Project ID: 0x{:x}, Header version: {}, header_prefix: {}",
              builder_type_name(type), static_cast<unsigned>(type), header_version_,
              fmtx::hex_list_lower(header_prefix_));
}

void MsgParser::consume(size_t n) {
    head_ += n;
    // Once every byte is consumed, clear also resets the frame state, so the next chunk starts
    // with a fresh header search.
    if (head_ == buffer_.size()) clear();
}

void MsgParser::clear() {
    buffer_.clear();
    head_ = 0;
    expected_length_ = 0;
    padding_ = 0;
}

void MsgParser::keep_magic_prefix() {
    // Only the trailing bytes that could begin a magic are kept; everything before them is
    // consumed.
    const size_t keep = magic_prefix_at_end(view());
    consume(buffer_.size() - head_ - keep);
    expected_length_ = 0;
    padding_ = 0;
}

void MsgParser::add_data(const std::string& name, std::span<const uint8_t> data) {
    if (data.empty()) {
        LOG_ERROR(kTarget, "Data should not be empty");
        return;
    }
    // A chunk that would overflow is discarded together with everything held, including a partly
    // received frame.
    if (buffered() + data.size() > BUFFER_MAX_SIZE) {
        LOG_ERROR(kTarget,
                  "Buffer is out of space. (BUFFER_MAX_SIZE = {}), buffer length: {}, data len: {}",
                  BUFFER_MAX_SIZE, buffered(), data.size());
        clear();
        return;
    }
    // Each chunk's name replaces the stored one, and publish tags every message with whichever
    // name came last.
    name_ = name;
    // Move what is left to the front; the reserved room is never outgrown.
    if (head_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + head_, buffer_.size() - head_);
        buffer_.resize(buffer_.size() - head_);
        head_ = 0;
    }
    buffer_.insert(buffer_.end(), data.begin(), data.end());
    parse();
}

void MsgParser::parse() {
    // One frame per turn; a loop rather than recursion, so any number of frames in one
    // buffer costs no stack.
    for (;;) {
        std::span<const uint8_t> buf = view();
        // At exactly the prefix length the parser still waits, even though the header would be
        // complete.
        if (buf.size() <= kFramePrefixLength) {
            LOG_TRACE(kTarget, "Buffer length: {}", buf.size());
            return;
        }
        // Zero means no header has been read for the frame at the front. Otherwise the magic
        // search and the length check are skipped.
        if (expected_length_ == 0) {
            auto at = find_magic(buf);
            if (!at) {
                LOG_WARN(kTarget, "Proto header is mismatch, drop the message, buffer: {}",
                         fmtx::hex_list_lower2(buf));
                LOG_WARN(kTarget, "header_prefix: {}",
                         fmtx::dec_list(std::span<const uint8_t>(header_prefix_)));
                keep_magic_prefix();
                return;
            }
            // Junk before the magic is dropped and the view is taken again, because consume moved
            // head_. What remains may now be shorter than a header.
            if (*at > 0) {
                LOG_WARN(kTarget, "Found header at index: {}, unexpected_data: {}", *at,
                         fmtx::dec_list(buf.first(*at)));
                consume(*at);
                buf = view();
            }
            if (buf.size() < kFramePrefixLength) return;
            const size_t n = stated_payload_length(buf);
            if (!hand_frame_length_ok(n)) {
                // Damage, not a frame: waiting for its length would hold back the good frames
                // behind it. Skipped like a frame that fails its check, but logged as what it
                // is: no checksum was ever computed.
                LOG_ERROR(kTarget, "{}", oversized_frame_text(n));
                if (!resynchronise()) return;
                continue;
            }
            padding_ = frame_padding(kFramePrefixLength + n);
            // The full length counts header, payload, padding and CRC, and the CRC covers every
            // byte except its own.
            expected_length_ = kFramePrefixLength + n + padding_ + kFrameCrcLength;
        }
        if (buf.size() < expected_length_) {
            LOG_TRACE(kTarget, "Expected length: {}, buffer length: {}", expected_length_,
                      buf.size());
            return;
        }
        std::span<const uint8_t> frame = buf.first(expected_length_);
        const size_t covered = expected_length_ - kFrameCrcLength;
        const uint32_t stated = read_be32(frame.subspan(covered));
        const uint32_t computed = frame_crc32(frame.first(covered));
        bool accepted = false;
        if (stated != computed) {
            LOG_ERROR(kTarget, "CRC32 verification failed, expected: {:08X}, calculated: {:08X}",
                      stated, computed);
            LOG_ERROR(kTarget, "CRC verification failed");
        } else {
            accepted = handle_frame(frame);
        }
        // A CRC mismatch and a refused decode both count as rejections. Only the magic is dropped,
        // so a frame that begins inside the rejected bytes can still be found.
        if (accepted) {
            consume(expected_length_);
            expected_length_ = 0;
            padding_ = 0;
        } else if (!resynchronise()) {
            return;
        }
        // Next frame: only when a magic is there; other bytes wait for the next chunk.
        buf = view();
        // A magic anywhere in the remaining bytes keeps the loop going. If it sits past the head,
        // the junk-dropping step above reaches it on the next pass.
        if (buf.size() < kFrameMagic.size() || !find_magic(buf)) return;
        LOG_TRACE(kTarget, "parsing next message");
    }
}

bool MsgParser::handle_frame(std::span<const uint8_t> frame) {
    LOG_TRACE(kTarget, "CRC verification passed, buffer: {}", fmtx::hex_list_lower2(frame));
    // The destination sits right after the magic at offset 4 and the source at offset 5.
    const uint8_t destination = frame[4], source = frame[5];
    const size_t n = stated_payload_length(frame);
    std::span<const uint8_t> payload = frame.subspan(kFramePrefixLength, n);
    LOG_DEBUG(kTarget, "Source module: {}, Destination module: {}, payload: {}, payload_len={}",
              source, destination, fmtx::dec_list(payload), n);

    // Only the Velmo line decodes. Every frame under any other type is refused, which sends parse
    // into resynchronise.
    if (builder_type_ != BuilderType::Velmo) {
        ProtoParseError error;
        error.kind = ProtoParseError::Kind::UnknownProtoType;
        error.builder_type = builder_type_;
        LOG_ERROR(kTarget, "Failed to parse message, error: {}", error.to_string());
        return false;
    }
    auto decoded = decode_velmo_message(source, destination, payload);
    if (!decoded) {
        LOG_ERROR(kTarget, "Failed to parse message, error: {}", decoded.error().to_string());
        return false;
    }
    ParsedMessage parsed{std::move(decoded).value()};
    if (log::enabled(log::Level::Debug)) {
        // JSON is rendered only for debug logging. A message without a JSON form is logged in its
        // text form, with a warning.
        auto json = to_json(parsed);
        if (json) {
            LOG_DEBUG(kTarget, "Decoded message: {}", *json);
        } else {
            LOG_DEBUG(kTarget, "Decoded message: {}", to_text(parsed));
            ProtoParseError error;
            error.kind = ProtoParseError::Kind::JsonError;
            error.json = json.error().message();
            LOG_WARN(kTarget, "Message has no JSON form, error: {}", error.to_string());
        }
    }
    publish(std::move(parsed.velmo));
    return true;
}

bool MsgParser::resynchronise() {
    // At most the magic's length is dropped, fewer when fewer bytes remain, so the search starts
    // just past the rejected magic.
    consume(std::min<size_t>(kFrameMagic.size(), buffered()));
    expected_length_ = 0;
    padding_ = 0;
    std::span<const uint8_t> rest = view();
    // Fewer bytes than a magic cannot hold one, so they go to keep_magic_prefix.
    auto at = rest.size() >= kFrameMagic.size() ? find_magic(rest) : std::nullopt;
    if (!at) {
        keep_magic_prefix();
        return false;
    }
    consume(*at);
    return true;
}

void MsgParser::publish(VelmoMessage message) {
    // The message is moved into the channel item together with the name of the last chunk fed.
    channel_.send(ParserItem{name_, ParsedMessage{std::move(message)}});
}

}  // namespace velmo::proto
