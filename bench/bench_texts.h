// SPDX-License-Identifier: GPL-3.0-or-later
// Texts the benchmarks speak.
#ifndef BRIMLARK_BENCH_TEXTS_H
#define BRIMLARK_BENCH_TEXTS_H

// About a second of speech.
constexpr const char kShortSentence[] = "The quick brown fox jumps over the lazy dog.";

// About fifteen seconds of speech in one sentence.
constexpr const char kLongSentence[] =
    "When the evening train finally pulled into the small mountain station, more than two "
    "hours behind its timetable, the tired travellers gathered their heavy bags and coats, "
    "thanked the patient conductor for the hot tea he had carried through the carriages "
    "during the long delay, and stepped out onto the icy platform, where the cold air "
    "smelled of pine needles, wood smoke and the fresh snow that had been falling quietly "
    "over the valley since noon.";

// A long English text with numbers, dates and punctuation, under the 8191 bytes that one
// conversion reads.
constexpr const char kLongText[] =
    "The lighthouse on the northern cape was built in 1874, when the shipping company lost "
    "three of its cargo boats on the rocks in a single winter. For the first forty years a "
    "keeper and his family lived in the small stone cottage at its foot, and every evening, "
    "whatever the weather, somebody climbed the one hundred and twelve steps to light the "
    "lamp. The logbooks they kept are still in the village library. They record the wind, "
    "the visibility, the ships that passed and, now and then, a line about the household: "
    "the day the youngest daughter was born, the week the well froze, the storm of March "
    "1903 that tore the roof from the oil store and carried it half a mile inland.\n"
    "Reading those pages today, one is struck less by the drama than by the routine. Wick "
    "trimmed at six. Glass cleaned at seven. Clockwork wound at eight, at midnight and again "
    "at four. The keepers wrote in a careful, sloping hand, and they rarely complained. When "
    "they did, it was about the supply boat, which was supposed to arrive on the first and "
    "fifteenth of every month but often came days late, or not at all, if the sea was "
    "running high in the sound. In January 1891 the family lived for nineteen days on "
    "potatoes, salted fish and the last of the flour, and the keeper noted only that the "
    "children had been very good about it.\n"
    "Electric light came to the cape in 1936. The new lamp was brighter, it could be seen "
    "twenty-two nautical miles out to sea, and it needed far less attention than the old "
    "paraffin burner. The keepers stayed on for another three decades, but their days "
    "changed. They painted, they repaired the fences, they measured the rainfall and sent "
    "weather reports to the mainland by radio four times a day. Visitors began to arrive in "
    "the summer months, walking out along the cliff path from the village to ask questions "
    "and to climb the tower, and the last keeper, a patient man called Thomas Reid, is "
    "remembered for answering the same questions, politely, thousands of times.\n"
    "Automation ended all of that in 1968. A technician from the lighthouse board spent two "
    "weeks installing sensors, a timer and a backup generator, and on the morning of the "
    "third of September Reid locked the cottage door for the last time, handed the keys to "
    "the harbour master and took the bus south to live with his sister. The light kept "
    "turning without him. For many years after that, the cottage stood empty, its windows "
    "boarded, its garden slowly returning to heather and gorse.\n"
    "It was a group of volunteers who saved it. In 1994 they formed a trust, raised money "
    "with concerts, raffles and a sponsored swim across the bay, and bought the buildings "
    "for a symbolic sum of one pound. Restoration took six years. The roof was rebuilt with "
    "slate from a quarry that had been closed for a century and was opened again for the "
    "purpose; the floors were relaid; the old kitchen range, found rusting under a pile of "
    "nettles, was cleaned, repaired and lit once more. Today the cottage is a small museum, "
    "open from April to October, and the oil store holds a café that serves soup, bread and "
    "very strong coffee to walkers who have come out along the cliffs in the wind.\n"
    "What do people come to see? Some come for the view, which on a clear day reaches the "
    "islands forty miles to the west. Some come for the birds: puffins nest on the ledges "
    "below the tower from May to early August, and gannets dive for fish in the tide race "
    "beyond the point. Some come because a grandparent once worked on the supply boat, or "
    "was born in the cottage, or simply told stories about the place. And some, perhaps the "
    "most, come for the logbooks, which the trust has copied and displayed in glass cases "
    "along the walls of the old sitting room, one page for every year.\n"
    "Standing in front of those cases, it is hard not to wonder what the keepers would make "
    "of it all. They would be puzzled, no doubt, by the crowds, and amused by the café. They "
    "might be pleased that their work is remembered. But one suspects they would mostly "
    "want to know whether the lamp is still being looked after properly, whether the glass "
    "is clean and the generator tested, and whether anyone is keeping an eye on the weather "
    "coming in from the west. The answer, for what it is worth, is yes. Every Tuesday "
    "morning a technician drives out from the town, climbs the one hundred and twelve steps, "
    "and writes a short note in a new logbook that is kept on the table by the door. The "
    "notes are brief: lamp checked, batteries good, wind north-west, force six. They are "
    "written, as it happens, in a careful, sloping hand.\n"
    "The village itself has changed as much as the lighthouse. In 1900 it had two hundred "
    "and forty inhabitants, a school with one teacher, a chapel, a forge and four fishing "
    "crews. By 1960 the forge had closed, the school had merged with the one in the next "
    "parish, and only a single crew still went out after herring in the autumn. The young "
    "left for the cities and the oil fields, and for a while it seemed that the village "
    "would simply fade away, like so many others along this coast. Then, slowly, things "
    "turned. A potter opened a workshop in the old forge. A couple from the south bought the "
    "shop and kept it open all year. Families with small children, tired of traffic and "
    "noise, discovered that a fast internet connection and a ferry twice a day were enough "
    "to build a life on, and the school, closed in 1971, reopened in 2009 with eleven pupils.\n"
    "Not everyone welcomes the changes. Older residents grumble about house prices, about the "
    "cars parked along the harbour wall in August, about strangers who ask where the beach "
    "is when the beach is plainly in front of them. Yet most agree that a living village, "
    "with its quarrels and its summer visitors, is better than an empty one. At the annual "
    "meeting of the trust last spring, a retired fisherman stood up, cleared his throat and "
    "said that he had been against the whole business from the start, that he still did not "
    "see why anyone would pay four pounds to look at a lamp, and that he would like to "
    "volunteer on Saturdays, if they would have him. They would, and they did.\n"
    "There is one more detail that visitors often miss. On the lintel above the cottage door, "
    "half hidden by a climbing rose, somebody long ago carved the words keep the light. No "
    "record says who did it, or when. The trust has left them as they are.\n";

// Words for texts of random length.
constexpr const char *kWords[] = {
    "the",     "a",        "morning", "river",    "quietly",  "carried", "seven",  "small",
    "boats",   "across",   "harbour", "while",    "children", "watched", "from",   "bridge",
    "nobody",  "expected", "storm",   "arrive",   "before",   "evening", "but",    "clouds",
    "gathered", "over",    "hills",   "and",      "wind",     "turned",  "cold",   "suddenly",
    "market",  "closed",   "early",   "traders",  "packed",   "apples",  "bread",  "cheese",
    "lanterns", "glowed",  "windows", "old",      "clock",    "struck",  "nine",   "people",
    "hurried", "home",     "through", "narrow",   "streets",  "wet",     "stones", "shining",
};

#endif
