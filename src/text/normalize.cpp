// SPDX-License-Identifier: GPL-3.0-or-later
#include "text/normalize.h"

#include "text/lexicon.h"
#include "utf8.h"

#include <cstring>

namespace {

// --- The English tables --------------------------------------------------------------------

const char *const ONES[20] = {"zero",    "one",     "two",       "three",    "four",
                              "five",    "six",     "seven",     "eight",    "nine",
                              "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                              "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
const char *const TENS[10] = {"",      "",      "twenty",  "thirty", "forty",
                              "fifty", "sixty", "seventy", "eighty", "ninety"};
const char *const SCALES[] = {"", "thousand", "million", "billion", "trillion"};
constexpr uint64_t CARDINAL_LIMIT = 1000000000000000ULL; // words below this; digits above
constexpr size_t DIGITS_AS_NUMBER_MAX = 15;

// Longest e-mail address or URL read as one; longer runs are left to eSpeak NG. Each rule
// looks at most this far ahead, so that a text without spaces costs linear time.
constexpr size_t ADDRESS_MAX = 256;
constexpr int PHONE_GROUPS_MAX = 6;
constexpr int SLASHES_MAX = 3;

const char *const MONTHS[12] = {"January", "February", "March",     "April",   "May",      "June",
                                "July",    "August",   "September", "October", "November", "December"};
// Month abbreviations that are read as the month before a day ("Jan. 5").
const char *const MONTH_ABBREVIATIONS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// How an abbreviation behaves beside its neighbours.
enum abbreviation_kind {
    ABBR_TITLE,     // before a name: "Dr. Smith"; its period ends no sentence
    ABBR_WORD,      // anywhere; its period may end a sentence ("etc.")
    ABBR_NUMBERED,  // only before a number: "No. 5", "Fig. 3"
    ABBR_STREET,    // "St": Saint before a name, Street after one
    ABBR_DOCTOR,    // "Dr": Doctor before a name, Drive after one
};

struct abbreviation {
    const char *written;  // as written, without its period
    const char *said;
    abbreviation_kind kind;
    bool needs_period;    // only "Gen." is General; "Gen" may be a name
};

const abbreviation ABBREVIATIONS[] = {
    {"Mr", "Mister", ABBR_TITLE, false},
    {"Mrs", "Missus", ABBR_TITLE, false},
    {"Ms", "Miz", ABBR_TITLE, false},
    {"Dr", "Doctor", ABBR_DOCTOR, false},
    {"St", "Saint", ABBR_STREET, false},
    {"Prof", "Professor", ABBR_TITLE, true},
    {"Mt", "Mount", ABBR_TITLE, false},
    {"Ft", "Fort", ABBR_TITLE, true},
    {"Gen", "General", ABBR_TITLE, true},
    {"Gov", "Governor", ABBR_TITLE, true},
    {"Sen", "Senator", ABBR_TITLE, true},
    {"Rep", "Representative", ABBR_TITLE, true},
    {"Capt", "Captain", ABBR_TITLE, true},
    {"Sgt", "Sergeant", ABBR_TITLE, true},
    {"Lt", "Lieutenant", ABBR_TITLE, true},
    {"Col", "Colonel", ABBR_TITLE, true},
    {"Rev", "Reverend", ABBR_TITLE, true},
    {"Jr", "Junior", ABBR_WORD, false},
    {"Sr", "Senior", ABBR_WORD, false},
    {"Ave", "Avenue", ABBR_WORD, true},
    {"Rd", "Road", ABBR_WORD, true},
    {"Blvd", "Boulevard", ABBR_WORD, false},
    {"Hwy", "Highway", ABBR_WORD, false},
    {"Inc", "Incorporated", ABBR_WORD, true},
    {"Ltd", "Limited", ABBR_WORD, false},
    {"Corp", "Corporation", ABBR_WORD, true},
    {"Co", "Company", ABBR_WORD, true},
    {"Dept", "Department", ABBR_WORD, false},
    {"Univ", "University", ABBR_WORD, true},
    {"approx", "approximately", ABBR_WORD, false},
    {"etc", "et cetera", ABBR_WORD, false},
    {"vs", "versus", ABBR_WORD, false},
    {"PhD", "P H D", ABBR_WORD, false},
    {"No", "number", ABBR_NUMBERED, true},
    {"Nos", "numbers", ABBR_NUMBERED, true},
    {"Fig", "figure", ABBR_NUMBERED, true},
    {"Vol", "volume", ABBR_NUMBERED, true},
    {"pp", "pages", ABBR_NUMBERED, true},
};

// Written with periods inside: matched before words are cut at them.
struct dotted_abbreviation {
    const char *written;
    const char *said;
};
const dotted_abbreviation DOTTED[] = {
    {"e.g.", "for example"}, {"i.e.", "that is"},   {"a.m.", "a m"},   {"p.m.", "p m"},
    {"A.M.", "a m"},         {"P.M.", "p m"},       {"U.S.", "U S"},   {"U.K.", "U K"},
    {"etc.", "et cetera"},   {"vs.", "versus"},
};

// Words after which a roman numeral is a number: "chapter IV", "World War II".
const char *const NUMBERING_WORDS[] = {"chapter", "part",    "book",    "volume", "act",
                                       "scene",   "section", "war",     "phase",  "article",
                                       "appendix", "psalm",  "canto",   "episode", "season",
                                       "level",   "stage",   "round",   "type",   "class"};

struct unit {
    const char *written;
    const char *singular;
    const char *plural;
    bool attached_only; // only directly after the number ("5in"; "5 in" is the word "in")
};

// Longer forms first where one begins another.
const unit UNITS[] = {
    {"km/h", "kilometer per hour", "kilometers per hour", false},
    {"m/s", "meter per second", "meters per second", false},
    {"kWh", "kilowatt hour", "kilowatt hours", false},
    {"km", "kilometer", "kilometers", false},
    {"cm", "centimeter", "centimeters", false},
    {"mm", "millimeter", "millimeters", false},
    {"\u00b5m", "micrometer", "micrometers", false},
    {"m", "meter", "meters", false},
    {"mi", "mile", "miles", false},
    {"ft", "foot", "feet", false},
    {"yd", "yard", "yards", false},
    {"in", "inch", "inches", true},
    {"kg", "kilogram", "kilograms", false},
    {"mg", "milligram", "milligrams", false},
    {"g", "gram", "grams", false},
    {"lbs", "pound", "pounds", false},
    {"lb", "pound", "pounds", false},
    {"oz", "ounce", "ounces", false},
    {"ml", "milliliter", "milliliters", false},
    {"mL", "milliliter", "milliliters", false},
    {"l", "liter", "liters", false},
    {"L", "liter", "liters", false},
    {"gal", "gallon", "gallons", false},
    {"kph", "kilometer per hour", "kilometers per hour", false},
    {"mph", "mile per hour", "miles per hour", false},
    {"hrs", "hour", "hours", false},
    {"hr", "hour", "hours", false},
    {"h", "hour", "hours", false},
    {"min", "minute", "minutes", false},
    {"ms", "millisecond", "milliseconds", false},
    {"secs", "second", "seconds", false},
    {"sec", "second", "seconds", false},
    {"s", "second", "seconds", false},
    {"\u00b0C", "degree Celsius", "degrees Celsius", false},
    {"\u00b0F", "degree Fahrenheit", "degrees Fahrenheit", false},
    {"\u00b0", "degree", "degrees", false},
    {"kHz", "kilohertz", "kilohertz", false},
    {"MHz", "megahertz", "megahertz", false},
    {"GHz", "gigahertz", "gigahertz", false},
    {"Hz", "hertz", "hertz", false},
    {"KB", "kilobyte", "kilobytes", false},
    {"kB", "kilobyte", "kilobytes", false},
    {"MB", "megabyte", "megabytes", false},
    {"GB", "gigabyte", "gigabytes", false},
    {"TB", "terabyte", "terabytes", false},
    {"kW", "kilowatt", "kilowatts", false},
    {"W", "watt", "watts", false},
    {"V", "volt", "volts", false},
};

struct currency {
    const char *symbol;
    const char *major_singular;
    const char *major_plural;
    const char *minor_singular; // null: no minor unit is read
    const char *minor_plural;
};

const currency CURRENCIES[] = {
    {"$", "dollar", "dollars", "cent", "cents"},
    {"\u20ac", "euro", "euros", "cent", "cents"},
    {"\u00a3", "pound", "pounds", "penny", "pence"},
    {"\u00a5", "yen", "yen", nullptr, nullptr},
};

// Scale words after an amount: "$5 million", "$2.5bn", "$30k".
struct scale_word {
    const char *written;
    const char *said;
};
const scale_word AMOUNT_SCALES[] = {
    {"thousand", "thousand"}, {"million", "million"}, {"billion", "billion"},
    {"trillion", "trillion"}, {"bn", "billion"},      {"tn", "trillion"},
    {"k", "thousand"},        {"K", "thousand"},      {"m", "million"},
    {"M", "million"},         {"mn", "million"},      {"b", "billion"},
    {"B", "billion"},
};

// Denominators read as fractions; others are "a over b".
const int FRACTION_DENOMINATORS[] = {2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 16, 32, 64, 100};

// Symbols that stand alone as words.
struct symbol_word {
    const char *symbol;
    const char *said;
};
const symbol_word SYMBOLS[] = {
    {"&", "and"},   {"@", "at"},        {"+", "plus"},     {"=", "equals"},
    {"%", "percent"}, {"\u00b0", "degrees"}, {"\u00d7", "times"}, {"\u2212", "minus"},
    {"~", "about"},
};

// --- Characters ----------------------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(char c) { return is_upper(c) || is_lower(c); }
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\0';
}

bool is_emoji(int32_t cp) {
    return (cp >= 0x1F000 && cp <= 0x1FAFF) || (cp >= 0x2600 && cp <= 0x27BF) ||
           (cp >= 0x2B00 && cp <= 0x2BFF) || (cp >= 0x231A && cp <= 0x23FF) || cp == 0xFE0F ||
           cp == 0x200D || cp == 0x20E3 || (cp >= 0xE0020 && cp <= 0xE007F);
}

// Punctuation that a text of nothing else would have eSpeak NG name aloud.
bool is_clause_punct(char c) {
    return c == '.' || c == ',' || c == '!' || c == '?' || c == ';' || c == ':';
}

std::string lower(std::string s) {
    for (char &c : s)
        if (is_upper(c))
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// --- Number words ------------------------------------------------------------------------

std::string below_thousand(unsigned n) {
    std::string out;
    if (n >= 100) {
        out = std::string(ONES[n / 100]) + " hundred";
        n %= 100;
        if (n == 0)
            return out;
        out += ' ';
    }
    if (n < 20)
        return out + ONES[n];
    out += TENS[n / 10];
    if (n % 10 != 0)
        out += std::string("-") + ONES[n % 10];
    return out;
}

std::string cardinal(uint64_t n) {
    if (n == 0)
        return ONES[0];
    std::string out;
    uint64_t scale = 1000000000000ULL;
    for (int s = 4; s >= 0; --s, scale /= 1000) {
        const unsigned group = static_cast<unsigned>((n / scale) % 1000);
        if (group == 0)
            continue;
        if (!out.empty())
            out += ' ';
        out += below_thousand(group);
        if (s > 0)
            out += std::string(" ") + SCALES[s];
    }
    return out;
}

// The last word of a cardinal made ordinal.
std::string ordinal_of(std::string words) {
    size_t start = words.find_last_of(" -");
    start = start == std::string::npos ? 0 : start + 1;
    const std::string last = words.substr(start);
    static const struct {
        const char *cardinal;
        const char *ordinal;
    } irregular[] = {{"one", "first"}, {"two", "second"}, {"three", "third"}, {"five", "fifth"},
                     {"eight", "eighth"}, {"nine", "ninth"}, {"twelve", "twelfth"}};
    for (const auto &w : irregular)
        if (last == w.cardinal)
            return words.substr(0, start) + w.ordinal;
    if (last.back() == 'y')
        return words.substr(0, start) + last.substr(0, last.size() - 1) + "ieth";
    return words + "th";
}

// "twenty" -> "twenties", "hundred" -> "hundreds".
std::string plural_of(const std::string &words) {
    if (!words.empty() && words.back() == 'y')
        return words.substr(0, words.size() - 1) + "ies";
    if (words.size() >= 3 && words.compare(words.size() - 3, 3, "six") == 0)
        return words + "es";
    return words + "s";
}

std::string digit_words(const std::string &digits, bool oh) {
    std::string out;
    for (char d : digits) {
        if (!out.empty())
            out += ' ';
        out += d == '0' && oh ? "oh" : ONES[d - '0'];
    }
    return out;
}

// An integer written in digits: words, or digit by digit with a leading zero or beyond
// DIGITS_AS_NUMBER_MAX digits.
std::string integer_words(const std::string &digits) {
    if (digits.empty())
        return "";
    if ((digits.size() > 1 && digits[0] == '0') || digits.size() > DIGITS_AS_NUMBER_MAX)
        return digit_words(digits, false);
    return cardinal(std::stoull(digits));
}

uint64_t value_of(const std::string &digits) {
    if (digits.empty() || digits.size() > DIGITS_AS_NUMBER_MAX)
        return CARDINAL_LIMIT;
    return std::stoull(digits);
}

// 1100..2099 as a year: "nineteen ninety", "nineteen oh five", "two thousand five".
std::string year_words(unsigned year) {
    const unsigned high = year / 100;
    const unsigned low = year % 100;
    if (year >= 2000 && year < 2010)
        return cardinal(year);
    if (low == 0)
        return below_thousand(high) + " hundred";
    if (low < 10)
        return below_thousand(high) + " oh " + ONES[low];
    return below_thousand(high) + " " + below_thousand(low);
}

bool is_year(const std::string &digits) {
    if (digits.size() != 4 || digits[0] == '0')
        return false;
    const unsigned v = static_cast<unsigned>(std::stoul(digits));
    return v >= 1100 && v <= 2099;
}

std::string fraction_words(uint64_t num, uint64_t den) {
    const std::string n = cardinal(num);
    if (den == 2)
        return num == 1 ? "one half" : n + " halves";
    if (den == 4)
        return num == 1 ? "one quarter" : n + " quarters";
    const std::string d = ordinal_of(cardinal(den));
    return num == 1 ? n + " " + d : n + " " + d + "s";
}

bool fraction_denominator(uint64_t den) {
    for (int d : FRACTION_DENOMINATORS)
        if (static_cast<uint64_t>(d) == den)
            return true;
    return false;
}

// Roman numerals: the value, or 0 for what is not one in its canonical form.
unsigned roman_value(const char *s, size_t n) {
    if (n == 0 || n > 15)
        return 0;
    auto digit = [](char c) -> unsigned {
        switch (c) {
        case 'I': return 1;
        case 'V': return 5;
        case 'X': return 10;
        case 'L': return 50;
        case 'C': return 100;
        case 'D': return 500;
        case 'M': return 1000;
        default: return 0;
        }
    };
    unsigned total = 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned v = digit(s[i]);
        if (v == 0)
            return 0;
        const unsigned next = i + 1 < n ? digit(s[i + 1]) : 0;
        total += next > v ? -v : v;
    }
    if (total == 0 || total > 3999)
        return 0;
    // Only the canonical spelling counts ("IIII" and "VX" are words, not numbers).
    static const struct {
        unsigned value;
        const char *letters;
    } parts[] = {{1000, "M"}, {900, "CM"}, {500, "D"}, {400, "CD"}, {100, "C"}, {90, "XC"},
                 {50, "L"},   {40, "XL"},  {10, "X"},  {9, "IX"},   {5, "V"},   {4, "IV"},
                 {1, "I"}};
    std::string canonical;
    unsigned rest = total;
    for (const auto &p : parts)
        while (rest >= p.value) {
            canonical += p.letters;
            rest -= p.value;
        }
    return canonical == std::string(s, n) ? total : 0;
}

// --- The scanner ----------------------------------------------------------------------------

// A number as written: sign, integer digits (grouping commas taken out), fraction digits.
struct written_number {
    size_t begin = 0;
    size_t end = 0;
    bool negative = false;
    std::string integer;
    std::string fraction; // digits after the point
    bool point = false;
    bool grouped = false;
};

class normalizer {
  public:
    normalizer(const char *text, size_t length, const text_normalize_options &options,
               const text_lexicon *lexicon, bool tables, text_normalized *out)
        : s_(text), n_(length), opt_(options), lexicon_(lexicon), tables_(tables), out_(out) {}

    void run() {
        out_->text.reserve(n_ + n_ / 4);
        out_->origin.reserve(n_ + n_ / 4);
        out_->origin_end.reserve(n_ + n_ / 4);
        size_t i = 0;
        while (i < n_) {
            const size_t next = step(i);
            i = next > i ? next : i + 1;
        }
        bool speakable = !tables_;
        for (char c : out_->text)
            speakable = speakable || is_alpha(c) || is_digit(c) || (static_cast<unsigned char>(c) >= 0x80);
        if (!speakable) { // a text of punctuation alone says nothing
            out_->text.clear();
            out_->origin.clear();
            out_->origin_end.clear();
            out_->ipa_words.clear();
        }
        out_->origin.push_back(n_);
        out_->origin_end.push_back(n_);
    }

  private:
    char at(size_t i) const { return i < n_ ? s_[i] : '\0'; }
    bool boundary_before(size_t i) const {
        return i == 0 || !(is_alpha(s_[i - 1]) || is_digit(s_[i - 1]) ||
                           static_cast<unsigned char>(s_[i - 1]) >= 0x80);
    }
    bool word_char(size_t i) const {
        return i < n_ && (is_alpha(s_[i]) || is_digit(s_[i]) ||
                          (static_cast<unsigned char>(s_[i]) >= 0x80 && !emoji_at(i)));
    }
    bool emoji_at(size_t i) const { return is_emoji(decode(i).codepoint); }
    utf8_char decode(size_t i) const {
        char buf[5] = {};
        for (size_t k = 0; k < 4 && i + k < n_; ++k)
            buf[k] = s_[i + k];
        return utf8_decode(buf);
    }

    // Appends words that read source bytes [b, e), apart from any word before or after.
    void emit(const std::string &words, size_t b, size_t e) {
        if (!out_->text.empty()) {
            const char last = out_->text.back();
            if (is_alpha(last) || is_digit(last) || static_cast<unsigned char>(last) >= 0x80)
                raw(" ", b, b);
        }
        raw(words, b, e);
        if (word_char(e))
            raw(" ", e, e);
    }
    void raw(const std::string &bytes, size_t b, size_t e) {
        out_->text += bytes;
        out_->origin.insert(out_->origin.end(), bytes.size(), b);
        out_->origin_end.insert(out_->origin_end.end(), bytes.size(), e);
    }
    void copy(size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            out_->text += s_[i] == '\0' ? ' ' : s_[i];
            out_->origin.push_back(i);
            out_->origin_end.push_back(i + 1);
        }
    }
    char last_out() const {
        for (size_t k = out_->text.size(); k > 0; --k)
            if (!is_space(out_->text[k - 1]))
                return out_->text[k - 1];
        return '\0';
    }

    size_t skip_spaces(size_t i) const {
        while (i < n_ && (s_[i] == ' ' || s_[i] == '\t'))
            ++i;
        return i;
    }
    size_t word_end(size_t i) const {
        while (i < n_ && (is_alpha(s_[i]) || (static_cast<unsigned char>(s_[i]) >= 0x80 &&
                                              word_char(i))))
            ++i;
        return i;
    }
    bool starts_with(size_t i, const char *w) const {
        const size_t k = std::strlen(w);
        return i + k <= n_ && std::memcmp(s_ + i, w, k) == 0;
    }

    // The word before i (letters only) and whether it is a name: capitalised, and not the
    // first word of a sentence.
    std::string previous_word(size_t i, bool *name_like, bool *is_number) const {
        size_t e = i;
        while (e > 0 && (s_[e - 1] == ' ' || s_[e - 1] == '\t'))
            --e;
        size_t b = e;
        while (b > 0 && (is_alpha(s_[b - 1]) || is_digit(s_[b - 1])))
            --b;
        const std::string word(s_ + b, e - b);
        size_t before = b;
        while (before > 0 && is_space(s_[before - 1]))
            --before;
        const bool sentence_start = before == 0 || s_[before - 1] == '.' || s_[before - 1] == '!' ||
                                    s_[before - 1] == '?' || s_[before - 1] == '\n';
        if (name_like != nullptr)
            *name_like = !word.empty() && is_upper(word[0]) && !sentence_start;
        if (is_number != nullptr)
            *is_number = !word.empty() && is_digit(word[0]);
        return word;
    }
    // Whether the next word after i starts with a capital letter.
    bool next_capitalised(size_t i) const {
        i = skip_spaces(i);
        return i < n_ && is_upper(s_[i]);
    }

    bool parse_number(size_t i, written_number *num) const {
        size_t p = i;
        num->begin = i;
        if (s_[p] == '-' && is_digit(at(p + 1)) && boundary_before(p)) {
            num->negative = true;
            ++p;
        } else if (starts_with(p, "\u2212") && is_digit(at(p + 3))) {
            num->negative = true;
            p += 3;
        }
        if (!is_digit(at(p)))
            return false;
        const size_t first = p;
        while (is_digit(at(p)))
            num->integer += s_[p++];
        // Grouping: one to three digits, then groups of exactly three after commas.
        if (p - first <= 3) {
            while (at(p) == ',' && is_digit(at(p + 1)) && is_digit(at(p + 2)) && is_digit(at(p + 3)) &&
                   !is_digit(at(p + 4))) {
                num->integer.append(s_ + p + 1, 3);
                num->grouped = true;
                p += 4;
            }
        }
        if (at(p) == '.' && is_digit(at(p + 1))) {
            num->point = true;
            ++p;
            while (is_digit(at(p)))
                num->fraction += s_[p++];
        }
        num->end = p;
        return true;
    }

    std::string number_words(const written_number &num) const {
        std::string words = integer_words(num.integer);
        if (num.point)
            words += " point " + digit_words(num.fraction, false);
        return num.negative ? "minus " + words : words;
    }

    // --- Rules: each returns the position after what it read, or `i` when it does not apply.

    size_t step(size_t i) {
        const char c = s_[i];
        if (is_space(c)) {
            copy(i, i + 1);
            return i + 1;
        }
        const utf8_char ch = decode(i);
        if (!tables_) {
            size_t e = boundary_before(i) ? lexicon_word(i) : i;
            if (e == i) {
                e = i + static_cast<size_t>(ch.length);
                copy(i, e > n_ ? n_ : e);
            }
            return e;
        }
        if (is_emoji(ch.codepoint)) {
            const size_t e = i + static_cast<size_t>(ch.length);
            if (opt_.emoji_names)
                copy(i, e);
            return e;
        }
        size_t e;
        if (boundary_before(i)) {
            if ((e = lexicon_word(i)) != i || (e = address(i)) != i || (e = amount(i)) != i ||
                (e = phone(i)) != i || (e = time_of_day(i)) != i || (e = date(i)) != i ||
                (e = number(i)) != i || (e = word(i)) != i || (e = lone_punctuation(i)) != i)
                return e;
        }
        if ((e = symbol(i)) != i)
            return e;
        e = i + static_cast<size_t>(ch.length);
        copy(i, e > n_ ? n_ : e);
        return e;
    }

    // A word the lexicon holds: letters, digits, apostrophes, hyphens and inner periods.
    size_t lexicon_word(size_t i) {
        if (lexicon_ == nullptr || lexicon_->empty())
            return i;
        size_t e = i;
        while (e < n_ && e - i <= TEXT_LEXICON_WORD_MAX + 8 && !is_space(s_[e]) && !emoji_at(e))
            ++e;
        // Closing punctuation is not part of the word.
        while (e > i && std::strchr(".,;:!?\"')]}", s_[e - 1]) != nullptr)
            --e;
        const text_lexicon_entry *entry = e > i ? lexicon_->find(s_ + i, e - i) : nullptr;
        if (entry == nullptr)
            return i;
        out_->lexicon_used.push_back(entry->word + " (" + entry->where + ")");
        if (!entry->ipa) {
            emit(entry->respelling, i, e);
            return e;
        }
        emit(std::string(s_ + i, e - i), i, e);
        const size_t end = out_->text.size() - (word_char(e) ? 1 : 0);
        out_->ipa_words.push_back({end - (e - i), end, entry->phonemes, entry->word});
        return e;
    }

    // E-mail addresses and URLs, as people read them out.
    size_t address(size_t i) {
        size_t e = i;
        while (e < n_ && !is_space(s_[e]) && static_cast<unsigned char>(s_[e]) < 0x80 &&
               std::strchr("\"'()<>[]{},;", s_[e]) == nullptr)
            if (++e - i > ADDRESS_MAX)
                return i;
        while (e > i && std::strchr(".!?:", s_[e - 1]) != nullptr)
            --e;
        const std::string token(s_ + i, e - i);
        const bool url = token.compare(0, 7, "http://") == 0 || token.compare(0, 8, "https://") == 0 ||
                         token.compare(0, 4, "www.") == 0;
        const size_t at_sign = token.find('@');
        bool email = false;
        if (!url && at_sign != std::string::npos && at_sign > 0) {
            const std::string domain = token.substr(at_sign + 1);
            const size_t dot = domain.rfind('.');
            email = dot != std::string::npos && dot > 0 && dot + 2 < domain.size() + 1 &&
                    domain.find('@') == std::string::npos && domain.size() - dot > 2;
        }
        if (!url && !email)
            return i;
        std::string rest = token;
        if (rest.compare(0, 8, "https://") == 0)
            rest = rest.substr(8);
        else if (rest.compare(0, 7, "http://") == 0)
            rest = rest.substr(7);
        if (!rest.empty() && rest.back() == '/')
            rest.pop_back();
        std::string said;
        auto word = [&](const std::string &w) {
            if (!said.empty())
                said += ' ';
            said += w;
        };
        std::string part;
        auto flush = [&] {
            if (part.empty())
                return;
            // Digits read one by one; letters as the word they make.
            bool digits = true;
            for (char c : part)
                digits = digits && is_digit(c);
            word(digits ? digit_words(part, false) : lower(part) == "www" ? "w w w" : part);
            part.clear();
        };
        for (char c : rest) {
            const char *name = nullptr;
            switch (c) {
            case '.': name = "dot"; break;
            case '@': name = "at"; break;
            case '/': name = "slash"; break;
            case '-': name = "dash"; break;
            case '_': name = "underscore"; break;
            case ':': name = "colon"; break;
            case '?': name = "question mark"; break;
            case '=': name = "equals"; break;
            case '&': name = "and"; break;
            case '#': name = "hash"; break;
            case '~': name = "tilde"; break;
            case '+': name = "plus"; break;
            case '%': name = "percent"; break;
            default: break;
            }
            if (name != nullptr) {
                flush();
                word(name);
            } else {
                part += c;
            }
        }
        flush();
        emit(said, i, e);
        return e;
    }

    // $1,234.56, €30, £2.50, ¥500, $5 million, 30€.
    size_t amount(size_t i) {
        size_t p = i;
        bool negative = false;
        if (s_[p] == '-' && p + 1 < n_) {
            negative = true;
            ++p;
        }
        const currency *cur = nullptr;
        for (const currency &c : CURRENCIES)
            if (starts_with(p, c.symbol)) {
                cur = &c;
                p += std::strlen(c.symbol);
                break;
            }
        written_number num;
        if (cur != nullptr) {
            if (!is_digit(at(p)) || !parse_number(p, &num))
                return i;
        } else {
            if (negative || !parse_number(i, &num))
                return i;
            p = num.end;
            for (const currency &c : CURRENCIES)
                if (starts_with(p, c.symbol)) {
                    cur = &c;
                    break;
                }
            if (cur == nullptr)
                return i;
            num.end = p + std::strlen(cur->symbol);
        }
        negative = negative || num.negative;
        size_t e = num.end;
        // A scale word: "$5 million", "$2.5bn".
        const char *scale = nullptr;
        {
            const size_t q = at(e) == ' ' ? e + 1 : e;
            const size_t w = word_end(q);
            for (const scale_word &sw : AMOUNT_SCALES)
                if (w > q && std::strlen(sw.written) == w - q && std::memcmp(s_ + q, sw.written, w - q) == 0 &&
                    (std::strlen(sw.written) > 2 || q == e)) {
                    scale = sw.said;
                    e = w;
                    break;
                }
        }
        std::string said = negative ? "minus " : "";
        const uint64_t major = value_of(num.integer);
        if (scale != nullptr) {
            said += number_words({0, 0, false, num.integer, num.fraction, num.point, num.grouped});
            said += std::string(" ") + scale + " " + cur->major_plural;
        } else if (!num.point || cur->minor_singular == nullptr || num.fraction.size() > 2) {
            said += number_words({0, 0, false, num.integer, num.fraction, num.point, num.grouped});
            said += std::string(" ") + (major == 1 && !num.point ? cur->major_singular : cur->major_plural);
        } else {
            const uint64_t minor = value_of(num.fraction.size() == 1 ? num.fraction + "0" : num.fraction);
            if (major != 0 || minor == 0) {
                said += integer_words(num.integer) + " " + (major == 1 ? cur->major_singular : cur->major_plural);
                if (minor != 0)
                    said += " and ";
            }
            if (minor != 0)
                said += cardinal(minor) + " " + (minor == 1 ? cur->minor_singular : cur->minor_plural);
        }
        emit(said, i, e);
        return e;
    }

    // Telephone-like digit groups: 555-123-4567, (555) 123-4567, +1 555 123 4567, 555-1234.
    size_t phone(size_t i) {
        std::vector<std::string> groups;
        size_t p = i;
        bool plus = false;
        if (s_[p] == '+' && is_digit(at(p + 1))) {
            plus = true;
            ++p;
        }
        bool paren = false;
        if (!plus && s_[p] == '(' && is_digit(at(p + 1))) {
            paren = true;
            ++p;
        }
        char separator = '\0';
        while (p < n_ && is_digit(s_[p])) {
            const size_t b = p;
            while (is_digit(at(p)))
                ++p;
            groups.emplace_back(s_ + b, p - b);
            if (groups.back().size() > 4 || static_cast<int>(groups.size()) > PHONE_GROUPS_MAX)
                return i;
            if (paren && groups.size() == 1) {
                if (at(p) != ')')
                    return i;
                ++p;
                if (at(p) == ' ')
                    ++p;
                continue;
            }
            const char c = at(p);
            const bool sep = (c == '-' || c == '.' || (c == ' ' && (plus || paren))) && is_digit(at(p + 1));
            if (!sep)
                break;
            if (separator == '\0' || plus || paren)
                separator = c;
            else if (c != separator)
                break;
            ++p;
        }
        if (word_char(p))
            return i;
        size_t digits = 0;
        for (const std::string &g : groups)
            digits += g.size();
        const bool local = groups.size() == 2 && groups[0].size() == 3 && groups[1].size() == 4 && separator == '-';
        const bool full = groups.size() >= 3 && digits >= 7 && groups.back().size() >= 3 &&
                          (groups.size() > 3 || groups[0].size() >= 2 || plus);
        if (!(local || full || (plus && groups.size() >= 2 && digits >= 7)))
            return i;
        std::string said = plus ? "plus " : "";
        for (size_t g = 0; g < groups.size(); ++g) {
            if (g > 0)
                said += ", ";
            said += digit_words(groups[g], true);
        }
        emit(said, i, p);
        return p;
    }

    // 3:30, 3:05 pm, 14:00, 10:30:15.
    size_t time_of_day(size_t i) {
        size_t p = i;
        if (!is_digit(at(p)))
            return i;
        unsigned hour = static_cast<unsigned>(s_[p++] - '0');
        if (is_digit(at(p)))
            hour = hour * 10 + static_cast<unsigned>(s_[p++] - '0');
        if (at(p) != ':' || !is_digit(at(p + 1)) || !is_digit(at(p + 2)) || is_digit(at(p + 3)))
            return i;
        const unsigned minute = static_cast<unsigned>((s_[p + 1] - '0') * 10 + (s_[p + 2] - '0'));
        p += 3;
        if (hour > 23 || minute > 59)
            return i;
        int second = -1;
        if (at(p) == ':' && is_digit(at(p + 1)) && is_digit(at(p + 2)) && !is_digit(at(p + 3))) {
            second = (s_[p + 1] - '0') * 10 + (s_[p + 2] - '0');
            p += 3;
        }
        // am / pm, a.m. / p.m., with or without a space.
        const char *meridiem = nullptr;
        size_t q = at(p) == ' ' ? p + 1 : p;
        for (const char *form : {"a.m.", "p.m.", "A.M.", "P.M.", "am", "pm", "AM", "PM"})
            if (starts_with(q, form) && !is_alpha(at(q + std::strlen(form)))) {
                meridiem = (form[0] == 'a' || form[0] == 'A') ? "a m" : "p m";
                q += std::strlen(form);
                // "p.m." at a sentence's end keeps the sentence's period.
                if (form[1] == '.' && (q >= n_ || (is_space(s_[q]) && next_capitalised(q))))
                    --q;
                p = q;
                break;
            }
        if (word_char(p))
            return i;
        std::string said;
        if (minute == 0 && meridiem != nullptr)
            said = cardinal(hour);
        else if (minute == 0 && hour == 0)
            said = "midnight";
        else if (minute == 0 && hour <= 12)
            said = cardinal(hour) + " o'clock";
        else if (minute == 0)
            said = cardinal(hour) + " hundred";
        else if (minute < 10)
            said = cardinal(hour) + " oh " + ONES[minute];
        else
            said = cardinal(hour) + " " + cardinal(minute);
        if (second >= 0)
            said += " and " + cardinal(static_cast<uint64_t>(second)) + (second == 1 ? " second" : " seconds");
        if (meridiem != nullptr)
            said += std::string(" ") + meridiem;
        emit(said, i, p);
        return p;
    }

    std::string day_and_month(unsigned month, unsigned day) const {
        return std::string(MONTHS[month - 1]) + " " + ordinal_of(cardinal(day));
    }

    // 2024-03-05, 3/5/2024 (month first, unless the first number cannot be a month),
    // March 5, 5 March, Jan. 5th.
    size_t date(size_t i) {
        if (is_digit(s_[i])) {
            // ISO: YYYY-MM-DD.
            if (i + 10 <= n_ && is_digit(at(i + 1)) && is_digit(at(i + 2)) && is_digit(at(i + 3)) &&
                at(i + 4) == '-' && is_digit(at(i + 5)) && is_digit(at(i + 6)) && at(i + 7) == '-' &&
                is_digit(at(i + 8)) && is_digit(at(i + 9)) && !word_char(i + 10)) {
                const unsigned y = static_cast<unsigned>(std::stoul(std::string(s_ + i, 4)));
                const unsigned m = static_cast<unsigned>(std::stoul(std::string(s_ + i + 5, 2)));
                const unsigned d = static_cast<unsigned>(std::stoul(std::string(s_ + i + 8, 2)));
                if (m >= 1 && m <= 12 && d >= 1 && d <= 31) {
                    const std::string ys = std::string(s_ + i, 4);
                    emit(day_and_month(m, d) + ", " + (is_year(ys) ? year_words(y) : cardinal(y)), i, i + 10);
                    return i + 10;
                }
            }
            // M/D/Y.
            unsigned parts[3] = {};
            size_t lengths[3] = {};
            size_t p = i;
            for (int k = 0; k < 3; ++k) {
                const size_t b = p;
                while (is_digit(at(p)) && p - b < 4)
                    parts[k] = parts[k] * 10 + static_cast<unsigned>(s_[p++] - '0');
                lengths[k] = p - b;
                if (lengths[k] == 0)
                    return i;
                if (k < 2) {
                    if (at(p) != '/')
                        return i;
                    ++p;
                }
            }
            if (word_char(p) || lengths[0] > 2 || lengths[1] > 2 || (lengths[2] != 2 && lengths[2] != 4))
                return i;
            unsigned m = parts[0], d = parts[1];
            if (m > 12 && d <= 12)
                std::swap(m, d);
            if (m < 1 || m > 12 || d < 1 || d > 31)
                return i;
            unsigned y = parts[2];
            if (lengths[2] == 2)
                y += y < 50 ? 2000 : 1900;
            emit(day_and_month(m, d) + ", " + (y >= 1100 && y <= 2099 ? year_words(y) : cardinal(y)), i, p);
            return p;
        }
        // Month (or its abbreviation) and day: "March 5", "Jan. 5th".
        const size_t w = word_end(i);
        for (unsigned m = 0; m < 12; ++m) {
            const bool full = w - i == std::strlen(MONTHS[m]) && std::memcmp(s_ + i, MONTHS[m], w - i) == 0;
            const bool abbreviated = w - i == 3 && std::memcmp(s_ + i, MONTH_ABBREVIATIONS[m], 3) == 0 &&
                                     at(w) == '.';
            if (!full && !abbreviated)
                continue;
            size_t p = skip_spaces(abbreviated ? w + 1 : w);
            if (p == (abbreviated ? w + 1 : w) || !is_digit(at(p)))
                return i;
            unsigned d = 0;
            const size_t b = p;
            while (is_digit(at(p)) && p - b < 3)
                d = d * 10 + static_cast<unsigned>(s_[p++] - '0');
            for (const char *suffix : {"st", "nd", "rd", "th"})
                if (starts_with(p, suffix)) {
                    p += 2;
                    break;
                }
            if (word_char(p) || at(p) == ':' || d < 1 || d > 31 || p - b > 4)
                return i;
            emit(day_and_month(m + 1, d), i, p);
            return p;
        }
        return i;
    }

    // The unit that follows a number at p, if any; *end after it.
    const unit *unit_after(size_t p, bool after_feet, size_t *end) const {
        const bool spaced = at(p) == ' ';
        const size_t q = spaced ? p + 1 : p;
        for (const unit &u : UNITS) {
            const size_t k = std::strlen(u.written);
            if (!starts_with(q, u.written) || is_alpha(at(q + k)) || is_digit(at(q + k)))
                continue;
            if (u.attached_only && spaced && !after_feet)
                continue;
            // "5 s." ends a sentence; "5 s" of "it's 5 s and" is the unit all the same.
            *end = q + k;
            return &u;
        }
        return nullptr;
    }

    // Numbers with what follows them: percent, ordinals, decades, fractions, ranges, units,
    // years, and plain cardinals and decimals.
    size_t number(size_t i) {
        written_number num;
        if (!parse_number(i, &num))
            return i;
        size_t e = num.end;
        const bool plain = !num.negative && !num.point && !num.grouped;
        // Ordinals: 1st, 22nd, 103rd, 4th.
        if (plain) {
            for (const char *suffix : {"st", "nd", "rd", "th", "ST", "ND", "RD", "TH"})
                if (starts_with(e, suffix) && !word_char(e + 2)) {
                    emit(ordinal_of(integer_words(num.integer)), i, e + 2);
                    return e + 2;
                }
            // Decades: 1990s, 1900s, 80s, '90s.
            const bool decade_form = (num.integer.size() == 4 || num.integer.size() == 2) &&
                                     num.integer.back() == '0';
            size_t s = e;
            if (at(s) == '\'')
                ++s;
            if (decade_form && at(s) == 's' && !word_char(s + 1)) {
                std::string said;
                if (num.integer.size() == 2) {
                    said = plural_of(cardinal(value_of(num.integer)));
                } else {
                    const unsigned y = static_cast<unsigned>(value_of(num.integer));
                    said = y % 1000 == 0 ? plural_of(cardinal(y)) : plural_of(year_words(y));
                }
                emit(said, i, s + 1);
                return s + 1;
            }
            // Numbers joined by slashes that are neither a date nor a fraction: 13/13/2024.
            if (at(e) == '/' && is_digit(at(e + 1))) {
                size_t p = e;
                std::string said = integer_words(num.integer);
                int slashes = 0;
                while (at(p) == '/' && is_digit(at(p + 1)) && slashes <= SLASHES_MAX) {
                    std::string part;
                    ++p;
                    while (is_digit(at(p)))
                        part += s_[p++];
                    said += " slash " + (is_year(part) ? year_words(static_cast<unsigned>(std::stoul(part))) : integer_words(part));
                    ++slashes;
                }
                if (slashes >= 2 && slashes <= SLASHES_MAX && !word_char(p) && at(p) != '/') {
                    emit(said, i, p);
                    return p;
                }
            }
            // Fractions: 1/2, 3/4, and mixed numbers "1 1/2".
            if (at(e) == '/' && is_digit(at(e + 1))) {
                size_t p = e + 1;
                std::string den;
                while (is_digit(at(p)))
                    den += s_[p++];
                if (!word_char(p) && at(p) != '/') {
                    const uint64_t a = value_of(num.integer), b = value_of(den);
                    std::string said;
                    if (num.integer == "24" && den == "7")
                        said = "twenty-four seven";
                    else if (b != 0 && fraction_denominator(b) && a < CARDINAL_LIMIT)
                        said = fraction_words(a, b);
                    else
                        said = integer_words(num.integer) + " over " + integer_words(den);
                    emit(said, i, p);
                    return p;
                }
            }
            // A mixed number: "1 1/2".
            if (at(e) == ' ' && is_digit(at(e + 1))) {
                size_t p = e + 1;
                std::string top, bottom;
                while (is_digit(at(p)))
                    top += s_[p++];
                if (at(p) == '/' && is_digit(at(p + 1))) {
                    ++p;
                    while (is_digit(at(p)))
                        bottom += s_[p++];
                    const uint64_t a = value_of(top), b = value_of(bottom);
                    if (!word_char(p) && b != 0 && a < b && fraction_denominator(b)) {
                        const std::string part = a == 1 && b == 2 ? "a half" : a == 1 && b == 4 ? "a quarter"
                                                                             : fraction_words(a, b);
                        emit(integer_words(num.integer) + " and " + part, i, p);
                        return p;
                    }
                }
            }
            // Ranges: 5-10, 1990-1995.
            if ((at(e) == '-' || starts_with(e, "\u2013")) && is_digit(at(e + (at(e) == '-' ? 1 : 3)))) {
                written_number second;
                const size_t b = e + (at(e) == '-' ? 1 : 3);
                if (parse_number(b, &second) && !word_char(second.end) && at(second.end) != '-' &&
                    !second.point) {
                    auto read = [](const std::string &d) { return is_year(d) ? year_words(static_cast<unsigned>(std::stoul(d))) : integer_words(d); };
                    const bool years = is_year(num.integer) && is_year(second.integer);
                    emit((years ? read(num.integer) : integer_words(num.integer)) + " to " +
                             (years ? read(second.integer) : integer_words(second.integer)),
                         i, second.end);
                    return second.end;
                }
            }
        }
        if (at(e) == '%') {
            emit(number_words(num) + " percent", i, e + 1);
            return e + 1;
        }
        // A factor: "1.5x faster", "10× zoom".
        if ((at(e) == 'x' || starts_with(e, "\u00d7")) && !word_char(e + (at(e) == 'x' ? 1 : 2))) {
            const size_t end = e + (at(e) == 'x' ? 1 : 2);
            emit(number_words(num) + " times", i, end);
            return end;
        }
        // Units, and a second measure after feet: "5 ft 3 in".
        size_t unit_end = e;
        if (const unit *u = unit_after(e, false, &unit_end)) {
            const bool one = num.integer == "1" && !num.point;
            std::string said = number_words(num) + " " + (one ? u->singular : u->plural);
            size_t end = unit_end;
            if (std::strcmp(u->written, "ft") == 0 && at(end) == ' ' && is_digit(at(end + 1))) {
                written_number inches;
                size_t inch_end = 0;
                if (parse_number(end + 1, &inches)) {
                    const unit *v = unit_after(inches.end, true, &inch_end);
                    if (v != nullptr && std::strcmp(v->written, "in") == 0) {
                        const bool one_inch = inches.integer == "1" && !inches.point;
                        said += " " + number_words(inches) + " " + (one_inch ? v->singular : v->plural);
                        end = inch_end;
                    }
                }
            }
            emit(said, i, end);
            return end;
        }
        if (word_char(e) && !num.point)
            return i; // digits inside a word ("MP3", "3D") are eSpeak NG's to read
        if (plain && is_year(num.integer)) {
            emit(year_words(static_cast<unsigned>(value_of(num.integer))), i, e);
            return e;
        }
        std::string said = number_words(num);
        // A version-like tail: 1.2.3.
        while (at(e) == '.' && is_digit(at(e + 1))) {
            size_t p = e + 1;
            std::string part;
            while (is_digit(at(p)))
                part += s_[p++];
            said += " point " + integer_words(part);
            e = p;
        }
        emit(said, i, e);
        return e;
    }

    // Whether a period after an abbreviation also ends the sentence: at the text's end, or
    // before a capital (for abbreviations that take no name after them).
    bool period_ends_sentence(size_t after_period) const {
        const size_t q = skip_spaces(after_period);
        return q >= n_ || s_[q] == '\n' || (q > after_period && is_upper(s_[q]));
    }

    size_t word(size_t i) {
        if (!is_alpha(s_[i]))
            return i;
        for (const dotted_abbreviation &d : DOTTED)
            if (starts_with(i, d.written) && !word_char(i + std::strlen(d.written))) {
                const size_t e = i + std::strlen(d.written);
                emit(d.said, i, e);
                if (period_ends_sentence(e) && d.written[1] != '.')
                    raw(".", e - 1, e);
                else if (period_ends_sentence(e) && (std::strcmp(d.written, "a.m.") == 0 ||
                                                    std::strcmp(d.written, "p.m.") == 0 ||
                                                    std::strcmp(d.written, "etc.") == 0))
                    raw(".", e - 1, e);
                return e;
            }
        const size_t e = word_end(i);
        if (e < n_ && (is_digit(s_[e]) || s_[e] == '\'' || s_[e] == '-'))
            return i == e ? i : plain_word(i, e);
        const bool period = at(e) == '.';
        // Abbreviations.
        for (const abbreviation &a : ABBREVIATIONS) {
            if (std::strlen(a.written) != e - i || std::memcmp(s_ + i, a.written, e - i) != 0)
                continue;
            if (a.needs_period && !period)
                continue;
            const size_t after = period ? e + 1 : e;
            bool name_before = false, number_before = false;
            previous_word(i, &name_before, &number_before);
            const bool name_after = next_capitalised(after);
            const char *said = a.said;
            bool title = a.kind == ABBR_TITLE;
            if (a.kind == ABBR_NUMBERED) {
                const size_t q = skip_spaces(after);
                if (!is_digit(at(q)))
                    continue;
            } else if (a.kind == ABBR_STREET || a.kind == ABBR_DOCTOR) {
                // After a name or a number ("Elm St.", "5th St", "Mulholland Dr."): the
                // road; before a name ("St. Louis", "Dr. Smith"): the person or saint.
                const bool road = name_before || number_before || !name_after;
                said = road ? (a.kind == ABBR_STREET ? "Street" : "Drive") : a.said;
                title = !road;
            } else if (a.kind == ABBR_TITLE && a.needs_period && !name_after) {
                continue; // "Col." at a sentence's end, "Gen. and" : not a title here
            }
            emit(said, i, e);
            if (period && !title && period_ends_sentence(after))
                raw(".", e, after);
            return after;
        }
        // Roman numerals: "chapter IV", "Henry VIII".
        if (is_upper(s_[i])) {
            const unsigned value = roman_value(s_ + i, e - i);
            if (value != 0) {
                const std::string written_before = previous_word(i, nullptr, nullptr);
                const std::string before = lower(written_before);
                // A name before it: capitalised, not in capitals throughout ("MIX IT").
                const bool name_before = written_before.size() >= 2 && is_upper(written_before[0]) &&
                                         is_lower(written_before.back());
                bool numbering = false;
                for (const char *w : NUMBERING_WORDS)
                    numbering = numbering || before == w;
                // Within the word's bytes: the text has no NUL after it.
                bool small = value <= 39;
                for (size_t k = i; k < e && small; ++k)
                    small = s_[k] == 'I' || s_[k] == 'V' || s_[k] == 'X';
                if (numbering) {
                    emit(cardinal(value), i, e);
                    return e;
                }
                // One letter after a name is a letter ("Malcolm X", "Plan B", "Then I").
                if (name_before && small && e - i >= 2) {
                    emit("the " + ordinal_of(cardinal(value)), i, e);
                    return e;
                }
            }
        }
        return plain_word(i, e);
    }

    // A word as it stands, unless its letter case is odd ("ThIs", "wOrLd"), which eSpeak
    // NG would spell out: such a word is read in lower case. Names in camel case
    // ("McDonald", "iPhone", "JavaScript") keep theirs.
    size_t plain_word(size_t i, size_t e) {
        size_t k = i;
        while (k < n_ && (is_alpha(s_[k]) || is_digit(s_[k]) || s_[k] == '\'' ||
                          (static_cast<unsigned char>(s_[k]) >= 0x80 && word_char(k))))
            ++k;
        e = k;
        bool odd = false;
        bool any_lower = false;
        for (size_t p = i; p < e; ++p)
            any_lower = any_lower || is_lower(s_[p]);
        if (any_lower) {
            // Parts begin at each capital that follows a lower-case letter; a word of one
            // part ("CDs", "It") is as it should be.
            size_t part = i;
            size_t parts = 0;
            for (size_t p = i + 1; p <= e && !odd; ++p) {
                const bool cut = p == e || (is_upper(s_[p]) && is_lower(s_[p - 1]));
                if (!cut)
                    continue;
                const std::string piece(s_ + part, p - part);
                const bool first = part == i;
                ++parts;
                if (first && p == e)
                    break;
                bool inner_capital = false;
                for (size_t q = 1; q < piece.size(); ++q)
                    inner_capital = inner_capital || is_upper(piece[q]);
                const bool ok_short = (first && piece.size() == 1 && is_lower(piece[0])) ||
                                      piece == "Mc" || piece == "Mac" || piece.size() >= 3 ||
                                      (p == e && !first && piece.size() >= 2);
                odd = inner_capital || !ok_short;
                part = p;
            }
            if (odd && e - i > 1) {
                bool all_alpha = true;
                for (size_t p = i; p < e; ++p)
                    all_alpha = all_alpha && is_alpha(s_[p]);
                odd = all_alpha;
            }
        }
        if (odd) {
            emit(lower(std::string(s_ + i, e - i)), i, e);
            return e;
        }
        copy(i, e);
        return e;
    }

    // A run of punctuation with no word before it (a text of "!!!", or ". . ." after a
    // sentence's end) says nothing.
    size_t lone_punctuation(size_t i) {
        if (i > 0 && !is_space(s_[i - 1]))
            return i;
        size_t e = i;
        while (e < n_ && (is_clause_punct(s_[e]) || s_[e] == '-' || s_[e] == '*'))
            ++e;
        if (e == i || word_char(e))
            return i;
        const char last = last_out();
        if (last != '\0' && !is_clause_punct(last))
            return i;
        // Leave a space so that nothing joins across it.
        raw(" ", i, e);
        return e;
    }

    size_t symbol(size_t i) {
        // "C#", "F#": the note or the language.
        if (s_[i] == '#') {
            if (i > 0 && s_[i - 1] >= 'A' && s_[i - 1] <= 'G' && (i == 1 || !word_char(i - 2)) &&
                !word_char(i + 1)) {
                emit("sharp", i, i + 1);
                return i + 1;
            }
            if (is_digit(at(i + 1)) && boundary_before(i)) {
                emit("number", i, i + 1);
                return i + 1;
            }
            if (is_alpha(at(i + 1)) && boundary_before(i)) {
                emit("hashtag", i, i + 1);
                return i + 1;
            }
            return i;
        }
        // '60s: the decade, read by number().
        if (s_[i] == '\'' && is_digit(at(i + 1)) && is_digit(at(i + 2)) && at(i + 3) == 's' &&
            !word_char(i + 4))
            return i + 1;
        // "and/or", "TCP/IP": the words, side by side.
        if (s_[i] == '/' && i > 0 && is_alpha(s_[i - 1]) && is_alpha(at(i + 1))) {
            raw(" ", i, i + 1);
            return i + 1;
        }
        if ((s_[i] == '-' || starts_with(i, "\u2212")) && boundary_before(i) && is_digit(at(i + (s_[i] == '-' ? 1 : 3))))
            return i; // a negative number, read by number()
        for (const symbol_word &sw : SYMBOLS)
            if (starts_with(i, sw.symbol)) {
                const size_t e = i + std::strlen(sw.symbol);
                emit(sw.said, i, e);
                return e;
            }
        return i;
    }

    const char *s_;
    size_t n_;
    const text_normalize_options &opt_;
    const text_lexicon *lexicon_;
    bool tables_; // the language's rules apply; without them only the lexicon does
    text_normalized *out_;
};

} // namespace

size_t text_normalized::source_begin(size_t begin) const {
    return begin < origin.size() ? origin[begin] : origin.empty() ? 0 : origin.back();
}

size_t text_normalized::source_end(size_t begin, size_t end) const {
    if (end <= begin || end > origin_end.size())
        return source_begin(begin);
    return origin_end[end - 1];
}

bool text_language_known(const char *language) {
    return language != nullptr && (language[0] == 'e' || language[0] == 'E') &&
           (language[1] == 'n' || language[1] == 'N') &&
           (language[2] == '\0' || language[2] == '-' || language[2] == '_');
}

void text_normalize(const char *language, const char *text, size_t length,
                    const text_normalize_options &options, const text_lexicon *lexicon,
                    text_normalized *out) {
    out->text.clear();
    out->origin.clear();
    out->origin_end.clear();
    out->ipa_words.clear();
    out->lexicon_used.clear();
    if (!text_language_known(language)) {
        // No tables: the text as it is (the lexicon still applies word by word).
        if (lexicon == nullptr || lexicon->empty()) {
            out->text.assign(text, length);
            for (char &c : out->text)
                if (c == '\0')
                    c = ' ';
            for (size_t i = 0; i < length; ++i) {
                out->origin.push_back(i);
                out->origin_end.push_back(i + 1);
            }
            out->origin.push_back(length);
            out->origin_end.push_back(length);
            return;
        }
        normalizer(text, length, options, lexicon, false, out).run();
        return;
    }
    normalizer(text, length, options, lexicon, true, out).run();
}

std::string text_english_cardinal(uint64_t n) {
    return n < CARDINAL_LIMIT ? cardinal(n) : digit_words(std::to_string(n), false);
}

std::string text_english_ordinal(uint64_t n) { return ordinal_of(text_english_cardinal(n)); }
