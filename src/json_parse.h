// Voice configuration: the lenient JSON reader and the phoneme id lookup.
#ifndef BRIMLARK_JSON_PARSE_H
#define BRIMLARK_JSON_PARSE_H

#include "brimlark.h"

#endif
