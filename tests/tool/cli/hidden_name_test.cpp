// The hidden names of a new version: what they record is read back exactly,
// a name too long to keep whole still ties the leftover to its one target,
// and nothing but the tool's own forms is taken for one.

#include "hidden_name.h"

#include <gtest/gtest.h>

#include <limits.h>

#include <string>

namespace {

using mp4box::HiddenName;
using mp4box::ParseHiddenName;
using mp4box::ReadIdentity;

const ReadIdentity kRead{0xfe00, 0xa75aa0, 0xe54a, 0x6b20bef8, 0x1f71905b};

TEST(HiddenName, ReadsBackWhatItRecords)
{
    for (const HiddenName &name : {HiddenName::Draft("clip.mp4", 0x73e36459),
                                   HiddenName::Linked("clip.mp4", 7, 0xa75ab2, std::nullopt),
                                   HiddenName::Linked("clip.mp4", 0xffffffff, 0xa75ab2, kRead)}) {
        const std::string text = name.ToString();
        SCOPED_TRACE(text);
        EXPECT_TRUE(text.starts_with(".clip.mp4.mp4box-"));
        const auto parsed = ParseHiddenName(text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->tie, "clip.mp4");
        EXPECT_EQ(parsed->draft, name.draft);
        EXPECT_EQ(parsed->random, name.random);
        EXPECT_EQ(parsed->new_inode, name.new_inode);
        EXPECT_EQ(parsed->read, name.read);
        EXPECT_TRUE(parsed->TieIsWholeName());
        EXPECT_TRUE(parsed->BelongsTo("clip.mp4"));
        EXPECT_FALSE(parsed->BelongsTo("clip.mp4x"));
    }
}

TEST(HiddenName, ANameTooLongToKeepWholeIsCutAndTiedByItsHash)
{
    const std::string stem(240, 'a');
    const std::string target = stem + "-one.mp4";
    const std::string sibling = stem + "-two.mp4";  // starts the same as far as the cut
    const std::string text = HiddenName::Linked(target, 1, 0xffffffffffffffffull, kRead).ToString();
    EXPECT_LE(text.size(), std::size_t{NAME_MAX});
    const auto parsed = ParseHiddenName(text);
    ASSERT_TRUE(parsed);
    EXPECT_LT(parsed->tie.size(), target.size());
    EXPECT_FALSE(parsed->TieIsWholeName());
    EXPECT_TRUE(parsed->BelongsTo(target));
    EXPECT_FALSE(parsed->BelongsTo(sibling));
}

TEST(HiddenName, ACutNeverSplitsACharacter)
{
    std::string target;
    while (target.size() < NAME_MAX)
        target += "\xC3\xA9";  // é
    const auto parsed = ParseHiddenName(HiddenName::Draft(target, 1).ToString());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->tie.size() % 2, 0u);
    EXPECT_TRUE(parsed->BelongsTo(target));
}

TEST(HiddenName, NothingButTheToolsOwnFormsIsTakenForOne)
{
    const std::string linked = HiddenName::Linked("clip.mp4", 1, 0x10, kRead).ToString();
    for (const std::string &text : {
             std::string("clip.mp4.mp4box-0123456789abcdef-00000001-w"),   // not hidden
             std::string(".clip.mp4.mp4box-123-1-w"),                      // another length
             std::string(".clip.mp4.mp4box-4242-0123456789abcdef"),        // the form before this one
             std::string(".clip.mp4.mp4box-0123456789ABCDEF-00000001-w"),  // capitals
             std::string(".clip.mp4.mp4box-0123456789abcdef-00000001-w~"), // something after
             std::string(".mp4box-0123456789abcdef-00000001-w"),           // no target
             linked + "0",  // nanoseconds past a second
             linked.substr(0, linked.rfind('.') + 1),  // a field missing
             std::string(".clip.mp4.mp4box-0123456789abcdef-00000001-n010"),  // a leading zero
         }) {
        EXPECT_FALSE(ParseHiddenName(text)) << text;
    }
    EXPECT_TRUE(ParseHiddenName(".clip.mp4.mp4box-0123456789abcdef-00000001-w"));
}

}  // namespace
