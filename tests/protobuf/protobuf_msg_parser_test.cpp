// The stream parser: frames cut out of chunks of any size, resynchronisation after damage, the
// refusals and their log lines, and the broadcast of what it decodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "protobuf/encode.h"
#include "protobuf/frame.h"
#include "protobuf/msg_builder.h"
#include "protobuf/msg_parser.h"
#include "protobuf/protobuf_test_support.h"
#include "support/log_capture.h"

using namespace velmo;
using namespace velmo::proto;
using velmo::testing::LogCapture;

namespace {

// A motor-board reply frame (module 2 to the library) carrying a hand-information reply.
std::vector<uint8_t> hand_info_frame(const std::string& sn, uint8_t source = 2) {
    // Encodes a hand-information reply with the given board serial number and frames it with the
    // Velmo builder, from the given source to module 3. The tests feed frames from sources 2 and
    // 10, and both are published.
    UMtrToApp m;
    m.hand_info_resp.emplace().board_sn = sn;
    return velmo_builder().build_frame(encode(m), source, 3);
}

// Concatenates the parts in order, so several frames, or noise followed by a frame, can be fed as
// one chunk.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Every board serial number the stream has for us now, in order; "lagged:N" for a lag notice.
std::vector<std::string> drain(ParserStream& stream) {
    std::vector<std::string> out;
    for (;;) {
        // try_recv does not block. Any status other than an item or a lag notice, such as an empty
        // or closed channel, ends the drain.
        auto got = stream.try_recv();
        if (got.status == rt::RecvStatus::Lagged) {
            out.push_back("lagged:" + std::to_string(got.missed));
            continue;
        }
        if (got.status != rt::RecvStatus::Item) return out;
        const auto* app = std::get_if<UMtrToApp>(&got.item->second.velmo);
        // Anything other than a hand-information reply shows as "?", so an unexpected message
        // still breaks the comparison.
        out.push_back(app && app->hand_info_resp ? app->hand_info_resp->board_sn : "?");
    }
}

// The parser and every chunk carry the name "7", which comes back as the first member of each
// published item. Subscribing at construction means the stream sees every message the test
// decodes.
struct Fixture {
    MsgParser parser{"7", BuilderType::Velmo};
    ParserStream stream = parser.subscribe();
    void feed(std::span<const uint8_t> bytes) { parser.add_data("7", bytes); }
};

}  // namespace

TEST(MsgParser, EverySplitOfTwoFramesPublishesBothInOrder) {
    const auto bytes = cat({hand_info_frame("first"), hand_info_frame("second", 10)});
    // a runs over every cut point and b over every fifth point from a on. Zero, one or two cuts
    // thus fall throughout both frames, including inside a magic or a length, and nothing may stay
    // buffered afterwards.
    for (size_t a = 0; a <= bytes.size(); ++a) {
        for (size_t b = a; b <= bytes.size(); b += 5) {
            Fixture f;
            std::span<const uint8_t> all(bytes);
            if (a > 0) f.feed(all.first(a));
            if (b > a) f.feed(all.subspan(a, b - a));
            if (b < bytes.size()) f.feed(all.subspan(b));
            ASSERT_EQ(drain(f.stream), (std::vector<std::string>{"first", "second"}))
                << "split at " << a << ", " << b;
            EXPECT_EQ(f.parser.buffered(), 0u);
        }
    }
}

TEST(MsgParser, ByteByByteAndTheEightByteWait) {
    const auto frame = hand_info_frame("sn");
    Fixture f;
    LogCapture log(5);
    // Eight bytes complete the header up to the length held in bytes 6 and 7. The ninth byte lets
    // the parser report the whole frame's expected size, and each further byte must publish
    // nothing until the last one completes the frame.
    f.feed(std::span(frame).first(8));
    EXPECT_TRUE(log.contains(log::Level::Trace, "Buffer length: 8"));
    f.feed(std::span(frame).subspan(8, 1));
    EXPECT_TRUE(log.contains(log::Level::Trace, "Expected length: " + std::to_string(frame.size()) +
                                                    ", buffer length: 9"));
    for (size_t i = 9; i < frame.size(); ++i) {
        EXPECT_TRUE(drain(f.stream).empty());
        f.feed(std::span(frame).subspan(i, 1));
    }
    EXPECT_EQ(drain(f.stream), std::vector<std::string>{"sn"});
}

TEST(MsgParser, ForeignBytesBeforeAFrame) {
    const auto frame = hand_info_frame("sn");
    Fixture f;
    LogCapture log(4);
    // Six foreign bytes come before the magic. They are logged with the index where the header
    // begins and dropped, leaving the five frame bytes buffered until the rest arrives.
    f.feed(cat({{1, 2, 3, 4, 5, 6}, std::vector<uint8_t>(frame.begin(), frame.begin() + 5)}));
    EXPECT_TRUE(log.contains(log::Level::Warn,
                             "Found header at index: 6, unexpected_data: [1, 2, 3, 4, 5, 6]"));
    EXPECT_EQ(f.parser.buffered(), 5u);
    f.feed(std::span(frame).subspan(5));
    EXPECT_EQ(drain(f.stream), std::vector<std::string>{"sn"});
}

TEST(MsgParser, NoMagicDropsAllButAMagicStart) {
    const auto frame = hand_info_frame("sn");
    // Noise holding no complete magic: the parser keeps only a tail that could start the magic
    // (none, 'Q', "Qz" or "QzV") and logs the magic as the decimal bytes of 'Q', 'z', 'V', 'P'.
    struct Case {
        std::vector<uint8_t> noise;
        size_t kept;
    } cases[] = {
        {{9, 9, 9, 9, 9, 9, 9, 9, 9}, 0},
        {{9, 9, 9, 9, 9, 9, 9, 9, 'Q'}, 1},
        {{9, 9, 9, 9, 9, 9, 9, 'Q', 'z'}, 2},
        {{9, 9, 9, 9, 9, 9, 'Q', 'z', 'V'}, 3},
    };
    for (const auto& c : cases) {
        Fixture f;
        LogCapture log(4);
        f.feed(c.noise);
        EXPECT_EQ(f.parser.buffered(), c.kept);
        EXPECT_TRUE(log.contains(log::Level::Warn, "header_prefix: [81, 122, 86, 80]"));
        // The magic completes with the next chunk and the frame is found.
        f.feed(std::span(frame).subspan(c.kept));
        EXPECT_EQ(drain(f.stream), std::vector<std::string>{"sn"}) << c.kept;
    }
    Fixture f;
    LogCapture log(4);
    // This nine-byte chunk is logged instead with the header-mismatch line, its bytes printed in
    // hex.
    f.feed(std::vector<uint8_t>{0x00, 0xAB, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_TRUE(log.contains(log::Level::Warn,
                             "Proto header is mismatch, drop the message, buffer: [00, ab, 01, 02, "
                             "03, 04, 05, 06, 07]"));
}

TEST(MsgParser, BadCrcResynchronisesOntoAnInnerFrame) {
    // A damaged frame whose payload bytes hold a whole frame: only its magic is dropped.
    const auto inner = hand_info_frame("inner");
    // The outer frame's serial number is the whole inner frame, so the rescan after the failed
    // check starts inside the outer payload. It finds the inner frame there and then the frame fed
    // after it.
    UMtrToApp outer_msg;
    outer_msg.hand_info_resp.emplace().board_sn = std::string(inner.begin(), inner.end());
    auto outer = velmo_builder().build_frame(encode(outer_msg), 2, 3);
    // Flipping the frame's last bit makes the CRC check fail. The first error line gives the
    // expected value, and the second is the generic one.
    outer.back() ^= 0x01;
    Fixture f;
    LogCapture log(4);
    f.feed(cat({outer, hand_info_frame("after")}));
    EXPECT_EQ(drain(f.stream), (std::vector<std::string>{"inner", "after"}));
    auto errors = log.messages(log::Level::Error);
    ASSERT_GE(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("CRC32 verification failed, expected: ", 0), 0u) << errors[0];
    EXPECT_EQ(errors[1], "CRC verification failed");
}

TEST(MsgParser, MagicSplitAcrossTheLeftoverOfAResynchronisation) {
    // A damaged frame ending in a magic's first bytes, its frame's rest in the next chunk.
    auto damaged = hand_info_frame("bad");
    damaged.back() ^= 0x01;
    const auto good = hand_info_frame("good");
    Fixture f;
    // The damaged frame is followed in the same chunk only by the good frame's first two bytes.
    // The resynchronisation must keep them buffered so the magic completes when the rest arrives.
    f.feed(cat({damaged, std::vector<uint8_t>(good.begin(), good.begin() + 2)}));
    f.feed(std::span(good).subspan(2));
    EXPECT_EQ(drain(f.stream), std::vector<std::string>{"good"});
}

TEST(MsgParser, RefusedFrames) {
    // Three refusals: a frame in the library-to-slave direction, an unknown source, and a payload
    // whose 0x2A opens a length-delimited field claiming 127 bytes with only one left. Each is
    // dropped, and the frame fed after it still decodes.
    UMtrToApp m;
    m.hand_info_resp.emplace().board_sn = "x";
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        std::vector<std::string> errors;
    } cases[] = {
        {"library to slave 10",
         velmo_builder().build_frame(encode(UAppToMtr{}), 3, 10),
         {"Failed to parse message, error: InvalidModule(Velmo, 3, 10)"}},
        {"unknown source",
         velmo_builder().build_frame(encode(m), 5, 3),
         {"Failed to parse message, error: InvalidModule(Velmo, 5, 3)"}},
        {"undecodable payload",
         velmo_builder().build_frame(std::vector<uint8_t>{0x2A, 0x7F, 0x08}, 2, 3),
         {"Decoding error for type qz_velmo_sdk::generated::velmo_proto::UMtrToApp: [42, 127, 8]",
          ""}},
    };
    for (const auto& c : cases) {
        Fixture f;
        LogCapture log(4);
        f.feed(cat({c.frame, hand_info_frame("next")}));
        // The refused frame is dropped, the next one still found.
        EXPECT_EQ(drain(f.stream), std::vector<std::string>{"next"}) << c.name;
        auto errors = log.messages(log::Level::Error);
        ASSERT_EQ(errors.size(), c.errors.size()) << c.name;
        for (size_t i = 0; i < c.errors.size(); ++i) {
            // An empty expected line checks only the prefix of the second decoding error, whose
            // remaining text the test does not fix.
            if (c.errors[i].empty())
                EXPECT_EQ(errors[i].rfind("Failed to parse message, error: DecodingError(", 0), 0u)
                    << errors[i];
            else
                EXPECT_EQ(errors[i], c.errors[i]) << c.name;
        }
    }
}

TEST(MsgParser, MessageWithoutJsonFormIsPublished) {
    UMtrToApp m;
    // force_level 99 is not a valid variant, so the message has no JSON form. It is still
    // published, the debug line falls back to the Velmo(Mtr2App(UMtrToApp {...}) text form, and a
    // warning names the failure.
    m.hand_info_resp.emplace().force_control_paras.emplace().force_level = 99;
    Fixture f;
    LogCapture log(4);
    f.feed(velmo_builder().build_frame(encode(m), 2, 3));
    auto got = f.stream.try_recv();
    ASSERT_EQ(got.status, rt::RecvStatus::Item);
    EXPECT_EQ(got.item->first, "7");
    auto debug = log.messages(log::Level::Debug);
    EXPECT_NE(std::find_if(debug.begin(), debug.end(),
                           [](const std::string& s) {
                               return s.rfind("Decoded message: Velmo(Mtr2App(UMtrToApp {", 0) == 0;
                           }),
              debug.end());
    EXPECT_TRUE(log.contains(log::Level::Warn,
                             "Message has no JSON form, error: JsonError(Invalid variant 99)"));
}

TEST(MsgParser, DecodedMessageLineIsJson) {
    Fixture f;
    LogCapture log(4);
    f.feed(hand_info_frame("sn"));
    // When the JSON form exists, the debug line prints it with Velmo and Mtr2App as the wrapping
    // keys.
    EXPECT_TRUE(log.contains(log::Level::Debug,
                             "Decoded message: {\"Velmo\":{\"Mtr2App\":{\"handInfoResp\":{"
                             "\"boardSn\":\"sn\"}}}}"));
}

TEST(MsgParser, BufferOverflowDropsChunkAndBuffer) {
    Fixture f;
    LogCapture log(4);
    // A stray magic with the largest length a hand sends makes the parser collect.
    std::vector<uint8_t> stray = {'Q', 'z', 'V', 'P', 3, 2, 0x10, 0x00};
    // The header claims 4096 payload bytes, so all 4000 bytes are kept while waiting. Adding 78000
    // would make 82000, over the 81920 limit, so both the chunk and the buffer are dropped.
    stray.resize(4000, 0);
    f.feed(stray);
    EXPECT_EQ(f.parser.buffered(), 4000u);
    f.feed(std::vector<uint8_t>(78000, 0));
    EXPECT_TRUE(log.contains(log::Level::Error,
                             "Buffer is out of space. (BUFFER_MAX_SIZE = 81920), buffer length: "
                             "4000, data len: 78000"));
    EXPECT_EQ(f.parser.buffered(), 0u);
    // A clean start afterwards.
    f.feed(hand_info_frame("sn"));
    EXPECT_EQ(drain(f.stream), std::vector<std::string>{"sn"});
    // An empty chunk is refused with its own error line.
    f.feed({});
    EXPECT_TRUE(log.contains(log::Level::Error, "Data should not be empty"));
}

TEST(MsgParser, StrayLengthIsRejectedAtItsCrcAndLaterFramesFound) {
    Fixture f;
    // The stray length is 0x0040 in bytes 6 and 7. The stray swallows the three frames behind it
    // until the fourth brings the buffer past 76 bytes, then fails its check, and the rescan finds
    // all four frames.
    std::vector<uint8_t> stray = {'Q', 'z', 'V', 'P', 2, 3, 0x00, 0x40};  // wants 76 bytes
    f.feed(cat({stray, hand_info_frame("a"), hand_info_frame("b"), hand_info_frame("c")}));
    // 68 bytes: still collecting, nothing published.
    EXPECT_TRUE(drain(f.stream).empty());
    f.feed(hand_info_frame("d"));
    // The frames the stray's 76 bytes swallowed are found after it is rejected.
    EXPECT_EQ(drain(f.stream), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(MsgParser, LengthNoHandSendsIsDroppedAtOnce) {
    // One damaged length byte must not hold back the good frames behind it: they are all
    // published as soon as they are fed, not once the damaged length's bytes have come.
    const auto damaged = [](auto change) {
        auto frame = hand_info_frame("damaged");
        change(frame);
        return frame;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bad;
    } cases[] = {
        {"top bit of the length flipped", damaged([](auto& f) { f[6] ^= 0x80; })},
        {"largest length the field holds", damaged([](auto& f) { f[6] = f[7] = 0xFF; })},
        {"one past the longest a hand sends", damaged([](auto& f) {
             f[6] = (kMaxHandPayloadLength + 1) >> 8;
             f[7] = (kMaxHandPayloadLength + 1) & 0xFF;
         })},
    };
    // Each damaged length is above kMaxHandPayloadLength, so the frame is refused from its header
    // alone. Exactly one error is logged, nothing stays buffered, and the three good frames are
    // published in the same feed.
    for (const auto& c : cases) {
        Fixture f;
        LogCapture log(4);
        f.feed(cat({c.bad, hand_info_frame("a"), hand_info_frame("b"), hand_info_frame("c")}));
        EXPECT_EQ(drain(f.stream), (std::vector<std::string>{"a", "b", "c"})) << c.name;
        EXPECT_EQ(f.parser.buffered(), 0u) << c.name;
        // Logged as a length over the cap, not as a checksum failure: none was computed.
        const auto errors = log.messages(log::Level::Error);
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_EQ(errors[0].rfind("Payload length ", 0), 0u) << errors[0];
        EXPECT_NE(errors[0].find("exceeds the longest a hand sends (4096, a frame of 4108)"),
                  std::string::npos)
            << errors[0];
    }
}

TEST(MsgParser, LongestFrameAHandSendsIsCollected) {
    // Board serial numbers of 4090 and 4091 bytes make payloads of 4096 and 4097 bytes.
    const std::string longest(kMaxHandPayloadLength - 6, 'S');
    const std::string too_long = longest + "S";
    ASSERT_EQ(encode([&] {
                  UMtrToApp m;
                  m.hand_info_resp.emplace().board_sn = longest;
                  return m;
              }())
                  .size(),
              kMaxHandPayloadLength);
    Fixture f;
    LogCapture log(4);
    const auto frame = hand_info_frame(longest);
    // In two pieces: the first leaves the parser waiting for the whole length.
    f.feed(std::span(frame).first(100));
    EXPECT_EQ(f.parser.buffered(), 100u);
    f.feed(std::span(frame).subspan(100));
    f.feed(cat({hand_info_frame(too_long), hand_info_frame("after")}));
    EXPECT_EQ(drain(f.stream), (std::vector<std::string>{longest, "after"}));
    EXPECT_TRUE(log.contains(log::Level::Error,
                             "Payload length 4097 (a frame of 4112 bytes) exceeds the longest a hand "
                             "sends (4096, a frame of 4108)"));
}

TEST(MsgParserChannel, LateSubscriberAndSlowSubscriber) {
    MsgParser parser("p", BuilderType::Velmo);
    // A subscriber sees only what is published after it subscribes: the late one misses "before",
    // and the early one gets both.
    auto early = parser.subscribe();
    parser.add_data("p", hand_info_frame("before"));
    auto late = parser.subscribe();
    parser.add_data("p", hand_info_frame("after"));
    EXPECT_EQ(drain(late), std::vector<std::string>{"after"});
    EXPECT_EQ(drain(early), (std::vector<std::string>{"before", "after"}));

    // One more than the capacity behind: one lag notice, then the oldest kept.
    auto slow = parser.subscribe();
    UMtrToApp m;
    // The lag notice comes before any item and counts only the single dropped oldest message. The
    // capacity's worth of newer items follows it.
    for (size_t i = 0; i <= MsgParser::kChannelCapacity; ++i) parser.publish(m);
    auto first = slow.try_recv();
    ASSERT_EQ(first.status, rt::RecvStatus::Lagged);
    EXPECT_EQ(first.missed, 1u);
    size_t items = 0;
    while (slow.try_recv().status == rt::RecvStatus::Item) ++items;
    EXPECT_EQ(items, MsgParser::kChannelCapacity);
}

TEST(MsgParserChannel, WaitEndsOnCancelAndWhenTheParserGoes) {
    auto parser = std::make_unique<MsgParser>("p", BuilderType::Velmo);
    auto stream = parser->subscribe();
    rt::CancellationToken token;
    // Cancelling the token from another thread ends a blocking recv with Cancelled.
    std::thread canceller([&] { token.cancel(); });
    EXPECT_EQ(stream.recv(&token).status, rt::RecvStatus::Cancelled);
    canceller.join();

    parser->add_data("p", hand_info_frame("last"));
    // Destroying the parser closes the stream without dropping what was already published: the
    // frame fed before still arrives, and then Closed is returned.
    std::thread dropper([&] { parser.reset(); });
    dropper.join();
    auto item = stream.recv();
    EXPECT_EQ(item.status, rt::RecvStatus::Item);
    EXPECT_EQ(stream.recv().status, rt::RecvStatus::Closed);
}

TEST(MsgParser, OtherProductLineAcceptsNothing) {
    // A parser built for Line1 publishes nothing from a Velmo frame. TimedOut from try_recv here
    // means the channel is empty.
    MsgParser parser("p", BuilderType::Line1);
    auto stream = parser.subscribe();
    parser.add_data("p", hand_info_frame("sn"));
    EXPECT_EQ(stream.try_recv().status, rt::RecvStatus::TimedOut);
}
