// The time texts of the time boxes and the cleaning of action names.
#include "cliptile/text_format.h"

#include <gtest/gtest.h>

#include "cliptile/errors.h"

#include "test_support.h"

namespace cliptile {
namespace {

TEST(TimeTextTest, Format) {
    const std::pair<double, const char*> cases[] = {
        {2.5, "00:00:02.500"},     {62.5, "00:01:02.500"},
        {3723.4, "01:02:03.400"},  {0.0025, "00:00:00.002"},  // the tie goes to the even 2
        {0.0035, "00:00:00.004"},                             // and to the even 4
        {59.9995, "00:01:00.000"}, {360000.0, "100:00:00.000"},
        {-3.0, "00:00:00.000"},    {0.0, "00:00:00.000"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(_format_time(seconds), text) << seconds;
    }
}

TEST(TimeTextTest, Parse) {
    const std::pair<const char*, double> cases[] = {
        {"", 0.0},
        {"   ", 0.0},
        {"\u3000 2 \t", 2.0},
        {"2.5", 2.5},
        {"1:00:00", 3600.0},
        {"0:1:2.4", 62.4},
        {"00:00:02.05", 2.05},
        {"0:0:75", 75.0},
        {"\uff12.\uff15", 2.5},                        // full-width digits
        {"\u0661:\u0660\u0660:\u0660\u0663", 3603.0},  // Arabic-Indic digits
        {"007", 7.0},
        {"100:00:00", 360000.0},  // hours as _format_time writes them
        {"123456789:00:00.5", 444444440400.5},
    };
    for (const auto& [text, seconds] : cases) {
        EXPECT_EQ(_parse_time(text), seconds) << text;
    }
    const char* const bad[] = {
        "00:00:02.0000",     "1234567890:00:00", "1:2", ".5",  "2.",   "-1",   "1e3",  "1,5",
        "1\uff1a00\uff1a00", "1:00:00.",         "+2",  "2 s", "1::2", "0x10", "\xff",
    };
    for (const std::string& text : std::vector<std::string>(std::begin(bad), std::end(bad))) {
        EXPECT_THROW_MSG(_parse_time(text), BadValueError,
                         "请使用 00:00:02.000 这样的时间格式，或直接输入秒数。");
    }
    // Too large for a double: refused, never read as 0.
    EXPECT_THROW_MSG(_parse_time(std::string(400, '9')), BadValueError,
                     "请使用 00:00:02.000 这样的时间格式，或直接输入秒数。");
}

TEST(TimeTextTest, ReadsBackWhatItWrites) {
    for (const double seconds : {0.0, 1.5, 59.999, 3600.001, 86399.5, 360000.25, 1e12}) {
        EXPECT_DOUBLE_EQ(_parse_time(_format_time(seconds)), seconds);
    }
}

TEST(NameTest, NamesThatCannotNameFilesAreRefused) {
    const std::string longest(MAX_ACTION_NAME_BYTES, 'a');
    EXPECT_EQ(clean_action_name(longest), longest);
    const std::string chinese = [] {
        std::string name;
        for (std::size_t i = 0; i < MAX_ACTION_NAME_BYTES / 3; ++i) {
            name += "跑";
        }
        return name;
    }();
    EXPECT_EQ(clean_action_name(chinese), chinese);
    EXPECT_THROW_MSG(clean_action_name(longest + "b"), BadValueError,
                     "动作名称太长：最多 243 个字节（约 81 个汉字），现在是 244 个字节。");
    for (const char* name : {"a\nb", "a\x1b[31mb", "a\tb", "a\x7f", "a\u0085b"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW_MSG(clean_action_name(name), BadValueError,
                         "动作名称不能包含控制字符（如换行、制表符）。");
    }
    EXPECT_NO_THROW(check_action_name("walk \u00a0\u3000行走"));
}

TEST(NameTest, Cleaning) {
    struct Case {
        const char* name;
        const char* safe;    // as proposed when a video is chosen
        const char* action;  // as the start of a run reads it; nullptr: refused
    };
    const Case cases[] = {
        {"  boss:attack*01. ", "boss_attack_01", "boss_attack_01"},
        {"a//b", "a_b", "a_b"},
        {"a\\:*?\"<>|b", "a_b", "a_b"},
        {"???", "walk_down", nullptr},
        {"...", "walk_down", nullptr},
        {"   ", "walk_down", nullptr},
        {"", "walk_down", nullptr},
        {"._ _.", "walk_down", nullptr},
        {"跑步", "跑步", "跑步"},
        {"\tidle ", "\tidle", "idle"},
        {"\u3000idle", "\u3000idle", "idle"},
        {"../../etc/passwd", "etc_passwd", "etc_passwd"},
        {"a.b", "a.b", "a.b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(_safe_name(c.name), c.safe) << c.name;
        if (c.action) {
            EXPECT_EQ(clean_action_name(c.name), c.action) << c.name;
        } else {
            EXPECT_THROW_MSG(clean_action_name(c.name), BadValueError, "动作名称不能为空。");
        }
    }
}

}  // namespace
}  // namespace cliptile
