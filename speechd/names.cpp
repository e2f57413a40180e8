// SPDX-License-Identifier: GPL-3.0-or-later
#include "names.h"

#include <cstring>
#include <strings.h>

namespace {

// The signs in the order of every table's names.
constexpr const char kSigns[] = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
constexpr size_t kSignCount = sizeof kSigns - 1;

struct key_entry {
    const char *key;
    const char *name;
};

struct language_names {
    const char *language; // the primary subtag
    const char *signs[kSignCount];
    key_entry keys[24];
};

const language_names kLanguages[] = {
    {"en",
     {"exclamation mark", "quote", "number sign", "dollar", "percent", "and", "apostrophe",
      "left paren", "right paren", "star", "plus", "comma", "dash", "dot", "slash", "colon",
      "semicolon", "less than", "equals", "greater than", "question mark", "at",
      "left bracket", "backslash", "right bracket", "caret", "underscore", "backtick",
      "left brace", "bar", "right brace", "tilde"},
     {{"space", "space"}, {"shift", "shift"}, {"control", "control"}, {"alt", "alt"},
      {"super", "super"}, {"enter", "enter"}, {"return", "return"}, {"escape", "escape"},
      {"tab", "tab"}, {"backspace", "backspace"}, {"delete", "delete"}, {"up", "up arrow"},
      {"down", "down arrow"}, {"left", "left arrow"}, {"right", "right arrow"},
      {"home", "home"}, {"end", "end"}, {"prior", "page up"}, {"next", "page down"},
      {"insert", "insert"}, {"kp-enter", "keypad enter"}, {"double-quote", "double quote"},
      {"window", "windows"}, {"num-lock", "num lock"}}},
    {"it",
     {"punto esclamativo", "virgolette", "cancelletto", "dollaro", "percento",
      "e commerciale", "apostrofo", "parentesi aperta", "parentesi chiusa", "asterisco",
      "più", "virgola", "trattino", "punto", "barra", "due punti", "punto e virgola",
      "minore", "uguale", "maggiore", "punto interrogativo", "chiocciola",
      "parentesi quadra aperta", "barra rovesciata", "parentesi quadra chiusa",
      "accento circonflesso", "trattino basso", "accento grave", "parentesi graffa aperta",
      "barra verticale", "parentesi graffa chiusa", "tilde"},
     {{"space", "spazio"}, {"shift", "maiuscolo"}, {"control", "controllo"}, {"alt", "alt"},
      {"super", "super"}, {"enter", "invio"}, {"return", "invio"}, {"escape", "esc"},
      {"tab", "tab"}, {"backspace", "cancella indietro"}, {"delete", "canc"},
      {"up", "freccia su"}, {"down", "freccia giù"}, {"left", "freccia sinistra"},
      {"right", "freccia destra"}, {"home", "inizio"}, {"end", "fine"},
      {"prior", "pagina su"}, {"next", "pagina giù"}, {"insert", "inserisci"},
      {"kp-enter", "invio del tastierino"}, {"double-quote", "virgolette"},
      {"window", "windows"}, {"num-lock", "bloc num"}}},
    {"ca",
     {"exclamació", "cometes", "coixinet", "dòlar", "per cent", "i comercial", "apòstrof",
      "obre parèntesi", "tanca parèntesi", "asterisc", "més", "coma", "guió", "punt",
      "barra", "dos punts", "punt i coma", "menor que", "igual", "major que", "interrogant",
      "arrova", "obre claudàtor", "barra inversa", "tanca claudàtor", "accent circumflex",
      "guió baix", "accent greu", "obre clau", "barra vertical", "tanca clau", "titlla"},
     {{"space", "espai"}, {"shift", "majúscules"}, {"control", "control"}, {"alt", "alt"},
      {"super", "súper"}, {"enter", "retorn"}, {"return", "retorn"}, {"escape", "escapada"},
      {"tab", "tabulador"}, {"backspace", "retrocés"}, {"delete", "suprimir"},
      {"up", "fletxa amunt"}, {"down", "fletxa avall"}, {"left", "fletxa esquerra"},
      {"right", "fletxa dreta"}, {"home", "inici"}, {"end", "final"},
      {"prior", "re pàg"}, {"next", "av pàg"}, {"insert", "inserir"},
      {"kp-enter", "retorn del teclat numèric"}, {"double-quote", "cometes"},
      {"window", "windows"}, {"num-lock", "bloq num"}}},
    {"cs",
     {"vykřičník", "uvozovky", "mřížka", "dolar", "procento", "ampersand", "apostrof",
      "levá závorka", "pravá závorka", "hvězdička", "plus", "čárka", "pomlčka", "tečka",
      "lomítko", "dvojtečka", "středník", "menší než", "rovná se", "větší než", "otazník",
      "zavináč", "levá hranatá závorka", "zpětné lomítko", "pravá hranatá závorka",
      "stříška", "podtržítko", "obrácený apostrof", "levá složená závorka", "svislá čára",
      "pravá složená závorka", "tilda"},
     {{"space", "mezera"}, {"shift", "šift"}, {"control", "kontrol"}, {"alt", "alt"},
      {"super", "super"}, {"enter", "enter"}, {"return", "enter"}, {"escape", "escape"},
      {"tab", "tabulátor"}, {"backspace", "backspace"}, {"delete", "delete"},
      {"up", "šipka nahoru"}, {"down", "šipka dolů"}, {"left", "šipka vlevo"},
      {"right", "šipka vpravo"}, {"home", "home"}, {"end", "end"},
      {"prior", "page up"}, {"next", "page down"}, {"insert", "insert"},
      {"kp-enter", "enter na numerické klávesnici"}, {"double-quote", "uvozovky"},
      {"window", "windows"}, {"num-lock", "num lock"}}},
    {"ru",
     {"восклицательный знак", "кавычки", "решётка", "доллар", "процент", "амперсанд",
      "апостроф", "открывающая скобка", "закрывающая скобка", "звёздочка", "плюс", "запятая",
      "дефис", "точка", "косая черта", "двоеточие", "точка с запятой", "меньше", "равно",
      "больше", "вопросительный знак", "собака", "открывающая квадратная скобка",
      "обратная косая черта", "закрывающая квадратная скобка", "крышка", "подчёркивание",
      "обратный апостроф", "открывающая фигурная скобка", "вертикальная черта",
      "закрывающая фигурная скобка", "тильда"},
     {{"space", "пробел"}, {"shift", "шифт"}, {"control", "контрол"}, {"alt", "альт"},
      {"super", "супер"}, {"enter", "ввод"}, {"return", "ввод"}, {"escape", "эскейп"},
      {"tab", "табуляция"}, {"backspace", "бэкспейс"}, {"delete", "удалить"},
      {"up", "стрелка вверх"}, {"down", "стрелка вниз"}, {"left", "стрелка влево"},
      {"right", "стрелка вправо"}, {"home", "хоум"}, {"end", "энд"},
      {"prior", "страница вверх"}, {"next", "страница вниз"}, {"insert", "вставка"},
      {"kp-enter", "ввод на цифровой клавиатуре"}, {"double-quote", "двойная кавычка"},
      {"window", "виндоус"}, {"num-lock", "нам лок"}}},
    {"fi",
     {"huutomerkki", "lainausmerkki", "risuaita", "dollari", "prosentti", "et-merkki",
      "heittomerkki", "vasen sulje", "oikea sulje", "tähti", "plus", "pilkku", "viiva",
      "piste", "kauttaviiva", "kaksoispiste", "puolipiste", "pienempi kuin", "yhtä suuri kuin",
      "suurempi kuin", "kysymysmerkki", "ät-merkki", "vasen hakasulje", "kenoviiva",
      "oikea hakasulje", "sirkumfleksi", "alaviiva", "gravis", "vasen aaltosulje",
      "pystyviiva", "oikea aaltosulje", "tilde"},
     {{"space", "välilyönti"}, {"shift", "vaihto"}, {"control", "control"}, {"alt", "alt"},
      {"super", "super"}, {"enter", "enter"}, {"return", "enter"}, {"escape", "escape"},
      {"tab", "sarkain"}, {"backspace", "askelpalautin"}, {"delete", "delete"},
      {"up", "nuoli ylös"}, {"down", "nuoli alas"}, {"left", "nuoli vasemmalle"},
      {"right", "nuoli oikealle"}, {"home", "home"}, {"end", "end"},
      {"prior", "page up"}, {"next", "page down"}, {"insert", "insert"},
      {"kp-enter", "numeronäppäimistön enter"}, {"double-quote", "lainausmerkki"},
      {"window", "windows"}, {"num-lock", "num lock"}}},
};

const language_names *table_of(const std::string &language) {
    const std::string primary = language.substr(0, language.find_first_of("-_"));
    for (const language_names &l : kLanguages)
        if (strcasecmp(primary.c_str(), l.language) == 0)
            return &l;
    return nullptr;
}

} // namespace

const char *sign_name(char sign, const std::string &language) {
    const language_names *table = language.empty() ? &kLanguages[0] : table_of(language);
    const char *at = sign != '\0' ? std::strchr(kSigns, sign) : nullptr;
    if (!table || !at)
        return nullptr;
    return table->signs[at - kSigns];
}

const char *key_name(const std::string &key, const std::string &language) {
    const language_names *table = table_of(language);
    if (!table)
        table = &kLanguages[0];
    for (const key_entry &k : table->keys)
        if (k.key && key == k.key)
            return k.name;
    return nullptr;
}
