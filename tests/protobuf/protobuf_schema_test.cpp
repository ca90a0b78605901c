// The schema tables themselves: the whole set is there, and no field list carries a slip that
// the walkers would turn into wrong bytes (a repeated number or name, a missing reference).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protobuf/messages.h"

namespace velmo::proto {
namespace {

// Per message: its type name is new to the set, it has fields, and wire_order holds one entry per
// field. Per field: number, name and JSON key are each unique within the message, and the
// enumeration, message and nested pointers are set exactly when the kind needs them.
TEST(ProtobufSchema, EveryMessageHasDistinctNumbersNamesAndKeysAndItsReferences) {
    // Pins the size of the whole set, so adding or dropping a message fails here until the count
    // moves with it.
    EXPECT_EQ(all_messages().size(), 79u);
    std::set<std::string_view> types;
    for (const MessageDesc* d : all_messages()) {
        SCOPED_TRACE(std::string(d->type_name));
        EXPECT_TRUE(types.insert(d->type_name).second);
        EXPECT_FALSE(d->fields.empty());
        EXPECT_EQ(d->wire_order.size(), d->fields.size());
        std::set<uint32_t> numbers;
        std::set<std::string_view> names, keys;
        for (const auto& f : d->fields) {
            SCOPED_TRACE(std::string(f.name));
            EXPECT_TRUE(numbers.insert(f.number).second);
            EXPECT_TRUE(names.insert(f.name).second);
            EXPECT_TRUE(keys.insert(f.json_key.view()).second);
            EXPECT_EQ(f.enumeration != nullptr, f.kind == Kind::Enum);
            EXPECT_EQ(f.message != nullptr, f.kind == Kind::Message);
            EXPECT_EQ(f.nested != nullptr, f.kind == Kind::Message);
        }
        // Numbers that rise strictly along wire_order mean no index repeats, so with the size
        // check it visits each field once, in ascending number order.
        for (size_t i = 1; i < d->wire_order.size(); ++i)
            EXPECT_LT(d->fields[d->wire_order[i - 1]].number, d->fields[d->wire_order[i]].number);
    }
}

TEST(ProtobufSchema, NamesThatDifferFromTheTypeOrFieldName) {
    EXPECT_EQ(kDeprecatedBuildInfoDesc.display_name, "BuildInfo");
    EXPECT_EQ(kDeprecatedFingerFaultDesc.display_name, "FingerFault");
    size_t renamed = 0;
    // A bool adds 0 or 1; only the two deprecated messages may print under another name.
    for (const MessageDesc* d : all_messages()) renamed += d->display_name != d->type_name;
    EXPECT_EQ(renamed, 2u);
    EXPECT_EQ(kSetPidCmdDesc.fields[0].text_label, "r#type");
    EXPECT_EQ(kOtaResetMainDesc.fields[0].text_label, "r#type");
    EXPECT_EQ(kExtraInfoDesc.fields[1].text_label, "extra");
    EXPECT_EQ(kExtraInfoDesc.fields[1].json_key.view(), "firmwareInfoErrcode");
    EXPECT_EQ(kMotorGearsDefDesc.fields[8].json_key.view(), "mtrHeatBalCurMA2");
    EXPECT_EQ(kFingerAttributesDefDesc.fields[3].json_key.view(), "fin2MtrMap");
    EXPECT_TRUE(kMtrFactoryOpReqDesc.fields[0].secret);
    EXPECT_TRUE(kMainFactoryOpReqDesc.fields[0].secret);
}

}  // namespace
}  // namespace velmo::proto
