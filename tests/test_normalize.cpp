// SPDX-License-Identifier: GPL-3.0-or-later
// The text front end's normaliser and lexicon: each written form and the words it must
// become before eSpeak NG reads them.
#include "text/lexicon.h"
#include "text/normalize.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Case {
    const char *text;
    const char *words;
};

std::string normalized(const std::string &text, const char *language = "en-us",
                       const text_lexicon *lexicon = nullptr, bool emoji_names = false) {
    text_normalize_options opt;
    opt.emoji_names = emoji_names;
    text_normalized out;
    text_normalize(language, text.data(), text.size(), opt, lexicon, &out);
    EXPECT_EQ(out.origin.size(), out.text.size() + 1);
    EXPECT_EQ(out.origin_end.size(), out.text.size() + 1);
    return out.text;
}

void check(const char *group, const Case *cases, size_t count) {
    SCOPED_TRACE(group);
    for (size_t i = 0; i < count; ++i)
        EXPECT_EQ(normalized(cases[i].text), cases[i].words) << "input: \"" << cases[i].text << "\"";
}

#define CHECK_TABLE(cases) check(#cases, cases, sizeof cases / sizeof cases[0])

} // namespace

TEST(Normalize, Numbers) {
    const Case cardinals[] = {
        {"0", "zero"},
        {"7 days", "seven days"},
        {"13", "thirteen"},
        {"21", "twenty-one"},
        {"100", "one hundred"},
        {"105", "one hundred five"},
        {"1,234", "one thousand two hundred thirty-four"},
        {"1,234,567", "one million two hundred thirty-four thousand five hundred sixty-seven"},
        {"1000000", "one million"},
        {"3000 people", "three thousand people"},
        {"999,999,999,999,999",
         "nine hundred ninety-nine trillion nine hundred ninety-nine billion nine hundred "
         "ninety-nine million nine hundred ninety-nine thousand nine hundred ninety-nine"},
        // Beyond the words, and with a leading zero: digit by digit.
        {"12345678901234567890", "one two three four five six seven eight nine zero one two "
                                 "three four five six seven eight nine zero"},
        {"007", "zero zero seven"},
        // "1,2" is a list, not a grouping.
        {"1,2", "one,two"},
        {"1,23", "one,twenty-three"},
    };
    const Case decimals_and_signs[] = {
        {"3.14", "three point one four"},
        {"0.5", "zero point five"},
        {"-5", "minus five"},
        {"-0.25", "minus zero point two five"},
        {"It is -3 outside.", "It is minus three outside."},
        {"pages 5-10", "pages five to ten"},
        {"1939-1945", "nineteen thirty-nine to nineteen forty-five"},
        {"version 1.2.3", "version one point two point three"},
    };
    const Case ordinals_and_percent[] = {
        {"1st", "first"},
        {"2nd place", "second place"},
        {"3rd", "third"},
        {"11th", "eleventh"},
        {"22nd", "twenty-second"},
        {"100th", "one hundredth"},
        {"50%", "fifty percent"},
        {"3.5% of it", "three point five percent of it"},
        {"-2%", "minus two percent"},
        {"1.5x faster", "one point five times faster"},
        {"10\u00d7 zoom", "ten times zoom"},
        {"0x1F", "0x1F"},
    };
    CHECK_TABLE(cardinals);
    CHECK_TABLE(decimals_and_signs);
    CHECK_TABLE(ordinals_and_percent);
}

TEST(Normalize, CurrencyYearsDatesAndTimes) {
    const Case currency[] = {
        {"$1,234.56", "one thousand two hundred thirty-four dollars and fifty-six cents"},
        {"$1", "one dollar"},
        {"$0", "zero dollars"},
        {"$0.01", "one cent"},
        {"$0.99", "ninety-nine cents"},
        {"$5.00", "five dollars"},
        {"$2.5", "two dollars and fifty cents"},
        {"$5 million", "five million dollars"},
        {"$3.5bn", "three point five billion dollars"},
        {"-$20", "minus twenty dollars"},
        {"\u20ac30", "thirty euros"},
        {"\u20ac1", "one euro"},
        {"30\u20ac", "thirty euros"},
        {"\u00a33.20", "three pounds and twenty pence"},
        {"\u00a30.01", "one penny"},
        {"\u00a51000", "one thousand yen"},
        {"It costs $5.", "It costs five dollars."},
    };
    const Case years[] = {
        {"in 1990", "in nineteen ninety"},
        {"in 2005", "in two thousand five"},
        {"in 2024", "in twenty twenty-four"},
        {"in 1900", "in nineteen hundred"},
        {"in 1905", "in nineteen oh five"},
        {"the 1990s", "the nineteen nineties"},
        {"the 2000s", "the two thousands"},
        {"the 80s", "the eighties"},
        {"the '60s", "the sixties"},
        {"2,048 bytes", "two thousand forty-eight bytes"},
    };
    const Case dates[] = {
        {"12/25/2024", "December twenty-fifth, twenty twenty-four"},
        {"25/12/2024", "December twenty-fifth, twenty twenty-four"},
        {"2024-01-05", "January fifth, twenty twenty-four"},
        {"January 5", "January fifth"},
        {"Jan. 5th, 2024", "January fifth, twenty twenty-four"},
        {"13/13/2024", "thirteen slash thirteen slash twenty twenty-four"},
    };
    const Case times[] = {
        {"3:30", "three thirty"},
        {"3:05 pm", "three oh five p m"},
        {"3:00", "three o'clock"},
        {"10:00 a.m. today", "ten a m today"},
        {"15:45", "fifteen forty-five"},
        {"18:00", "eighteen hundred"},
        {"0:00", "midnight"},
        {"25:61", "twenty-five:sixty-one"},
    };
    CHECK_TABLE(currency);
    CHECK_TABLE(years);
    CHECK_TABLE(dates);
    CHECK_TABLE(times);
}

TEST(Normalize, FractionsAndUnits) {
    const Case fractions[] = {
        {"1/2 cup", "one half cup"},
        {"3/4", "three quarters"},
        {"2/3", "two thirds"},
        {"1/3", "one third"},
        {"5/8 inch", "five eighths inch"},
        {"1 1/2 cups", "one and a half cups"},
        {"2 3/4", "two and three quarters"},
        {"123/456", "one hundred twenty-three over four hundred fifty-six"},
        {"24/7", "twenty-four seven"},
    };
    const Case units[] = {
        {"5 km", "five kilometers"},
        {"1 km", "one kilometer"},
        {"1.5kg", "one point five kilograms"},
        {"0 m", "zero meters"},
        {"-5 \u00b0C", "minus five degrees Celsius"},
        {"98.6\u00b0F", "ninety-eight point six degrees Fahrenheit"},
        {"30\u00b0", "thirty degrees"},
        {"60 mph", "sixty miles per hour"},
        {"100 km/h", "one hundred kilometers per hour"},
        {"5 ft 10 in", "five feet ten inches"},
        {"12in", "twelve inches"},
        {"put 3 in the box", "put three in the box"},
        {"2 lbs", "two pounds"},
        {"16 GB", "sixteen gigabytes"},
        {"440 Hz", "four hundred forty hertz"},
        {"250 ms", "two hundred fifty milliseconds"},
        {"1 h", "one hour"},
    };
    CHECK_TABLE(fractions);
    CHECK_TABLE(units);
}

TEST(Normalize, AbbreviationsAndRomanNumerals) {
    const Case abbreviations[] = {
        {"Dr. Smith", "Doctor Smith"},
        {"Dr Smith", "Doctor Smith"},
        {"Mr. and Mrs. Jones", "Mister and Missus Jones"},
        {"Elm Dr.", "Elm Drive."},
        {"apples, pears, etc.", "apples, pears, et cetera."},
        {"apples etc. and more", "apples et cetera and more"},
        {"cats vs dogs", "cats versus dogs"},
        {"cats vs. dogs", "cats versus dogs"},
        {"fruit, e.g. apples", "fruit, for example apples"},
        {"one, i.e. this", "one, that is this"},
        {"No. 5", "number five"},
        {"No. I will not.", "No. I will not."},
        {"the U.S. army", "the U S army"},
        {"Prof. Plum", "Professor Plum"},
        {"Acme Inc. Then", "Acme Incorporated. Then"},
    };
    // "St" is Saint before a name and Street after one (or before no name at all).
    const Case saint_or_street[] = {
        {"St. Louis", "Saint Louis"},
        {"Visit St. Paul today.", "Visit Saint Paul today."},
        {"He lives on Elm St.", "He lives on Elm Street."},
        {"He lives on Elm St. It is quiet.", "He lives on Elm Street. It is quiet."},
        {"42 Baker St", "forty-two Baker Street"},
        {"5th St. is closed", "fifth Street is closed"},
        {"the St. Mary's Church", "the Saint Mary's Church"},
    };
    const Case roman[] = {
        {"Henry VIII", "Henry the eighth"},
        {"Elizabeth II died", "Elizabeth the second died"},
        {"Louis XIV", "Louis the fourteenth"},
        {"chapter IV", "chapter four"},
        {"Chapter XII begins", "Chapter twelve begins"},
        {"World War II", "World War two"},
        {"Malcolm X", "Malcolm X"},
        {"I went", "I went"},
        {"Then I said", "Then I said"},
        {"MIX IT", "MIX IT"},
        {"Sony CD", "Sony CD"},
        {"chapter IIII", "chapter IIII"},
    };
    CHECK_TABLE(abbreviations);
    CHECK_TABLE(saint_or_street);
    CHECK_TABLE(roman);
}

TEST(Normalize, SymbolsAddressesCaseAndEmoji) {
    const Case symbols[] = {
        {"Tom & Jerry", "Tom and Jerry"},
        {"C#", "C sharp"},
        {"#1 fan", "number one fan"},
        {"#tts", "hashtag tts"},
        {"2 + 2 = 4", "two plus two equals four"},
        {"C++", "C plus plus"},
        {"and/or", "and or"},
        {"TCP/IP", "TCP IP"},
        {"me @ home", "me at home"},
        {"COVID-19", "COVID-nineteen"},
    };
    const Case addresses[] = {
        {"mail jane.doe@example.com now", "mail jane dot doe at example dot com now"},
        {"see https://www.example.com/docs.", "see w w w dot example dot com slash docs."},
        {"http://example.org/a-b_c", "example dot org slash a dash b underscore c"},
        {"call 555-123-4567", "call five five five, one two three, four five six seven"},
        {"call 555-1234", "call five five five, one two three four"},
        {"(555) 123-4567", "five five five, one two three, four five six seven"},
        {"+44 20 7946 0958", "plus four four, two oh, seven nine four six, oh nine five eight"},
    };
    const Case letter_case[] = {
        {"ThIs Is odd", "this Is odd"},
        {"hELLO wOrLd", "hello world"},
        {"McDonald iPhone JavaScript YouTube NASA", "McDonald iPhone JavaScript YouTube NASA"},
        {"THIS IS LOUD", "THIS IS LOUD"},
    };
    const Case emoji_and_punctuation[] = {
        {"pizza \U0001F355 time", "pizza  time"},
        {"\U0001F44D\U0001F3FD", ""},
        {"!!!", ""},
        {"...", ""},
        {"?!", ""},
        {"Hi. !!! Bye.", "Hi.   Bye."},
        {"Wow!!!", "Wow!!!"},
        {"Wait... what", "Wait... what"},
    };
    CHECK_TABLE(symbols);
    CHECK_TABLE(addresses);
    CHECK_TABLE(letter_case);
    CHECK_TABLE(emoji_and_punctuation);
}

TEST(Normalize, TextOutsideTheRulesIsUntouched) {
    const char *const texts[] = {"", "Hello world.", "Yes, sir.", "  spaced   out  ",
                                 "na\u00efve caf\u00e9", "\u65e5\u672c\u8a9e", "don't won't",
                                 "line\nbreak", "MP3 and 3D"};
    for (const char *t : texts)
        EXPECT_EQ(normalized(t), t) << t;
}

TEST(Normalize, EmojiNamesOnRequestAndLanguagesWithoutTables) {
    EXPECT_EQ(normalized("pizza \U0001F355", "en-us", nullptr, true), "pizza \U0001F355");
    // German has no tables yet: the text goes to eSpeak NG as it is.
    EXPECT_EQ(normalized("Es kostet 5 \u20ac.", "de"), "Es kostet 5 \u20ac.");
    EXPECT_TRUE(text_language_known("en"));
    EXPECT_TRUE(text_language_known("en_GB"));
    EXPECT_TRUE(text_language_known("en-us"));
    EXPECT_FALSE(text_language_known("de"));
    EXPECT_FALSE(text_language_known("eng"));
    EXPECT_FALSE(text_language_known(nullptr));
}

// NUL bytes inside a text read as spaces, as eSpeak NG's reader takes them.
TEST(Normalize, NulBytesReadAsSpaces) {
    EXPECT_EQ(normalized(std::string("5\0km", 4)), "five km");
}

TEST(Normalize, EveryByteMapsBackToItsSource) {
    const std::string text = "Dr. Smith paid $5 at 3:30.";
    text_normalized out;
    text_normalize("en", text.data(), text.size(), {}, nullptr, &out);
    ASSERT_EQ(out.text, "Doctor Smith paid five dollars at three thirty.");
    auto source_of = [&](const std::string &words) {
        const size_t at = out.text.find(words);
        EXPECT_NE(at, std::string::npos) << words;
        const size_t b = out.source_begin(at);
        return text.substr(b, out.source_end(at, at + words.size()) - b);
    };
    EXPECT_EQ(source_of("Doctor"), "Dr");
    EXPECT_EQ(source_of("five dollars"), "$5");
    EXPECT_EQ(source_of("three thirty."), "3:30.");
    EXPECT_EQ(source_of("Smith paid"), "Smith paid");
    for (size_t i = 0; i < out.text.size(); ++i) {
        EXPECT_LE(out.origin[i], out.origin_end[i]);
        EXPECT_LE(out.origin_end[i], text.size());
        if (i > 0) {
            EXPECT_LE(out.origin[i - 1], out.origin[i]);
        }
    }
}

TEST(Normalize, CardinalAndOrdinalWords) {
    EXPECT_EQ(text_english_cardinal(0), "zero");
    EXPECT_EQ(text_english_cardinal(1000001), "one million one");
    EXPECT_EQ(text_english_cardinal(18446744073709551615ull),
              "one eight four four six seven four four zero seven three seven zero nine five "
              "five one six one five");
    EXPECT_EQ(text_english_ordinal(12), "twelfth");
    EXPECT_EQ(text_english_ordinal(90), "ninetieth");
    EXPECT_EQ(text_english_ordinal(1000000), "one millionth");
}

// --- The lexicon ----------------------------------------------------------------------------

TEST(Lexicon, EntriesComeBeforeEveryOtherRule) {
    text_lexicon lex;
    const std::string file = "# names\nnginx  engine x\nBrimlark /bɹˈɪmlɑːɹk/\nDr Dee-are\n"
                             "NGINX engine ex\n";
    ASSERT_EQ(text_lexicon_parse(file.data(), file.size(), "test", &lex), 0);
    const std::string text = "Nginx and Brimlark, Dr Who";
    text_normalized out;
    text_normalize("en-us", text.data(), text.size(), {}, &lex, &out);
    // A later entry of the same word wins; case does not matter.
    EXPECT_EQ(out.text, "engine ex and Brimlark, Dee-are Who");
    ASSERT_EQ(out.ipa_words.size(), 1u);
    const auto &w = out.ipa_words[0];
    EXPECT_EQ(out.text.substr(w.begin, w.end - w.begin), "Brimlark");
    EXPECT_EQ(w.phonemes, (std::vector<int32_t>{0x62, 0x279, 0x2C8, 0x26A, 0x6D, 0x6C, 0x251, 0x2D0, 0x279, 0x6B}));
    ASSERT_EQ(out.lexicon_used.size(), 3u);
    EXPECT_EQ(out.lexicon_used[0], "NGINX (test:5)");
}

TEST(Lexicon, MalformedFilesAreRefusedWithTheirLine) {
    using namespace std::string_literals;
    struct {
        std::string text;
        const char *message;
    } cases[] = {
        {"word\n", "Lexicon f:1: the word has no pronunciation after it"},
        {"ok fine\nbad /x\n", "Lexicon f:2: IPA must stand between two slashes"},
        {"bad //\n", "Lexicon f:1: IPA must stand between two slashes"},
        {"x /\xC3/\n", "Lexicon f: invalid UTF-8 at byte 3"},
        {"a b\n\nc\0d e\n"s, "Lexicon f: a NUL byte at byte 6"},
        {std::string(5000, 'a') + " b\n", "Lexicon f:1: the line is longer than 4096 bytes"},
    };
    for (const auto &c : cases) {
        text_lexicon lex;
        std::string err;
        int rc = 0;
        err = test_util::capture_stderr([&] { rc = text_lexicon_parse(c.text.data(), c.text.size(), "f", &lex); });
        EXPECT_EQ(rc, -1) << c.text;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_TRUE(lex.empty());
    }
    text_lexicon lex;
    EXPECT_EQ(text_lexicon_load("/nonexistent/lexicon", true, &lex), 0);
    std::string err = test_util::capture_stderr([&] {
        EXPECT_EQ(text_lexicon_load("/nonexistent/lexicon", false, &lex), -1);
    });
    EXPECT_NE(err.find("Cannot read the lexicon /nonexistent/lexicon"), std::string::npos) << err;
}

// Texts without white space, built of what each rule looks for, cost linear time: each rule
// looks a bounded way ahead (quadratic time would take hours on a megabyte here).
TEST(Normalize, MegabyteRunsWithoutSpacesStayLinear) {
    const char *const units[] = {"a-", "1-", "1/", "a@b.", "!", "St.", "$1,", "1.", "http://a",
                                 "\U0001F355", "ThIs"};
    for (const char *unit : units) {
        SCOPED_TRACE(unit);
        std::string text;
        while (text.size() < (1u << 20))
            text += unit;
        text_normalized out;
        text_normalize("en-us", text.data(), text.size(), {}, nullptr, &out);
        EXPECT_EQ(out.origin.size(), out.text.size() + 1);
        EXPECT_EQ(out.origin.back(), text.size());
    }
}
